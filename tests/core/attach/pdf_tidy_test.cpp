/*
 * Tests the tidying of text pulled from PDFs. The case table checks `normalize_extracted_text`:
 * form feeds become paragraph breaks, white space leaves line ends, blank runs collapse and blank
 * edges go, with only valid UTF-8 white space counted. Further tests check that tidying twice
 * changes nothing, that `is_white_space` agrees with the Unicode property on every code point, and
 * that `cut_at_char_boundary` never splits a multi-byte character.
 */
#include "core/attach/pdf_tidy.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/text.h"

namespace zovodevado::attach {
namespace {

TEST(NormalizeExtractedText, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // One form feed and two in a row give the same single empty line, so form-feed breaks collapse
  // like any blank run.
  const Case cases[] = {
      {"two form feeds make one empty line", "one\f\ftwo", "one\n\ntwo"},
      {"one form feed is a paragraph break", "one\ftwo", "one\n\ntwo"},
      {"trailing spaces and CR go, leading kept, blank runs collapse", "  word  \r\n\n\n  last",
       "  word\n\n  last"},
      {"only form feeds and spaces", "\f \f  \f\f ", ""},
      {"blank lines at both ends go", "\n\n \nmiddle\n\n\t\n", "middle"},
      {"no final line feed", "a\nb\n", "a\nb"},
      {"single line feeds kept", "a\nb\nc", "a\nb\nc"},
      {"empty", "", ""},
      {"unicode spaces at line ends", "x\u00a0\u3000\u2009\ny\u2028", "x\ny"},
      {"unicode space inside kept", "a\u00a0b", "a\u00a0b"},
      {"invalid bytes are not space", "a \xff \n", "a \xff"},
      {"a character ending in a space-like byte stays whole", "\xe3\x80\x81 ", "\xe3\x80\x81"},
      {"overlong encoded space is not space", "a\xe0\x80\xa0", "a\xe0\x80\xa0"},
      {"CR alone ends a line only as white space", "a\rb\r", "a\rb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_extracted_text(c.in), c.out) << c.name;
  }
}

TEST(NormalizeExtractedText, IsIdempotent) {
  const std::string once = normalize_extracted_text("A\f\f  B  \n\n\nC\r\n\fD");
  EXPECT_EQ(normalize_extracted_text(once), once);
}

TEST(WhiteSpace, MatchesTheUnicodeProperty) {
  // Surrogates are skipped because they are not characters; `ASSERT` stops at the first mismatch
  // instead of reporting up to a million.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    ASSERT_EQ(is_white_space(cp), base::is_unicode_space(cp))
        << std::hex << "U+" << static_cast<std::uint32_t>(cp);
  }
}

TEST(CutAtCharBoundary, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t kept;
  };
  const std::string euro = "\xe2\x82\xac";       // 3 bytes
  const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
  // Trace for `"a"` + emoji with limit 4: the emoji fills bytes 2 to 5, so the limit lands inside
  // it and the cut falls back to 1.
  const Case cases[] = {
      {"abcdef", 10, 6},         {"abcdef", 6, 6},          {"abcdef", 3, 3},
      {"ab" + euro, 3, 2},  // the limit falls after the first byte of the euro sign
      {"ab" + euro, 4, 2},  // ... after its second byte
      {"ab" + euro, 5, 5},  // exactly at its end
      {"a" + emoji + "b", 4, 1}, {"a" + emoji + "b", 5, 5}, {emoji, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_at_char_boundary(c.text, c.limit).size(), c.kept) << c.text << " @" << c.limit;
  }
}

TEST(CutAtCharBoundary, TheOutputLimitOnAMultiByteCharacter) {
  // Byte 4,194,304 (counting from 1) is the middle byte of a three-byte character.
  std::string text(PDF_TEXT_OUTPUT_LIMIT - 2, 'a');
  text +=
      "\xe2\x82\xac"
      "tail";
  // With no limit passed, the expected size shows the cut drops the whole euro sign rather than
  // keep its partial bytes.
  const auto cut = cut_at_char_boundary(text);
  EXPECT_EQ(cut.size(), PDF_TEXT_OUTPUT_LIMIT - 2);
  EXPECT_TRUE(base::is_valid_utf8(cut));
}

}  // namespace
}  // namespace zovodevado::attach
