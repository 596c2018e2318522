/*
 * Wraps the image library for four picture formats and holds decoded pixels in Picture as 8-bit
 * samples with 3 or 4 bands. decode loads the header, checks the memory the pixels will need
 * against a limit, optionally shrinks a JPEG while loading, and converts to 8-bit sRGB before
 * copying the pixels out. resized and encode_jpeg wrap a Picture's pixels back into a library
 * image without copying. All library use first passes vips_ready, and each failed library step
 * clears the library's error buffer and gives nothing.
 */
#include "core/attach/picture.h"

#include <vips/vips.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace zovodevado::attach {

namespace {

// Starts the library once: only the four buffer loaders may run, untrusted operations are
// blocked, and the operation cache is off so no user picture lingers in memory.
bool vips_ready() {
  // The static is initialised once, even across threads; a failed start-up stays false for the
  // life of the process.
  static const bool ready = [] {
    if (VIPS_INIT("zovodevado") != 0) return false;
    vips_block_untrusted_set(TRUE);
    // Blocking the loader base class blocks every file loader; the four buffer loaders are then
    // unblocked one by one.
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* name : {"VipsForeignLoadJpegBuffer", "VipsForeignLoadPngBuffer",
                             "VipsForeignLoadNsgifBuffer", "VipsForeignLoadWebpBuffer"}) {
      vips_operation_block_set(name, FALSE);
    }
    // A cache size of 0 keeps no finished operations, and with them no pixels, after a call.
    vips_cache_set_max(0);
    return true;
  }();
  return ready;
}

struct ImageUnref {
  void operator()(VipsImage* im) const { g_object_unref(im); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

ImagePtr take(VipsImage* im) {
  return ImagePtr(im);
}

// The library's buffer is copied into the vector and then released with g_free.
std::optional<std::vector<std::uint8_t>> to_memory(VipsImage* im) {
  std::size_t size = 0;
  void* mem = vips_image_write_to_memory(im, &size);
  if (mem == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(mem),
                                static_cast<std::uint8_t*>(mem) + size);
  g_free(mem);
  return out;
}

// A library image over the picture's pixels (no copy; it must not outlive the picture).
ImagePtr wrap(const Picture& p) {
  return take(vips_image_new_from_memory(p.pixels().data(), p.pixels().size(), p.width(),
                                         p.height(), p.bands(), VIPS_FORMAT_UCHAR));
}

// std::lround rounds halves away from zero: 2.5 gives 3.
int round_half_away(double v) {
  return static_cast<int>(std::lround(v));
}

}  // namespace

// Both sides must be positive, because they divide. Example: 1000 × 500 into 768 × 768 has ratio
// min(0.768, 1.536) = 0.768, giving 768 × 384; a 5000 × 1 strip gives 768 × 0, raised to 1.
std::pair<int, int> fit_within(int w, int h, int box_w, int box_h) {
  const double ratio = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
  return {std::max(1, round_half_away(w * ratio)), std::max(1, round_half_away(h * ratio))};
}

Picture Picture::from_pixels(int width, int height, int bands, std::vector<std::uint8_t> pixels) {
  return Picture(width, height, bands, std::move(pixels));
}

std::optional<Picture> Picture::decode(std::string_view bytes, PictureFormat format,
                                       std::uint64_t limit, int fit_box) {
  if (!vips_ready() || bytes.empty()) return std::nullopt;
  // The loaders read only the header here; pixels are decoded by the write below.
  VipsImage* raw = nullptr;
  void* buf = const_cast<char*>(bytes.data());
  int rc = -1;
  switch (format) {
    case PictureFormat::Jpeg:
      rc = vips_jpegload_buffer(buf, bytes.size(), &raw, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case PictureFormat::Png:
      rc = vips_pngload_buffer(buf, bytes.size(), &raw, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case PictureFormat::Gif:
      rc = vips_gifload_buffer(buf, bytes.size(), &raw, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case PictureFormat::Webp:
      rc = vips_webpload_buffer(buf, bytes.size(), &raw, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
  }
  if (rc != 0 || raw == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  ImagePtr in = take(raw);
  const auto w = static_cast<std::uint64_t>(in->Xsize);
  const auto h = static_cast<std::uint64_t>(in->Ysize);
  const auto sample = static_cast<std::uint64_t>(vips_format_sizeof(in->BandFmt));
  const auto bands = static_cast<std::uint64_t>(in->Bands);
  // Overflow-free: both sides are at most VIPS_MAX_COORD (about 10^7).
  const std::uint64_t need = std::max(w * h * 4, w * h * bands * sample);
  if (w == 0 || h == 0 || need > limit) return std::nullopt;

  if (format == PictureFormat::Jpeg && fit_box > 0) {
    const auto [tw, th] = fit_within(in->Xsize, in->Ysize, fit_box, fit_box);
    int shrink = 1;
    // The largest shrink whose rounded-up sides still cover the target is taken. Example: 4000 ×
    // 3000 into 768 targets 768 × 576; 8 gives 500 × 375, too small; 4 gives 1000 × 750, so shrink
    // is 4.
    for (int s : {8, 4, 2}) {
      // The decoder rounds scaled sides up.
      if ((in->Xsize + s - 1) / s >= tw && (in->Ysize + s - 1) / s >= th) {
        shrink = s;
        break;
      }
    }
    if (shrink > 1) {
      VipsImage* small = nullptr;
      if (vips_jpegload_buffer(buf, bytes.size(), &small, "fail_on", VIPS_FAIL_ON_ERROR, "shrink",
                               shrink, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
      }
      in = take(small);
    }
  }

  VipsImage* step = nullptr;
  // Converting to sRGB and then casting to unsigned char makes every sample one byte, matching
  // what Picture stores.
  if (vips_colourspace(in.get(), &step, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  ImagePtr srgb = take(step);
  if (vips_cast(srgb.get(), &step, VIPS_FORMAT_UCHAR, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  ImagePtr u8 = take(step);
  const int nb = u8->Bands;
  if (nb != 3 && nb != 4) {
    // sRGB always has 3 colour bands; anything more than one alpha band is dropped.
    if (nb < 3 || vips_extract_band(u8.get(), &step, 0, "n", 4, nullptr) != 0) {
      vips_error_clear();
      return std::nullopt;
    }
    u8 = take(step);
  }
  auto px = to_memory(u8.get());
  if (!px) return std::nullopt;
  return Picture(u8->Xsize, u8->Ysize, u8->Bands, std::move(*px));
}

// Each colour becomes ((255 − a) · 255 + c · a + 127) / 255, which is c blended over white with
// rounding: a = 0 gives 255 and a = 255 gives c.
Picture Picture::flattened_on_white() const {
  if (bands_ != 4) return *this;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width_) * height_ * 3);
  const std::uint8_t* s = pixels_.data();
  std::uint8_t* d = out.data();
  const std::size_t n = static_cast<std::size_t>(width_) * height_;
  for (std::size_t i = 0; i < n; ++i, s += 4, d += 3) {
    const unsigned a = s[3];
    for (int c = 0; c < 3; ++c)
      d[c] = static_cast<std::uint8_t>(((255 - a) * 255 + s[c] * a + 127) / 255);
  }
  return Picture(width_, height_, 3, std::move(out));
}

// The first three bytes of each 4-byte pixel are copied and the alpha byte is skipped, with no
// blending.
Picture Picture::without_alpha() const {
  if (bands_ != 4) return *this;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width_) * height_ * 3);
  const std::size_t n = static_cast<std::size_t>(width_) * height_;
  for (std::size_t i = 0; i < n; ++i)
    std::memcpy(&out[i * 3], &pixels_[i * 4], 3);
  return Picture(width_, height_, 3, std::move(out));
}

std::optional<Picture> Picture::resized(int w, int h, Resample filter) const {
  if (!vips_ready() || w < 1 || h < 1) return std::nullopt;
  // Same size returns a copy without touching the library.
  if (w == width_ && h == height_) return *this;
  ImagePtr in = wrap(*this);
  if (!in) return std::nullopt;
  // The library rounds its output size from the scale; aim at the middle of the wanted pixel
  // count so floating error cannot land one pixel off.
  const double hs = (w + 0.25) / width_;
  const double vs = (h + 0.25) / height_;
  VipsImage* out = nullptr;
  const VipsKernel kernel =
      filter == Resample::Lanczos3 ? VIPS_KERNEL_LANCZOS3 : VIPS_KERNEL_LINEAR;
  if (vips_resize(in.get(), &out, hs, "vscale", vs, "kernel", kernel, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  ImagePtr res = take(out);
  if (res->Xsize != w || res->Ysize != h) {
    // Trim a stray extra row or column; a smaller result is a failure.
    if (res->Xsize < w || res->Ysize < h || vips_crop(res.get(), &out, 0, 0, w, h, nullptr) != 0) {
      vips_error_clear();
      return std::nullopt;
    }
    res = take(out);
  }
  // The cast brings samples back to one byte each, matching the byte layout Picture stores.
  if (vips_cast(res.get(), &out, VIPS_FORMAT_UCHAR, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  res = take(out);
  auto px = to_memory(res.get());
  if (!px) return std::nullopt;
  return Picture(w, h, bands_, std::move(*px));
}

std::optional<std::string> Picture::encode_jpeg(int quality) const {
  if (!vips_ready()) return std::nullopt;
  ImagePtr in = wrap(*this);
  if (!in) return std::nullopt;
  VipsImage* rgb = nullptr;
  // Taking bands 0 to 2 drops alpha from a 4-band picture and leaves a 3-band one unchanged.
  if (vips_extract_band(in.get(), &rgb, 0, "n", 3, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  ImagePtr colour = take(rgb);
  // The bands are marked as sRGB colour before saving.
  colour->Type = VIPS_INTERPRETATION_sRGB;
  void* buf = nullptr;
  std::size_t len = 0;
  // "strip" saves no metadata with the pixels; "Q" sets the JPEG quality.
  if (vips_jpegsave_buffer(colour.get(), &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace zovodevado::attach
