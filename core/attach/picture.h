#pragma once
// Pictures for attachments and stored photos: recognising the four accepted formats by their
// bytes, decoding with a memory limit checked from the header before any pixel is decoded,
// flattening onto white, resizing to exact sizes, and JPEG encoding. Backed by libvips with every
// loader blocked but the JPEG, PNG, GIF and WebP buffer loaders (untrusted loaders blocked too);
// the library stays inside picture.cpp.
//
// A Picture holds decoded 8-bit sRGB pixels (3 bands, or 4 with alpha) in memory. Values are
// independent; any thread may use its own. Failures are plain "nothing" answers: the callers turn
// them into their own words ("unreadable", no photo).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/attach/sniff.h"

namespace zovodevado::attach {

// The largest decoded picture, counted as 8-bit RGBA (or the source's own sample size when
// larger): 512 MiB.
inline constexpr std::uint64_t PICTURE_DECODE_LIMIT = 536'870'912;

enum class Resample : std::uint8_t { Lanczos3, Linear };

// The size that fits `w` × `h` into `box_w` × `box_h` keeping the aspect ratio: each side times
// min(box_w / w, box_h / h), rounded half away from zero, at least 1.
std::pair<int, int> fit_within(int w, int h, int box_w, int box_h);

class Picture {
 public:
  // Decodes the first frame. Nothing when the bytes do not decode as `format`, or when the header
  // announces more than `limit` bytes of pixels (checked on the full size, before decoding).
  // With `fit_box` > 0 the caller will fit the picture into fit_box × fit_box next: a JPEG is then
  // decoded at 1/2, 1/4 or 1/8 of its size (the decoder's own scaling, far cheaper than decoding
  // every pixel) as long as the result stays at least as large as that fitted size.
  static std::optional<Picture> decode(std::string_view bytes, PictureFormat format,
                                       std::uint64_t limit = PICTURE_DECODE_LIMIT, int fit_box = 0);
  // A picture made from raw 8-bit pixels (tests and benchmarks).
  static Picture from_pixels(int width, int height, int bands, std::vector<std::uint8_t> pixels);

  int width() const { return width_; }
  int height() const { return height_; }
  int bands() const { return bands_; }
  int longest_side() const { return width_ > height_ ? width_ : height_; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

  // Every pixel blended onto opaque white with integer rounding:
  // c' = ((255 - a) * 255 + c * a + 127) / 255; the result has 3 bands.
  Picture flattened_on_white() const;
  // The colour bands only; the alpha values are dropped, not blended.
  Picture without_alpha() const;
  // Scaled to exactly `w` × `h`; nothing when the library fails.
  std::optional<Picture> resized(int w, int h, Resample filter) const;
  // The red, green and blue bands as a JPEG of quality 0 to 100 (alpha dropped); nothing on
  // failure.
  std::optional<std::string> encode_jpeg(int quality) const;

 private:
  Picture(int w, int h, int bands, std::vector<std::uint8_t> px)
      : width_(w), height_(h), bands_(bands), pixels_(std::move(px)) {}
  int width_ = 0;
  int height_ = 0;
  int bands_ = 3;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace zovodevado::attach
