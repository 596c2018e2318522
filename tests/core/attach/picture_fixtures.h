#pragma once
// Pictures made in memory for the attachment and photo tests: PNG, JPEG, GIF and WebP of any size
// (animated ones too), a BMP, and a GIF whose header announces 65535 × 65535 pixels in a few
// dozen bytes (a decompression bomb).

#include <vips/vips.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace zovodevado::testing {

enum class Save { Png, Jpeg, Gif, Webp };

// Pixels of `bands` bands from `px(x, y, band)`; `frames` pages stacked vertically make an
// animation for GIF and WebP.
inline std::string make_picture(Save format, int w, int h, int bands,
                                const std::function<std::uint8_t(int, int, int)>& px,
                                int frames = 1) {
  static const bool ready = VIPS_INIT("zovodevado-tests") == 0;
  if (!ready) return {};
  const int total_h = h * frames;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(w) * total_h * bands);
  for (int y = 0; y < total_h; ++y)
    for (int x = 0; x < w; ++x)
      for (int b = 0; b < bands; ++b)
        data[(static_cast<std::size_t>(y) * w + x) * bands + b] = px(x, y, b);
  VipsImage* im = vips_image_new_from_memory_copy(data.data(), data.size(), w, total_h, bands,
                                                  VIPS_FORMAT_UCHAR);
  if (im == nullptr) return {};
  if (frames > 1) vips_image_set_int(im, "page-height", h);
  void* buf = nullptr;
  std::size_t len = 0;
  int rc = -1;
  switch (format) {
    case Save::Png:
      rc = vips_pngsave_buffer(im, &buf, &len, nullptr);
      break;
    case Save::Jpeg:
      rc = vips_jpegsave_buffer(im, &buf, &len, "Q", 90, nullptr);
      break;
    case Save::Gif:
      rc = vips_gifsave_buffer(im, &buf, &len, nullptr);
      break;
    case Save::Webp:
      rc = vips_webpsave_buffer(im, &buf, &len, "lossless", TRUE, nullptr);
      break;
  }
  g_object_unref(im);
  if (rc != 0) return {};
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

inline std::string solid_picture(Save format, int w, int h, int frames = 1) {
  return make_picture(
      format, w, h, 3,
      [](int x, int y, int b) {
        return static_cast<std::uint8_t>((x * 7 + y * 3 + b * 50) & 0xFF);
      },
      frames);
}

// Random colours: JPEG cannot compress them, so large sizes exceed every byte budget.
inline std::string noise_picture(Save format, int w, int h) {
  std::mt19937 rng(42);
  return make_picture(format, w, h, 3,
                      [&rng](int, int, int) { return static_cast<std::uint8_t>(rng() & 0xFF); });
}

// A 2 × 2 24-bit BMP.
inline std::string bmp_picture() {
  std::string b = "BM";
  auto u32 = [&b](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&b](std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
  };
  u32(70);
  u32(0);
  u32(54);
  u32(40);
  u32(2);
  u32(2);
  u16(1);
  u16(24);
  u32(0);
  u32(16);
  u32(2835);
  u32(2835);
  u32(0);
  u32(0);
  for (int row = 0; row < 2; ++row) {
    b.append("\x00\x00\xff\xff\xff\xff", 6);
    b.append(2, '\0');  // rows are padded to four bytes
  }
  return b;
}

// A GIF announcing a 65535 × 65535 frame with a two-colour table and almost no image data.
inline std::string gif_bomb() {
  std::string g = "GIF89a";
  g += std::string("\xff\xff\xff\xff", 4);  // screen 65535 × 65535
  g += std::string("\x80\x00\x00", 3);      // global table of 2 colours
  g += std::string("\x00\x00\x00\xff\xff\xff", 6);
  g += std::string("\x2c\x00\x00\x00\x00\xff\xff\xff\xff\x00", 10);  // one frame, full size
  g += std::string("\x02\x02\x44\x01\x00", 5);  // LZW: clear code, end of information
  g += ";";
  return g;
}

}  // namespace zovodevado::testing
