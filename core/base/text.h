#pragma once
// Small text and collection helpers shared by many modules: UTF-8 decoding, Unicode white space
// (the White_Space property), blank tests, cutting texts by characters (Unicode scalar values,
// never inside one), link-target escaping, command-word splitting, key lowering and a few list
// helpers. All pure functions; safe on any thread; none fails.
//
// Texts are UTF-8. Where a text holds bytes that are not valid UTF-8, every such byte counts as
// one character of its own that is neither white space nor a control character, so nothing here
// reads past the end or drops bytes silently.

#include <cstddef>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zovodevado::base {

// One decoded character: its code point (U+FFFD when invalid) and its length in bytes (>= 1).
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};
// Decodes the character at byte `i` (< s.size()). Overlong forms, surrogates and values above
// U+10FFFF are invalid and take one byte.
Utf8Char decode_utf8(std::string_view s, std::size_t i);
bool is_valid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control_char(char32_t cp);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view s);
std::string_view trim_unicode_space_end(std::string_view s);
// Empty, or nothing but Unicode white space.
bool is_blank(std::string_view s);

// ASCII letters lowered; every other byte kept.
std::string ascii_lower(std::string_view s);

// The first n characters of the text (the whole text when shorter).
std::string take_chars(std::string_view s, std::size_t n);

// Every blank becomes "%20", "(" "%28", ")" "%29", every control character "%" and its code
// point as two upper-case hexadecimal digits; every other character stays.
std::string escape_link_target(std::string_view s);

// The pieces between separators (Unicode white space and the thirteen characters
// " & ' ( ) , ; < > ` { | }), in order, empty pieces left out.
std::vector<std::string> split_command_words(std::string_view s);

// The same entries with the keys' ASCII letters lowered. When two keys become equal, the entry
// whose original key sorts last in byte order remains.
template <class V, class Cmp>
std::map<std::string, V, Cmp> lowercase_keys(const std::map<std::string, V, Cmp>& in) {
  std::map<std::string, V, Cmp> out;
  for (const auto& [k, v] : in)
    out.insert_or_assign(ascii_lower(k), v);
  return out;
}

// Adds the text when it is not in the set yet; answers whether it was already there.
bool string_set_insert(std::set<std::string, std::less<>>& set, std::string_view text);
bool string_set_insert(std::set<std::string>& set, std::string_view text);

// The texts of a JSON list, in order; none when `list` is not a list or one element is not a
// string.
std::optional<std::vector<std::string>> strings_from_json(const nlohmann::json& list);

// Every (project, key) pair of the remembered approvals: projects in key order, keys in list order.
template <class Cmp>
std::vector<std::pair<std::string, std::string>> allowlist_pairs(
    const std::map<std::string, std::vector<std::string>, Cmp>& allowed) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [project, keys] : allowed) {
    for (const auto& key : keys)
      out.emplace_back(project, key);
  }
  return out;
}

}  // namespace zovodevado::base
