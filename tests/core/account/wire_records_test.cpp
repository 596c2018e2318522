/*
 * Tests the readers that turn JSON response bodies (token, error, sign-in and device-start) into
 * records, and the writer and reader of the stored credentials. Each reader returns a value that
 * is either the record or an error whose `text` the tests match by substring, so a test must
 * confirm failure before it reads `error()`. The shared `Refusal` table type pairs a case name
 * with a body and a piece of the expected error text, for both the parameterized suite and the
 * plain loops. The cases show the readers skipping undeclared keys while refusing duplicates,
 * nulls, wrong types, missing fields, expiries that are not RFC 3339 text, and anything but
 * whitespace after the value.
 */
#include "core/account/wire_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/account/credentials.h"
#include "tests/support/test_support.h"

namespace zovodevado::account {
namespace {

using ::testing::HasSubstr;

// Parses RFC 3339 text for expected values; a bad literal records a non-fatal failure and yields a
// default `UtcTime`, so the test goes on and reports the mismatch rather than stopping.
platform::UtcTime at(std::string_view text) {
  auto t = platform::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(platform::UtcTime{});
}

// `token_type` is undeclared and the keys arrive out of order, yet the read succeeds; the trailing
// space and newline show that whitespace after the object is accepted, unlike the "trailing text"
// refusal below.
TEST(TokenBody, ReadsAndIgnoresUndeclaredKeys) {
  auto got = parse_token_body(R"({"token_type":"bearer","refresh_token":"r","access_token":"a",)"
                              R"("expires_at":"2030-05-01T12:00:00+02:00"} )"
                              "\n");
  // The streamed `error().text` is only evaluated when the assertion fails, which is exactly when
  // there is an error to print.
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->refresh_token, "r");
  EXPECT_EQ(got->access_token, "a");
  // The +02:00 offset is held as the same instant in UTC.
  EXPECT_EQ(got->expires_at, at("2030-05-01T10:00:00Z"));
}

// One refused input: `name` labels the case in failure output and, through the name generator
// below, in the generated test name.
struct Refusal {
  const char* name;
  const char* body;
  const char* error_part;  // a piece of the reader's error text
};

class TokenBodyRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(TokenBodyRefusals, DoNotRead) {
  auto got = parse_token_body(GetParam().body);
  // Asserting failure first guarantees that `error()` is read only on a result that holds an
  // error.
  ASSERT_FALSE(got) << GetParam().name;
  EXPECT_THAT(got.error().text, HasSubstr(GetParam().error_part)) << GetParam().name;
}

// The "first missing is named" case lacks both tokens but only `refresh_token` appears in the
// error, so missing fields are reported by declared order. The "keys match case" case shows key
// matching is case-sensitive: `Refresh_Token` does not count as `refresh_token`.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenBodyRefusals,
    ::testing::Values(
        Refusal{
            "access token twice",
            R"({"refresh_token":"r","access_token":"a","access_token":"b","expires_at":"2030-01-01T00:00:00Z"})",
            "duplicate field `access_token`"},
        Refusal{"first missing is named", R"({"expires_at":"2030-01-01T00:00:00Z"})",
                "missing field `refresh_token`"},
        Refusal{"expiry missing", R"({"refresh_token":"r","access_token":"a"})",
                "missing field `expires_at`"},
        Refusal{"null token",
                R"({"refresh_token":null,"access_token":"a","expires_at":"2030-01-01T00:00:00Z"})",
                "invalid type: null"},
        Refusal{"null expiry", R"({"refresh_token":"r","access_token":"a","expires_at":null})",
                "an RFC 3339 formatted date and time string"},
        Refusal{"number token",
                R"({"refresh_token":5,"access_token":"a","expires_at":"2030-01-01T00:00:00Z"})",
                "invalid type"},
        Refusal{"expiry in seconds",
                R"({"refresh_token":"r","access_token":"a","expires_at":1900000000})",
                "an RFC 3339 formatted date and time string"},
        Refusal{"expiry without offset",
                R"({"refresh_token":"r","access_token":"a","expires_at":"2030-01-01T00:00:00"})",
                "an RFC 3339 formatted date and time string"},
        Refusal{"trailing text",
                R"({"refresh_token":"r","access_token":"a","expires_at":"2030-01-01T00:00:00Z"} x)",
                "trailing"},
        Refusal{"list form", R"(["r","a","2030-01-01T00:00:00Z"])", "invalid type"},
        Refusal{"keys match case",
                R"({"Refresh_Token":"r","access_token":"a","expires_at":"2030-01-01T00:00:00Z"})",
                "missing field `refresh_token`"}),
    [](const auto& param_info) {
      // GoogleTest accepts only letters, digits and underscores in parameter names, so each other
      // character becomes '_'; for example "access token twice" becomes "access_token_twice".
      std::string n = param_info.param.name;
      for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// An error body must be a JSON object, and its `error` member is optional: when absent the word is
// empty. A non-object, a non-string or null `error`, a duplicate key, HTML text or a second value
// after the object all refuse.
TEST(ErrorBody, ReadsTheWordOrNothing) {
  struct Case {
    const char* body;
    bool reads;
    const char* word;
  };
  const Case cases[] = {
      {R"({"error":"invalid_code","message":"nope"})", true, "invalid_code"},
      {R"({"message":"only a message"})", true, ""},
      {R"({})", true, ""},
      {R"("a JSON string")", false, ""},
      {"<html><body>Bad gateway</body></html>", false, ""},
      {R"({"error":5})", false, ""},
      {R"({"error":null})", false, ""},
      {R"({"error":"a","error":"b"})", false, ""},
      {R"(["invalid_code"])", false, ""},
      {"null", false, ""},
      {R"({"error":"x"} {})", false, ""},
  };
  // When a read fails only the refusal itself is checked; the word is compared just for bodies
  // that read.
  for (const auto& c : cases) {
    auto got = parse_error_body(c.body);
    EXPECT_EQ(got.has_value(), c.reads) << c.body;
    if (got) {
      EXPECT_EQ(got->error, c.word) << c.body;
    }
  }
}

// The email keeps its mixed case, the undeclared `extra` key inside `account` is skipped, and the
// expiry carries a half-second fraction, so one body checks all three.
constexpr std::string_view kSignIn =
    R"({"refresh_token":"r","access_token":"a","expires_at":"2030-01-01T00:00:00.5Z",)"
    R"("account":{"id":"acc","email":"Ana@Example.com","extra":1},"device":{"id":"d","name":"n"}})";

TEST(SignInBody, ReadsEveryPart) {
  auto got = parse_sign_in_body(kSignIn);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->account.id, "acc");
  EXPECT_EQ(got->account.email, "Ana@Example.com");
  EXPECT_EQ(got->device.id, "d");
  EXPECT_EQ(got->device.name, "n");
  EXPECT_EQ(got->expires_at, at("2030-01-01T00:00:00.5Z"));
}

// Nested records follow the same rules as the top level: a field missing inside `device` is named
// by its inner name, and a duplicate `id` inside `device` is refused as well.
TEST(SignInBody, Refusals) {
  // The table holds `const char*` bodies, so this string must outlive the array; building it here
  // keeps its `c_str()` valid through the loop.
  const std::string trailing = std::string(kSignIn) + " x";
  const Refusal cases[] = {
      {"device without name",
       R"({"refresh_token":"r","access_token":"a","expires_at":"2030-01-01T00:00:00Z","account":{"id":"acc","email":"e"},"device":{"id":"d"}})",
       "missing field `name`"},
      {"no device",
       R"({"refresh_token":"r","access_token":"a","expires_at":"2030-01-01T00:00:00Z","account":{"id":"acc","email":"e"}})",
       "missing field `device`"},
      {"null account",
       R"({"refresh_token":"r","access_token":"a","expires_at":"2030-01-01T00:00:00Z","account":null,"device":{"id":"d","name":"n"}})",
       "invalid type: null"},
      {"account twice",
       R"({"refresh_token":"r","access_token":"a","expires_at":"2030-01-01T00:00:00Z","account":{"id":"x","email":"e"},"account":{"id":"acc","email":"e"},"device":{"id":"d","name":"n"}})",
       "duplicate field `account`"},
      {"device id twice",
       R"({"refresh_token":"r","access_token":"a","expires_at":"2030-01-01T00:00:00Z","account":{"id":"acc","email":"e"},"device":{"id":"d","id":"e","name":"n"}})",
       "duplicate field `id`"},
      {"email a number",
       R"({"refresh_token":"r","access_token":"a","expires_at":"2030-01-01T00:00:00Z","account":{"id":"acc","email":1},"device":{"id":"d","name":"n"}})",
       "invalid type"},
      {"trailing text", trailing.c_str(), "trailing"},
  };
  for (const auto& c : cases) {
    auto got = parse_sign_in_body(c.body);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().text, HasSubstr(c.error_part)) << c.name;
  }
}

// `interval_seconds` is optional and reads as 0 when absent; when present it must be a
// non-negative whole number, so -5, 2.5, the text "5" and null are all refused.
TEST(DeviceStart, IntervalDefaultsAndRefusals) {
  auto plain = parse_device_start(R"({"device_code":"dc","user_code":"UC-1"})");
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->interval_seconds, 0u);
  auto with = parse_device_start(R"({"device_code":"dc","user_code":"u","interval_seconds":5})");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->interval_seconds, 5u);

  const Refusal cases[] = {
      {"negative interval", R"({"device_code":"dc","user_code":"u","interval_seconds":-5})",
       "invalid"},
      {"fraction", R"({"device_code":"dc","user_code":"u","interval_seconds":2.5})", "invalid"},
      {"text", R"({"device_code":"dc","user_code":"u","interval_seconds":"5"})", "invalid type"},
      {"null", R"({"device_code":"dc","user_code":"u","interval_seconds":null})", "invalid type"},
      {"code twice", R"({"device_code":"dc","device_code":"x","user_code":"u"})",
       "duplicate field `device_code`"},
      {"user code missing", R"({"device_code":"dc"})", "missing field `user_code`"},
      {"trailing", R"({"device_code":"dc","user_code":"u"}])", "trailing"},
  };
  for (const auto& c : cases) {
    auto got = parse_device_start(c.body);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().text, HasSubstr(c.error_part)) << c.name;
  }
}

// ---- the stored sign-in ----------------------------------------------------------------------

Credentials sample() {
  // Every field holds a distinct value, so a field dropped or swapped by the writer shows up in
  // both the golden and round-trip tests.
  Credentials c;
  c.refresh_token = "r1";
  c.access_token = "a1";
  c.access_expires_at = at("2030-01-02T03:04:05Z");
  c.account_id = "acc";
  c.email = "ana@example.com";
  c.device_id = "dev";
  c.device_name = "desk (Linux)";
  return c;
}

TEST(Credentials, StoredFormIsCompactInDeclaredOrder) {
  // An empty string from `compare_golden` means the written form matched the stored file exactly,
  // byte for byte, including key order.
  EXPECT_EQ(testing::compare_golden("account/credentials.json", stored_form(sample())), "");
}

// The expiry is always written in UTC with a Z suffix, so a +02:00 input comes out two hours
// earlier. The cases show ".120" kept with its trailing zero while ".000001" and nine-digit
// fractions keep all their digits, and whole seconds get no fraction.
TEST(Credentials, ExpiryWritesTheShortestExactFraction) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2030-01-02T03:04:05Z", "2030-01-02T03:04:05Z"},
      {"2030-01-02T05:04:05+02:00", "2030-01-02T03:04:05Z"},
      {"2030-01-02T03:04:05.120Z", "2030-01-02T03:04:05.120Z"},
      {"2030-01-02T03:04:05.000001Z", "2030-01-02T03:04:05.000001Z"},
      {"2030-01-02T03:04:05.123456789Z", "2030-01-02T03:04:05.123456789Z"},
  };
  for (const auto& c : cases) {
    Credentials cred = sample();
    cred.access_expires_at = at(c.in);
    // The stored form names the expiry `accessExpiresAt`, in camel case, unlike the snake-case
    // wire key `expires_at`.
    EXPECT_THAT(stored_form(cred), HasSubstr(std::string(R"("accessExpiresAt":")") + c.out + "\""))
        << c.in;
  }
}

TEST(Credentials, RoundTripsAndIgnoresExtraKeys) {
  auto back = parse_credentials(stored_form(sample()));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, sample());
  std::string with_extra = stored_form(sample());
  // Inserting at index 1 puts the extra key just after the opening brace; the comma after it stays
  // valid because the stored form has more keys after it.
  with_extra.insert(1, R"("legacy":{"x":[1]},)");
  auto extra = parse_credentials(with_extra);
  ASSERT_TRUE(extra) << extra.error().text;
  EXPECT_EQ(*extra, sample());
}

TEST(Credentials, Refusals) {
  // A comma after the complete object must be refused as trailing input, not ignored.
  const std::string trailing = stored_form(sample()) + ",";
  const Refusal cases[] = {
      {"not JSON", "credentials", "expected"},
      {"device name missing",
       R"({"refreshToken":"r","accessToken":"a","accessExpiresAt":"2030-01-01T00:00:00Z","accountId":"x","email":"e","deviceId":"d"})",
       "missing field `deviceName`"},
      {"null email",
       R"({"refreshToken":"r","accessToken":"a","accessExpiresAt":"2030-01-01T00:00:00Z","accountId":"x","email":null,"deviceId":"d","deviceName":"n"})",
       "invalid type: null"},
      {"expiry a number",
       R"({"refreshToken":"r","accessToken":"a","accessExpiresAt":0,"accountId":"x","email":"e","deviceId":"d","deviceName":"n"})",
       "an RFC 3339 formatted date and time string"},
      {"account twice",
       R"({"refreshToken":"r","accessToken":"a","accessExpiresAt":"2030-01-01T00:00:00Z","accountId":"x","accountId":"y","email":"e","deviceId":"d","deviceName":"n"})",
       "duplicate field `accountId`"},
      {"trailing", trailing.c_str(), "trailing"},
  };
  // The "not JSON" case only checks for "expected", the part of the message the parser gives when
  // the input does not begin a JSON value.
  for (const auto& c : cases) {
    auto got = parse_credentials(c.body);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().text, HasSubstr(c.error_part)) << c.name;
  }
}

}  // namespace
}  // namespace zovodevado::account
