/*
 * Decodes server-sent-event data lines from byte pieces: sse_data_lines buffers raw bytes, splits
 * complete lines at LF, keeps the data: lines through sse_data_payload and passes each payload to
 * utf8_lossy, which checks sequences with utf8_sequence and replaces each invalid subpart with
 * U+FFFD.
 */
#include "core/platform/net/sse.h"

#include <cstdint>

namespace zovodevado::platform::net {

namespace {

// U+FFFD encoded as UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one. `bad` then
// tells how many bytes form the maximal invalid subpart (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // Lead bytes C0, C1 and F5 to FF fall to the else branch with bad 1. The narrowed second-byte
  // ranges exclude overlong forms after E0 and F0, surrogates after ED, and code points above
  // U+10FFFF after F4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut by the end of input is one invalid subpart of the k bytes seen. Example: E2
    // 82 at the end gives bad 2, so one U+FFFD replaces both.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = k == 1 ? lo : 0x80;
    const std::uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  // Fast path: most payloads are plain ASCII or already valid.
  std::size_t i = 0;
  std::size_t bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) break;
    i += n;
  }
  if (i == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  out.reserve(bytes.size() + 8);
  while (i < bytes.size()) {
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      out.append(kReplacement);
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool sse_data_payload(std::string_view line, std::string_view& payload) {
  if (line.size() < 5 || line.substr(0, 5) != "data:") return false;
  payload = line.substr(5);
  // Only one space is removed, so "data:  x" yields " x"; the "data:" prefix is case-sensitive.
  if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
  return true;
}

std::vector<std::string> sse_data_lines(std::string& buffer, std::string_view bytes) {
  std::vector<std::string> out;
  buffer.append(bytes);
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = buffer.find('\n', start);
    if (lf == std::string::npos) break;
    std::size_t end = lf;
    if (end > start && buffer[end - 1] == '\r') --end;
    std::string_view payload;
    if (sse_data_payload(std::string_view(buffer).substr(start, end - start), payload)) {
      out.push_back(utf8_lossy(payload));
    }
    start = lf + 1;
  }
  buffer.erase(0, start);
  return out;
}

}  // namespace zovodevado::platform::net
