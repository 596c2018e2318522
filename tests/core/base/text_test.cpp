/*
 * Table tests for the text helpers: UTF-8 validation and decoding, Unicode white-space trimming,
 * truncation by characters and percent-escaping of link targets. They also cover splitting command
 * lines into words, lower-casing map keys, set insertion that reports an existing entry,
 * converting JSON arrays to strings and flattening an allowlist map into pairs.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace zovodevado::base {
namespace {

using Words = std::vector<std::string>;

TEST(Utf8, DecodesAndRefusesBadForms) {
  EXPECT_TRUE(is_valid_utf8("plain \u00e9 \u20ac \U0001F600"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\x80"));
  // decode_utf8 reads one character at a byte offset and returns its code point, its byte length
  // and whether it was valid.
  Utf8Char c = decode_utf8("\xf0\x9f\x98\x80", 0);
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.cp, U'\U0001F600');
  EXPECT_EQ(c.len, 4u);
}

TEST(UnicodeSpace, TrimAndBlank) {
  EXPECT_EQ(trim_unicode_space(" \t\u00a0x y\u2003\n"), "x y");
  EXPECT_EQ(trim_unicode_space_end("  x \u3000"), "  x");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \u00a0\u2028\t"));
  EXPECT_FALSE(is_blank(" . "));
  // U+200B (zero width space) has no White_Space property.
  EXPECT_FALSE(is_blank("\u200b"));
  // An invalid byte is never white space and is kept by trimming.
  EXPECT_EQ(trim_unicode_space(" \xff "), "\xff");
}

TEST(TakeChars, CutsOnCharacters) {
  EXPECT_EQ(take_chars("hello", 20), "hello");
  // The count is in characters, not bytes: two four-byte characters keep eight bytes.
  EXPECT_EQ(take_chars("\U0001F600\U0001F601\U0001F602", 2), "\U0001F600\U0001F601");
  EXPECT_EQ(take_chars("abc", 0), "");
  EXPECT_EQ(take_chars("\u00e9\u00e9", 1), "\u00e9");
}

// Spaces, parentheses and control characters become percent escapes, while other non-ASCII text
// and URL punctuation such as ?, & and = stay as they are. The U+0085 row gives %85, which is the
// code point value rather than its two UTF-8 bytes.
TEST(EscapeLinkTarget, Table) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"a b(c)", "a%20b%28c%29"},
      {"tab\there", "tab%09here"},
      {"line\nbreak", "line%0Abreak"},
      {"\u0085next", "%85next"},
      {"\x7f", "%7F"},
      {"caf\u00e9", "caf\u00e9"},
      {"https://x.org/?q=1&r=2", "https://x.org/?q=1&r=2"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(escape_link_target(row.in), row.out) << row.in;
}

// Quotes, pipes, &&, ;, $, parentheses, backticks, braces and redirections all act as separators
// and disappear. A non-breaking space splits like a space, and blank input gives no words.
TEST(SplitCommandWords, Table) {
  struct Row {
    std::string in;
    Words out;
  };
  const std::vector<Row> rows = {
      {"ls  -la", {"ls", "-la"}},
      {"cat a | grep b", {"cat", "a", "grep", "b"}},
      {"cat a|grep b", {"cat", "a", "grep", "b"}},
      {"echo \"two words\" 'x'", {"echo", "two", "words", "x"}},
      {"a&&b;c", {"a", "b", "c"}},
      {"$(rm -rf x)", {"$", "rm", "-rf", "x"}},
      {"`id`{a,b}<in>out", {"id", "a", "b", "in", "out"}},
      {"git\u00a0push", {"git", "push"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(split_command_words(row.in), row.out) << row.in;
}

TEST(LowercaseKeys, LastSortedKeyWins) {
  std::map<std::string, std::string> headers = {
      {"Content-Type", "upper"}, {"content-type", "lower"}, {"X-Id", "1"}};
  auto out = lowercase_keys(headers);
  // "Content-Type" sorts before "content-type" in byte order, so the lower one remains.
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"content-type", "lower"}, {"x-id", "1"}}));
}

// The return value says whether the string was already present, so the first insert gives false.
// The second set uses a transparent comparator, and a repeat adds nothing to it.
TEST(StringSetInsert, AnswersWhetherPresent) {
  std::set<std::string> set;
  EXPECT_FALSE(string_set_insert(set, "a"));
  EXPECT_TRUE(string_set_insert(set, "a"));
  std::set<std::string, std::less<>> set2;
  EXPECT_FALSE(string_set_insert(set2, "b"));
  EXPECT_TRUE(string_set_insert(set2, "b"));
  EXPECT_EQ(set2.size(), 1u);
}

// Any non-string element, null included, or a non-array input gives nullopt rather than a partial
// list.
TEST(StringsFromJson, AllStringsOrNone) {
  EXPECT_EQ(strings_from_json(nlohmann::json::array({"a", "b"})), (Words{"a", "b"}));
  EXPECT_EQ(strings_from_json(nlohmann::json::array()), Words{});
  EXPECT_EQ(strings_from_json(nlohmann::json::array({"a", 1})), std::nullopt);
  EXPECT_EQ(strings_from_json(nlohmann::json::array({nullptr})), std::nullopt);
  EXPECT_EQ(strings_from_json(nlohmann::json("a")), std::nullopt);
}

// Pairs come in map key order and, within a key, in list order; a key with an empty list adds no
// pairs.
TEST(AllowlistPairs, ProjectsInOrderKeysInListOrder) {
  std::map<std::string, std::vector<std::string>> allowed = {
      {"/b", {"z", "a"}}, {"/a", {"k"}}, {"/c", {}}};
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(allowlist_pairs(allowed), (Pairs{{"/a", "k"}, {"/b", "z"}, {"/b", "a"}}));
}

}  // namespace
}  // namespace zovodevado::base
