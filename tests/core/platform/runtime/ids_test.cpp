/*
 * Tests the identifier and codec helpers: random UUIDs and hex tokens, the UUID text check,
 * length-aware equality of secrets, and the hex and Base64 encoders with their decoders. Each test
 * calls the helpers directly and checks format, length and round trips, with no state shared
 * between tests.
 */
#include "core/platform/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zovodevado::platform {
namespace {

TEST(Ids, UuidV4HasTheVersionVariantAndLowerCaseForm) {
  std::set<std::string> seen;
  // 200 draws give a simple uniqueness check: any repeat would shrink the set and fail the final
  // count.
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(is_uuid_text(id)) << id;
    // Index 14 is the first character of the third group in the 8-4-4-4-12 layout, which holds the
    // version digit.
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 starts the fourth group, whose high bits carry the variant, so only 8, 9, a or b
    // may appear there.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, UuidTextCheck) {
  EXPECT_TRUE(is_uuid_text("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid_text("123E4567-E89B-12D3-A456-426614174000"));  // upper case
  // Dashes are required: the bare 32-digit form is refused, as are a non-hex digit and an extra
  // digit in the last group.
  EXPECT_FALSE(is_uuid_text("123e4567e89b12d3a456426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-12d3-a456-42661417400g"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-12d3-a456-4266141740000"));
  EXPECT_FALSE(is_uuid_text(""));
}

TEST(Ids, RandomTokenIs64LowerHexAndDiffers) {
  const std::string a = random_token_hex();
  const std::string b = random_token_hex();
  // The token must be exactly 64 lower-case hex digits, and two draws differing is a cheap check
  // that it is not fixed.
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // random_bytes must honour zero and odd lengths exactly.
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(17).size(), 17u);
}

TEST(Ids, ConstantTimeEqualComparesLengthAndContent) {
  // Equal empty inputs compare true, while a length mismatch is false even when one input is a
  // prefix of the other.
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

TEST(Codecs, HexRoundTripAndRefusals) {
  // The explicit length 7 keeps the leading NUL byte, where the C-string constructor would stop at
  // it.
  const std::string raw("\x00\x01\xfe\xff zq", 7);
  EXPECT_EQ(to_hex(raw), "0001feff207a71");
  // Decoding accepts upper, lower and mixed-case digits, while to_hex writes lower case only.
  const auto back = from_hex("0001FEff207a71");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), raw);
  EXPECT_EQ(to_hex(std::string_view{}), "");
  ASSERT_TRUE(from_hex("").has_value());
  EXPECT_TRUE(from_hex("")->empty());
  // Refused: odd digit counts, non-hex letters, embedded spaces, a 0x prefix and separators.
  for (const char* bad : {"0", "abc", "zz", "00 11", "0x00", "00:"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(from_hex(bad).has_value());
  }
}

// One row of the Base64 table: the alphabet and padding variant, the raw bytes and the exact
// expected text.
struct B64Case {
  Base64 variant;
  const char* raw;
  const char* text;
};

TEST(Codecs, Base64VariantsEncodeAndDecode) {
  // The \xfb\xff\xbf rows differ only in alphabet, and the fo rows show that UrlSafe still pads
  // while UrlSafeNoPad does not.
  const B64Case cases[] = {
      {Base64::Standard, "", ""},
      {Base64::Standard, "f", "Zg=="},
      {Base64::Standard, "fo", "Zm8="},
      {Base64::Standard, "foo", "Zm9v"},
      {Base64::Standard, "\xfb\xff\xbf", "+/+/"},
      {Base64::StandardNoPad, "f", "Zg"},
      {Base64::UrlSafe, "\xfb\xff\xbf", "-_-_"},
      {Base64::UrlSafe, "fo", "Zm8="},
      {Base64::UrlSafeNoPad, "fo", "Zm8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case is checked both ways: encoding must give the exact text, and decoding that text
    // with the same variant must give the raw bytes back.
    EXPECT_EQ(to_base64(std::string_view(c.raw), c.variant), c.text);
    const auto back = from_base64(c.text, c.variant);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), c.raw);
  }
}

TEST(Codecs, Base64RefusesOtherAlphabetsPaddingAndGarbage) {
  // Each variant accepts only its own alphabet, so the two symbols that differ between alphabets
  // count as garbage in the other one.
  EXPECT_FALSE(from_base64("-_-_", Base64::Standard).has_value());
  EXPECT_FALSE(from_base64("+/+/", Base64::UrlSafe).has_value());
  EXPECT_FALSE(from_base64("Zg", Base64::Standard).has_value());         // padding required
  EXPECT_FALSE(from_base64("Zg==", Base64::StandardNoPad).has_value());  // padding refused
  EXPECT_FALSE(from_base64("Zm 9v", Base64::Standard).has_value());
  EXPECT_FALSE(from_base64("Zm9v!", Base64::Standard).has_value());
  // A single leftover symbol holds only six bits, too few for a byte, so it can never be a valid
  // unpadded tail.
  EXPECT_FALSE(from_base64("Z", Base64::StandardNoPad).has_value());
}

}  // namespace
}  // namespace zovodevado::platform
