/*
 * Tests how account failures become public errors. It covers parsing a Retry-After value, and
 * mapping a status, an error word and a retry delay to a code and message. It also covers reading
 * those inputs from a real reply. error_from_response is driven through a real AccountClient and
 * the fake service, so header lookup, body parsing and the body size limit work as they do in use.
 */
#include "core/account/account_errors.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/core/account/account_test_util.h"

namespace zovodevado::account {
namespace {

// Only an optional single plus followed by ASCII digits is accepted, leading zeros included, up to
// the largest 64-bit value; one past that overflows to none. Whitespace, a minus sign, a doubled
// plus, fractions, HTTP dates, non-ASCII bytes and an embedded NUL all give none.
TEST(RetryAfter, OnlyPlainSeconds) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {"90", 90},
      {"0", 0},
      {"+120", 120},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"-5", std::nullopt},
      {"2.5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\t", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"\xd9\xa5", std::nullopt},
      {std::string("5\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_retry_after(c.value), c.seconds) << "[" << c.value << "]";
  }
}

struct MapCase {
  std::uint16_t status;
  const char* word;
  std::optional<std::uint64_t> retry;
  const char* code;
  const char* message;  // checked when not null
};

// Rows are tried in order. First comes the word invalid_code, then status 410 or the word expired,
// then status 429 or the word rate_limited, then the word invalid_email. After that comes status
// 401 or the words invalid_grant and unauthorized, then the statuses 500 and 503, and anything
// else is account_error. So 410 with rate_limited is expired, and 503 with invalid_grant is
// signed_out. Words match exactly, so a change of case or a trailing space falls through to
// account_error.
TEST(MapAccountError, RowsInOrder) {
  // The delay is shown in minutes rounded up: 90 s gives 2, 60 gives 1, 61 gives 2, 1 gives 1 and
  // 0 gives 0. With no delay, 15 is used. The largest 64-bit value still gives its exact
  // rounded-up quotient, so the rounding does not overflow.
  const MapCase cases[] = {
      {400,
       "invalid_code",
       {},
       "invalid_code",
       "That code is not right. Check the email and try again."},
      {410, "invalid_code", {}, "invalid_code", nullptr},
      {429, "invalid_code", {}, "invalid_code", nullptr},
      {410, "", {}, "expired", "That code has expired. Ask for a new one."},
      {400, "expired", {}, "expired", nullptr},
      {410, "rate_limited", {}, "expired", nullptr},
      {429, "", 90, "rate_limited", "Too many attempts. Try again in about 2 minutes."},
      {429, "", 60, "rate_limited", "Too many attempts. Try again in about 1 minutes."},
      {429, "", 0, "rate_limited", "Too many attempts. Try again in about 0 minutes."},
      {429, "", 1, "rate_limited", "Too many attempts. Try again in about 1 minutes."},
      {429, "", 61, "rate_limited", "Too many attempts. Try again in about 2 minutes."},
      {429, "", 120, "rate_limited", "Too many attempts. Try again in about 2 minutes."},
      {429, "", {}, "rate_limited", "Too many attempts. Try again in about 15 minutes."},
      {429, "", std::numeric_limits<std::uint64_t>::max(), "rate_limited",
       "Too many attempts. Try again in about 307445734561825861 minutes."},
      {403, "rate_limited", {}, "rate_limited", nullptr},
      {500, "rate_limited", {}, "rate_limited", nullptr},
      {429, "invalid_email", {}, "rate_limited", nullptr},
      {401, "invalid_email", {}, "invalid_email", "Enter a valid email address."},
      {401, "", {}, "signed_out", "Sign in to continue."},
      {400, "invalid_grant", {}, "signed_out", nullptr},
      {400, "unauthorized", {}, "signed_out", nullptr},
      {503, "invalid_grant", {}, "signed_out", nullptr},
      {503,
       "",
       {},
       "service_unavailable",
       "The Tovira account service is unavailable right now. Try again shortly."},
      {500, "something", {}, "service_unavailable", nullptr},
      {404, "", {}, "account_error", "Sign-in did not complete. Try again."},
      {403, "nope", {}, "account_error", nullptr},
      {409, "", {}, "account_error", nullptr},
      {400, "Invalid_Code", {}, "account_error", nullptr},
      {400, "invalid_code ", {}, "account_error", nullptr},
  };
  for (const auto& c : cases) {
    const PublicError e = map_account_error(c.status, c.word, c.retry);
    EXPECT_EQ(e.code(), c.code) << c.status << " " << c.word;
    if (c.message) {
      EXPECT_EQ(e.message(), c.message) << c.status << " " << c.word;
    }
  }
}

// error_from_response reads the real reply: header names in any case, the body as an error
// record, anything unreadable as an empty word.
class ErrorFromResponse : public test::AccountFixture {
 protected:
  // Queues the reply, sends one request through a fresh client and maps what comes back. The
  // fallback error only appears if the task yields no result.
  PublicError mapped(testing::AccountReply reply) {
    fake_.enqueue("POST", "/v1/x", std::move(reply));
    AccountClient client = make_client();
    auto result = test::run_on(runtime_, read_failure(client));
    return result.value_or(PublicError("test", "no result"));
  }

  static platform::Task<PublicError> read_failure(AccountClient client) {
    auto sent = co_await client.send_json("/v1/x", "{}");
    if (!sent) co_return PublicError("test", "send failed");
    PublicError e = co_await error_from_response(std::move(*sent));
    co_return e;
  }
};

TEST_F(ErrorFromResponse, ReadsHeaderAndBody) {
  struct Case {
    int status;
    testing::FakeHeaders headers;
    std::string body;
    const char* code;
    const char* message;
  };
  // Header names match in any case, and the first Retry-After wins, so 30 seconds gives 1 minute
  // over the later 600. A date value is ignored, which gives the 15-minute default. A non-JSON
  // body, or an error field that is not a string, reads as an empty word.
  const Case cases[] = {
      {400, {}, R"({"error":"invalid_code"})", "invalid_code", nullptr},
      {429,
       {{"RETRY-AFTER", "30"}},
       "",
       "rate_limited",
       "Too many attempts. Try again in about 1 minutes."},
      {429,
       {{"retry-after", "30"}, {"Retry-After", "600"}},
       "",
       "rate_limited",
       "Too many attempts. Try again in about 1 minutes."},
      {429,
       {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       "",
       "rate_limited",
       "Too many attempts. Try again in about 15 minutes."},
      {503, {}, "<html>down</html>", "service_unavailable", nullptr},
      {400, {}, R"({"error":7})", "account_error", nullptr},
      {401, {}, R"({"error":"invalid_email"})", "invalid_email", nullptr},
  };
  for (const auto& c : cases) {
    testing::AccountReply reply;
    reply.status = c.status;
    reply.headers = c.headers;
    reply.body = c.body;
    const PublicError e = mapped(reply);
    EXPECT_EQ(e.code(), c.code) << c.status << " " << c.body;
    if (c.message) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(ErrorFromResponse, OversizedBodyCountsAsUnreadable) {
  // Padding to kMaxReplyBody pushes the body past the read limit, so the invalid_code word is
  // never read, and 404 with no word maps to account_error.
  std::string huge = R"({"error":"invalid_code","pad":")" + std::string(kMaxReplyBody, 'x') + "\"}";
  const PublicError e = mapped(testing::json_reply(404, huge));
  EXPECT_EQ(e.code(), "account_error");
}

}  // namespace
}  // namespace zovodevado::account
