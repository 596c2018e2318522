/*
 * Decodes and encodes UTF-8 by hand and builds the text helpers on that decoder. Every scanning
 * loop advances with decode_utf8, which moves at least one byte, so invalid bytes are stepped over
 * one at a time and copied or counted as they are. White space comes from ICU's White_Space
 * property.
 */
#include "core/base/text.h"

#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

namespace zovodevado::base {

// Example: for E2 82 AC, lead E2 gives len 3 and cp 2. The continuations make (2<<6)|02 = 0x82,
// then (0x82<<6)|2C = 0x20AC, which is at least 0x800 and so valid. E0 80 80 decodes to 0, below
// the minimum, and is rejected as overlong.
Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const Utf8Char invalid{U'\uFFFD', 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return invalid;
  }
  // The precondition i < s.size() keeps this subtraction from wrapping. A sequence cut off by the
  // end of the text is invalid and takes one byte.
  if (s.size() - i < len) return invalid;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = decode_utf8(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

// Example: U+00E9 is below 0x800, so it becomes C0|3 = C3 followed by 80|29 = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_space(char32_t cp) {
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

bool is_control_char(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

namespace {

// A valid character that is white space, or nothing (an invalid byte is never white space).
bool space_at(std::string_view s, std::size_t i, std::size_t& len) {
  Utf8Char c = decode_utf8(s, i);
  len = c.len;
  return c.valid && is_unicode_space(c.cp);
}

}  // namespace

// Example: for "a b" followed by U+3000, end stays just after "b", so the result is "a b".
std::string_view trim_unicode_space_end(std::string_view s) {
  // Walk forward and remember where the last non-space character ended: decoding backwards
  // would have to guess where an invalid sequence starts.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    bool space = space_at(s, i, len);
    i += len;
    if (!space) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    if (!space_at(s, start, len)) break;
    start += len;
  }
  return trim_unicode_space_end(s.substr(start));
}

bool is_blank(std::string_view s) {
  return trim_unicode_space(s).empty();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Each invalid byte counts as one character. Example: take_chars("héllo", 2) advances 1 and then 2
// bytes and returns the three bytes of "hé".
std::string take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count)
    i += decode_utf8(s, i).len;
  return std::string(s.substr(0, i));
}

// Control characters are escaped by code point, not by byte: U+0085, two bytes in UTF-8, becomes
// "%85". No control code point exceeds 0x9F, so two hex digits are enough. Invalid bytes are
// copied through.
std::string escape_link_target(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = decode_utf8(s, i);
    if (c.valid && c.cp == U' ') {
      out += "%20";
    } else if (c.valid && c.cp == U'(') {
      out += "%28";
    } else if (c.valid && c.cp == U')') {
      out += "%29";
    } else if (c.valid && is_control_char(c.cp)) {
      out.push_back('%');
      out.push_back(kHex[(c.cp >> 4) & 0xF]);
      out.push_back(kHex[c.cp & 0xF]);
    } else {
      out.append(s.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

// start always points just past the latest separator, so runs of separators add no empty pieces.
// Example: "ls  -a;pwd" gives "ls", "-a" and "pwd". Invalid bytes stay inside words.
std::vector<std::string> split_command_words(std::string_view s) {
  static constexpr std::string_view kSeparators = "\"&'(),;<>`{|}";
  std::vector<std::string> words;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) words.emplace_back(s.substr(start, end - start));
  };
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = decode_utf8(s, i);
    bool sep =
        c.valid &&
        (is_unicode_space(c.cp) ||
         (c.cp < 0x80 && kSeparators.find(static_cast<char>(c.cp)) != std::string_view::npos));
    if (sep) {
      flush(i);
      start = i + c.len;
    }
    i += c.len;
  }
  flush(s.size());
  return words;
}

// The transparent comparator lets find take the view directly, so a string is built only for new
// text. The overload below builds one on every call.
bool string_set_insert(std::set<std::string, std::less<>>& set, std::string_view text) {
  if (set.find(text) != set.end()) return true;
  set.emplace(text);
  return false;
}

bool string_set_insert(std::set<std::string>& set, std::string_view text) {
  return !set.emplace(text).second;
}

// A single non-string element rejects the whole list instead of being skipped.
std::optional<std::vector<std::string>> strings_from_json(const nlohmann::json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace zovodevado::base
