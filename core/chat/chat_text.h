#pragma once
// Small UTF-8 text helpers shared by the chat modules: counting and cutting by characters
// (Unicode scalar values), trimming Unicode white space, lossy decoding and replace-all.
//
// A "character" starts at every byte that is not a UTF-8 continuation byte, which is exact for
// valid UTF-8; for invalid input the counts are approximate but every operation stays within the
// text's bounds. Pure functions, safe on any thread, never fail.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/text.h"

namespace zovodevado::chat {

// Number of characters.
std::size_t char_count(std::string_view s);
// The first n characters (the whole text when shorter).
std::string_view take_chars(std::string_view s, std::size_t n);
// The last n characters (the whole text when shorter).
std::string_view last_chars(std::string_view s, std::size_t n);
// Byte offset of the start of character n (s.size() when s is shorter).
std::size_t char_offset(std::string_view s, std::size_t n);

// Unicode White_Space.
bool is_white_space(char32_t c);
// Trims Unicode white space from both ends.
std::string_view trim_white(std::string_view s);
bool is_blank(std::string_view s);

// Decodes one scalar value at `pos`. Invalid sequences give U+FFFD and the length of the maximal
// subpart (at least 1), the usual replacement practice.
struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Decoded decode_utf8(std::string_view s, std::size_t pos);
using base::append_utf8;
using base::is_valid_utf8;
// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Replaces every non-overlapping occurrence of `from` (scanning left to right, no rescan).
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

}  // namespace zovodevado::chat
