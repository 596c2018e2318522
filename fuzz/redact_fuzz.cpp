// Feeds arbitrary bytes to redact_text: it must never crash, must keep every white-space
// character in place and order, and must keep valid UTF-8 valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/text.h"

namespace {

std::string white_space_of(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    zovodevado::base::Utf8Char c = zovodevado::base::decode_utf8(s, i);
    if (c.valid && zovodevado::base::is_unicode_space(c.cp)) out.append(s.substr(i, c.len));
    i += c.len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = zovodevado::redact_text(text);
  if (white_space_of(out) != white_space_of(text)) std::abort();
  if (zovodevado::base::is_valid_utf8(text) && !zovodevado::base::is_valid_utf8(out)) std::abort();
  (void)zovodevado::looks_like_token(text);
  return 0;
}
