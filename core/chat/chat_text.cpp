/*
 * Counts, cuts and trims UTF-8 text by character rather than by byte. Counting and cutting only
 * tell lead bytes from continuation bytes. Trimming and `lossy_utf8` go through `decode_utf8`,
 * which checks each sequence strictly and reports how many bytes to skip, so a bad byte never
 * stops a scan.
 */
#include "core/chat/chat_text.h"

#include <unicode/uchar.h>

namespace zovodevado::chat {

namespace {
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

// Counts every byte that is not 10xxxxxx, so "é" (C3 A9) counts as one, and a stray lead byte also
// counts as one on its own.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return n;
}

// Gives the byte offset where character n (from 0) starts. Past the last character it answers the
// size, so `take_chars` then keeps the whole string.
std::size_t char_offset(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    if (seen == n) return i;
    ++seen;
  }
  return s.size();
}

std::string_view take_chars(std::string_view s, std::size_t n) { return s.substr(0, char_offset(s, n)); }

// Walks back, counting lead bytes, until it reaches character n from the end. With fewer than n
// characters the whole string is returned; with n of 0, an empty view at the end.
std::string_view last_chars(std::string_view s, std::size_t n) {
  if (n == 0) return s.substr(s.size());
  std::size_t seen = 0;
  for (std::size_t i = s.size(); i > 0; --i) {
    if (is_continuation(static_cast<unsigned char>(s[i - 1]))) continue;
    if (++seen == n) return s.substr(i - 1);
  }
  return s;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

// `pos` must be below `s.size()`. The narrowed ranges for the first continuation byte after E0,
// ED, F0 and F4 reject overlong forms, surrogates and code points above U+10FFFF.
Decoded decode_utf8(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned char b0 = p[pos];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // On a truncated or bad sequence, `len` counts only the bytes before the offending one: E2 41
    // gives length 1, so the caller resumes at 0x41.
    if (pos + i >= n) return {0xFFFD, i, false};
    unsigned char b = p[pos + i];
    if (b < lo || b > hi) return {0xFFFD, i, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy runs of ASCII quickly.
    std::size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.substr(i, j - i));
    i = j;
    if (i >= bytes.size()) break;
    auto d = decode_utf8(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.len));
    } else {
      // Each bad sequence becomes one U+FFFD, and scanning resumes at the byte that broke it.
      append_utf8(out, 0xFFFD);
    }
    i += d.len;
  }
  return out;
}

namespace {
// Decodes the character that ends right before byte `end`; answers its start.
std::size_t prev_char_start(std::string_view s, std::size_t end) {
  // Backs over at most three continuation bytes, the most a four-byte character has. `end` must be
  // above zero.
  std::size_t start = end - 1;
  std::size_t steps = 0;
  while (start > 0 && steps < 3 && is_continuation(static_cast<unsigned char>(s[start]))) {
    --start;
    ++steps;
  }
  auto d = decode_utf8(s, start);
  if (d.valid && start + d.len == end) return start;
  // If no valid character ends exactly at `end`, the last byte is taken alone, and trimming stops
  // there.
  return end - 1;
}
}  // namespace

std::string_view trim_white(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto d = decode_utf8(s, b);
    if (!d.valid || !is_white_space(d.cp)) break;
    b += d.len;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t st = prev_char_start(s, e);
    auto d = decode_utf8(s, st);
    if (!d.valid || st + d.len != e || !is_white_space(d.cp)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

bool is_blank(std::string_view s) { return trim_white(s).empty(); }

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(s);
  out.reserve(s.size());
  std::size_t pos = 0;
  // Matches are found left to right without overlap: replacing "aa" with "b" in "aaa" gives "ba".
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zovodevado::chat
