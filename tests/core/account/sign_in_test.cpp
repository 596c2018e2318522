/*
 * Tests email sign-in and the helpers around it: address keys, resend throttling, code digits,
 * device names, device key text, start_email_sign_in, verify_email_code, key registration, device
 * approval, fetch_me and sign_out. Pure helpers are called directly. The flow tests use the fake
 * account service through the fixture, queuing replies per endpoint and gating them to put a
 * sign-out or a second start in the middle of a request. They check what is sent, which error code
 * returns, and that credentials and the device key are kept only when a flow ends well.
 */
#include "core/account/sign_in.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/account/account_errors.h"
#include "core/account/device_key.h"
#include "core/account/profile.h"
#include "core/account/sign_out.h"
#include "tests/core/account/account_test_util.h"

namespace zovodevado::account {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStart = "/v1/auth/email/start";
constexpr std::string_view kVerify = "/v1/auth/email/verify";
constexpr std::string_view kToken = "/v1/auth/token";

// The fake drops the connection without a reply, which the client sees as a network failure.
testing::AccountReply hang_up() {
  testing::AccountReply r;
  r.hang_up = true;
  return r;
}
// A 204 with no body, the expected answer to a key registration.
testing::AccountReply no_content() {
  testing::AccountReply r;
  r.status = 204;
  return r;
}

// Surrounding whitespace, tabs included, is trimmed and only ASCII letters are lowered, so
// differently cased non-ASCII letters give different keys.
TEST(ResendKey, TrimsAndLowersOnlyAscii) {
  EXPECT_EQ(resend_key("  Ana@Example.COM\t"), resend_key("ana@example.com"));
  EXPECT_NE(resend_key("\xc3\x89@x"), resend_key("\xc3\xa9@x"));  // É and é stay apart
  // Every key is 64 characters long, whatever the input.
  EXPECT_EQ(resend_key("a@b").size(), 64u);
  // Empty input still yields a full-length key, pinned to this exact text so a change in how keys
  // are made shows up.
  EXPECT_EQ(resend_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Only ASCII 0-9 survive and length is not checked here; verify_email_code rejects lengths other
// than six.
TEST(CodeDigits, KeepsOnlyAsciiDigits) {
  struct Case {
    std::string typed, kept;
  } cases[] = {{"123 456", "123456"},
               {"123-456", "123456"},
               {"12a34b56c", "123456"},
               {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", ""},  // Arabic-Indic
               {"1234567", "1234567"}};
  for (const auto& c : cases)
    EXPECT_EQ(code_digits(c.typed), c.kept) << c.typed;
}

// Worked through: "a@x" is recorded at t as sequence 1. At t+29.5 s, " A@X " maps to the same key
// and the remaining 0.5 s rounds up to 1. At t it waits the full 30. "b@x" takes sequence 2 at t+1
// s and "a@x" takes 3 at t+30 s, so refused checks take no number.
TEST(ResendLimiterCheck, WaitsThirtySecondsPerAddress) {
  ResendLimiter limiter;
  const auto t = std::chrono::steady_clock::time_point{} + 1000s;
  auto first = check_resend(limiter, "a@x", t);
  ASSERT_TRUE(std::holds_alternative<ResendRecorded>(first));
  EXPECT_EQ(std::get<ResendRecorded>(first).sequence, 1u);
  auto soon = check_resend(limiter, " A@X ", t + 29500ms);
  ASSERT_TRUE(std::holds_alternative<ResendWait>(soon));
  EXPECT_EQ(std::get<ResendWait>(soon).seconds, 1u);
  auto at_once = check_resend(limiter, "a@x", t);
  ASSERT_TRUE(std::holds_alternative<ResendWait>(at_once));
  EXPECT_EQ(std::get<ResendWait>(at_once).seconds, 30u);
  EXPECT_TRUE(std::holds_alternative<ResendRecorded>(check_resend(limiter, "b@x", t + 1s)));
  auto later = check_resend(limiter, "a@x", t + 30s);
  ASSERT_TRUE(std::holds_alternative<ResendRecorded>(later));
  EXPECT_EQ(std::get<ResendRecorded>(later).sequence, 3u);
  // The old "b@x" entry is swept at the next recording once it is 30 s old.
  (void)check_resend(limiter, "c@x", t + 61s);
  EXPECT_EQ(limiter.entries.count(resend_key("b@x")), 0u);
}

// The host name wins, then the trimmed computer name, then the file contents without the newline,
// and "Linux computer" if none is set. A blank host is not passed over for the next source. The
// whole text is cut to 100 characters, so a 120-character name loses its suffix.
TEST(DeviceName, Sources) {
  using O = std::optional<std::string>;
  const std::string long_name(120, 'h');
  struct Case {
    O host, computer, file;
    std::string want;
  } cases[] = {
      {"desk", "other", "file", "desk (Linux)"},
      {std::nullopt, " box ", "file", "box (Linux)"},
      {std::nullopt, std::nullopt, "myhost\n", "myhost (Linux)"},
      {std::nullopt, std::nullopt, std::nullopt, "Linux computer"},
      {"  ", "other", "file", "Linux computer"},
      {long_name, std::nullopt, std::nullopt, std::string(100, 'h')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_display_name_from(c.host, c.computer, c.file), c.want) << c.want;
  }
}

TEST(DeviceName, ReadsHostnameVariable) {
  // The variable is set in a child process so the test process's environment stays unchanged; the
  // child exits 0 when the trimmed value appears in the name.
  EXPECT_EQ(testing::run_in_child([] {
              setenv("HOSTNAME", " studio ", 1);
              return device_display_name() == "studio (Linux)" ? 0 : 1;
            }),
            0);
}

TEST(DevicePublicKey, MatchesRfc7748Vectors) {
  struct Case {
    const char* private_b64;
    const char* public_b64;
  } cases[] = {{"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",
                "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="},
               {"XasIfmJKikt54X+Lg4AO5m87sSkmGLb9HC+LJ/+I4Os=",
                "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08="}};
  for (const auto& c : cases) {
    // Each private text must decode, and its public text must equal the paired one.
    auto key = decode_device_key(c.private_b64);
    ASSERT_TRUE(key);
    const DeviceKey before = *key;
    EXPECT_EQ(device_public_key_text(*key), c.public_b64);
    EXPECT_EQ(*key, before);  // clamping works on a copy
  }
}

// verify always passes "desk" as the device name, so the name sent can be told apart from the one
// in the reply.
class SignIn : public test::AccountFixture {
 protected:
  void SetUp() override { client_ = std::make_unique<AccountClient>(make_client()); }
  AccountClient& client() { return *client_; }

  Status start(std::string email) {
    auto got = test::run_on(runtime_, start_email_sign_in(client(), std::move(email)));
    if (!got) return unexpected(PublicError("test", "timed out"));
    return std::move(*got);
  }
  Result<AccountInfo> verify(std::string email, std::string code) {
    auto got = test::run_on(runtime_,
                            verify_email_code(client(), std::move(email), std::move(code), "desk"));
    if (!got) return unexpected(PublicError("test", "timed out"));
    return std::move(*got);
  }
  // The device id "dev/9 x" holds a slash and a space, so its registration path is encoded as
  // /v1/devices/dev%2F9%20x.
  std::string sign_in_reply() {
    return R"({"refresh_token":"r1","access_token":"a1","expires_at":")" +
           platform::format_rfc3339_z(clock_->utc_now() + 1h) +
           R"(","account":{"id":"acct-9","email":"Ana@Example.com"},)"
           R"j("device":{"id":"dev/9 x","name":"desk (Linux)"}})j";
  }

  std::unique_ptr<AccountClient> client_;
};

TEST_F(SignIn, StartSendsTrimmedAddressAndThrottles) {
  // A fallback answers any number of starts with 200.
  fake_.set_fallback("POST", std::string(kStart), testing::json_reply(200, "{}"));
  ASSERT_TRUE(start("  Ana@Example.com "));
  // A different case and spacing of the same address hits the same limiter entry and is refused.
  auto again = start("ana@example.COM");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "resend_wait");
  EXPECT_EQ(again.error().message(), "Your code is on its way. Ask for a new one in a moment.");
  ASSERT_TRUE(start("bo@example.com"));
  // The limiter reads the fixture's manual clock, so 30 s later the address may ask again.
  clock_->advance(30s);
  ASSERT_TRUE(start("ana@example.com"));
  const auto sent = fake_.requests_to("POST", kStart);
  // The refused attempt was never sent: three starts reached the service.
  ASSERT_EQ(sent.size(), 3u);
  // The address is sent trimmed but with its case kept.
  EXPECT_EQ(sent[0].body, R"({"email":"Ana@Example.com"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].has_header("Authorization"));
}

TEST_F(SignIn, InvalidAddressesSendNothing) {
  // 254 'a' plus "@" is 255 characters, one over the limit; 253 'b' plus "@" below is exactly 254
  // and passes, as does a bare "@".
  for (const std::string& bad :
       std::vector<std::string>{"", "   ", "no-at-sign", std::string(254, 'a') + "@"}) {
    auto got = start(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "invalid_email");
  }
  fake_.set_fallback("POST", std::string(kStart), testing::json_reply(200, "{}"));
  EXPECT_TRUE(start("@"));
  EXPECT_TRUE(start(std::string(253, 'b') + "@"));
  // Only the two accepted addresses were sent.
  EXPECT_EQ(fake_.count("POST", kStart), 2u);
}

// A refused or failed start records no entry, so the same address may ask again at once; after
// three attempts all three were sent.
TEST_F(SignIn, RefusedOrLostRequestLeavesNoEntry) {
  fake_.enqueue("POST", std::string(kStart),
                testing::json_reply(429, R"({"error":"rate_limited"})", {{"Retry-After", "120"}}));
  fake_.enqueue("POST", std::string(kStart), testing::json_reply(500, "{}"));
  fake_.enqueue("POST", std::string(kStart), testing::json_reply(200, "{}"));
  auto limited = start("a@x");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code(), "rate_limited");
  // Retry-After 120 s reads as about 2 minutes; 61 s in VerifyFailures also gives 2, so seconds
  // round up to whole minutes.
  EXPECT_EQ(limited.error().message(), "Too many attempts. Try again in about 2 minutes.");
  auto down = start("a@x");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code(), "service_unavailable");
  EXPECT_TRUE(start("a@x"));
  EXPECT_EQ(fake_.count("POST", kStart), 3u);
}

TEST_F(SignIn, UnreachableServiceLeavesNoEntry) {
  std::string closed_url;
  {
    testing::FakeAccountService gone;
    closed_url = gone.base_url();
  }
  AccountClient offline = make_client(closed_url);
  for (int i = 0; i < 2; ++i) {
    auto got = test::run_on(runtime_, start_email_sign_in(offline, "a@x"));
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    // A failed connection records nothing either, so the second try is not throttled.
    EXPECT_EQ(got->error().code(), "network");  // never "resend_wait"
  }
}

// While a start for an address is still under way, a second one is refused. Once the first fails,
// the address is free again.
TEST_F(SignIn, RequestUnderWayRefusesSecondUntilItFails) {
  testing::AccountReply held = testing::json_reply(500, "{}");
  held.gate = "first";
  fake_.enqueue("POST", std::string(kStart), held);
  fake_.set_fallback("POST", std::string(kStart), testing::json_reply(200, "{}"));
  auto promise = std::make_shared<std::promise<Status>>();
  auto first = promise->get_future();
  boost::asio::co_spawn(runtime_.make_strand(), start_email_sign_in(client(), "a@x"),
                        [promise](std::exception_ptr, Status s) { promise->set_value(s); });
  // Waits until the first request is held at the fake before starting the second.
  ASSERT_TRUE(fake_.wait_held("first", 1));
  auto second = start("a@x");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "resend_wait");
  fake_.open_gate("first");
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(start("a@x"));
}

TEST_F(SignIn, VerifyEndToEndStoresSignInAndRegistersKey) {
  fake_.enqueue("POST", std::string(kVerify), testing::json_reply(200, sign_in_reply()));
  fake_.enqueue("PATCH", "/v1/devices/dev%2F9%20x", no_content());
  // The address is trimmed and "123-456" is reduced to "123456" before sending, as the request
  // body checked below shows.
  auto info = verify(" ana@example.com ", "123-456");
  ASSERT_TRUE(info) << info.error();
  // The email and device name come from the reply, not from what was typed.
  EXPECT_EQ(*info, (AccountInfo{"Ana@Example.com", "desk (Linux)"}));
  EXPECT_EQ(json::to_compact(*info),
            R"j({"email":"Ana@Example.com","deviceName":"desk (Linux)"})j");
  const auto req = fake_.requests_to("POST", kVerify).at(0);
  EXPECT_EQ(
      req.body,
      R"({"email":"ana@example.com","code":"123456","device_name":"desk","platform":"linux"})");
  auto creds = stored(client());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->account_id, "acct-9");
  // The device id is stored raw; only the request path encodes it.
  EXPECT_EQ(creds->device_id, "dev/9 x");
  EXPECT_EQ(creds->access_token, "a1");
  auto key_text = stored_device_key(client());
  ASSERT_TRUE(key_text);
  auto key = decode_device_key(*key_text);
  ASSERT_TRUE(key);
  const auto patch = fake_.requests_to("PATCH", "/v1/devices/dev%2F9%20x").at(0);
  // Registration uses the access token from the verify reply.
  EXPECT_EQ(patch.header("Authorization"), "Bearer a1");
  EXPECT_EQ(patch.body, R"({"public_key":")" + device_public_key_text(*key) + R"("})");
}

TEST_F(SignIn, VerifyFailures) {
  struct Case {
    int status;
    std::string body;
    testing::FakeHeaders headers;
    std::string code;
    std::string message;
  } cases[] = {
      {400, R"({"error":"invalid_code"})", {}, "invalid_code", ""},
      {410, "{}", {}, "expired", "That code has expired. Ask for a new one."},
      {429,
       "{}",
       {{"Retry-After", "61"}},
       "rate_limited",
       "Too many attempts. Try again in about 2 minutes."},
      {400, R"({"error":"invalid_email"})", {}, "invalid_email", "Enter a valid email address."},
      {200,
       R"({"refresh_token":"r","access_token":"a","expires_at":"2030-01-01T00:00:00Z",)"
       R"("account":{"id":"x","email":"e"}})",
       {},
       "protocol",
       "The account service sent an unexpected reply."},
  };
  // An earlier sign-in must survive every failed verification.
  const Credentials earlier = sign_in(client(), 1h);
  for (const auto& c : cases) {
    // Worked through: 400 takes its code from the body and 410 becomes expired. 429 with
    // Retry-After 61 reads as about 2 minutes. A 200 without a device object is a protocol error.
    fake_.enqueue("POST", std::string(kVerify), testing::json_reply(c.status, c.body, c.headers));
    auto got = verify("a@x", "123456");
    ASSERT_FALSE(got) << c.code;
    EXPECT_EQ(got.error().code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  EXPECT_EQ(stored(client()), earlier);  // nothing of a failed verification is stored
  // Codes with five or seven digits, or with no digits, fail locally, so only the queued cases
  // reached the service.
  for (std::string bad : {"12345", "1234567", "abcdef"}) {
    auto got = verify("a@x", bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "invalid_code");
  }
  EXPECT_EQ(fake_.count("POST", kVerify), std::size(cases));
}

TEST_F(SignIn, RegistrationRefusedSignsOutButNetworkLossDoesNot) {
  fake_.enqueue("POST", std::string(kVerify), testing::json_reply(200, sign_in_reply()));
  // A 409 on registering the key signs out: device_key_lost, with neither credentials nor device
  // key left.
  fake_.enqueue("PATCH", "/v1/devices/dev%2F9%20x", testing::json_reply(409, "{}"));
  auto lost = verify("a@x", "123456");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code(), "device_key_lost");
  EXPECT_FALSE(stored(client()));
  EXPECT_FALSE(stored_device_key(client()));

  fake_.enqueue("POST", std::string(kVerify), testing::json_reply(200, sign_in_reply()));
  // Two hang-ups: the transport may resend once on a reused connection.
  fake_.enqueue("PATCH", "/v1/devices/dev%2F9%20x", hang_up());
  fake_.enqueue("PATCH", "/v1/devices/dev%2F9%20x", hang_up());
  // Losing the connection during registration still completes the sign-in and keeps it stored.
  auto kept = verify("a@x", "123456");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(stored(client()));
}

TEST_F(SignIn, SignOutWhileVerifyingStoresNothing) {
  testing::AccountReply held = testing::json_reply(200, sign_in_reply());
  held.gate = "verify";
  fake_.enqueue("POST", std::string(kVerify), held);
  auto promise = std::make_shared<std::promise<Result<AccountInfo>>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      runtime_.make_strand(), verify_email_code(client(), "a@x", "123456", "d"),
      [promise](std::exception_ptr, Result<AccountInfo> r) { promise->set_value(std::move(r)); });
  // The sign-out runs while the verify reply is held, so the reply arrives after the session has
  // ended.
  ASSERT_TRUE(fake_.wait_held("verify", 1));
  ASSERT_TRUE(*test::run_on(runtime_, sign_out(client())));
  fake_.open_gate("verify");
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  auto got = future.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "signed_out");
  EXPECT_FALSE(stored(client()));
  // Nothing is stored and the key registration is never sent.
  EXPECT_EQ(fake_.count("PATCH", "/v1/devices/dev%2F9%20x"), 0u);
}

TEST_F(SignIn, RegisterAndApprove) {
  // A fallback answers each registration with 200 and a body that is not JSON; the body is not
  // read. Equal bodies show the key made on the first run is reused.
  sign_in(client(), 1h);
  // Nothing stored yet: a key is made, stored and its public half sent; a second run sends the
  // same.
  fake_.set_fallback("PATCH", "/v1/devices/dev-1", testing::json_reply(200, "whatever"));
  ASSERT_TRUE(*test::run_on(runtime_, register_device_key(client())));
  ASSERT_TRUE(*test::run_on(runtime_, register_device_key(client())));
  const auto patches = fake_.requests_to("PATCH", "/v1/devices/dev-1");
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].body, patches[1].body);

  // 401 then a refresh then 200; the resend carries the new token and the same body.
  fake_.enqueue("POST", "/v1/auth/device/approve", testing::json_reply(401, "{}"));
  fake_.enqueue("POST", "/v1/auth/device/approve", no_content());
  fake_.enqueue(
      "POST", std::string(kToken),
      testing::json_reply(
          200, test::token_reply("r2", "a2", platform::format_rfc3339_z(clock_->utc_now() + 1h))));
  const std::string name(150, 'n');
  // The user code is sent untrimmed and the 150-character name is cut to 100. After the 401 and
  // refresh, the resend carries a2 and the same body.
  ASSERT_TRUE(*test::run_on(runtime_, approve_device(client(), " AB-CD ", name)));
  const auto approvals = fake_.requests_to("POST", "/v1/auth/device/approve");
  ASSERT_EQ(approvals.size(), 2u);
  EXPECT_EQ(approvals[1].header("Authorization"), "Bearer a2");
  EXPECT_EQ(approvals[0].body, approvals[1].body);
  EXPECT_EQ(approvals[0].body,
            R"({"user_code":" AB-CD ","device_name":")" + std::string(100, 'n') + R"("})");

  fake_.enqueue("POST", "/v1/auth/device/approve", testing::json_reply(409, "{}"));
  auto conflict = *test::run_on(runtime_, approve_device(client(), "X", "n"));
  ASSERT_FALSE(conflict);
  // A 409 on approval is reported as account_error.
  EXPECT_EQ(conflict.error().code(), "account_error");
}

TEST_F(SignIn, RegisterWhenSignedOutSendsNothing) {
  // Signed out, registration fails with signed_out and sends nothing.
  auto got = *test::run_on(runtime_, register_device_key(client()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "signed_out");
  EXPECT_TRUE(fake_.requests().empty());
}

// Reply values are used only when they are strings; otherwise the stored email and device name
// from sample_credentials fill in, also for a body that is not an object.
TEST_F(SignIn, FetchMeReadsProfileWithStoredFallbacks) {
  sign_in(client(), 1h);
  struct Case {
    std::string body;
    AccountInfo want;
  } cases[] = {
      {R"({"account":{"email":"x@y","id":1},"device":{"name":"pc"},"more":[]})", {"x@y", "pc"}},
      {"{}", {"ana@example.com", "desk (Linux)"}},
      {R"({"account":"text","device":{"name":5}})", {"ana@example.com", "desk (Linux)"}},
      {"[1,2]", {"ana@example.com", "desk (Linux)"}},
  };
  for (const auto& c : cases) {
    fake_.enqueue("GET", "/v1/me", testing::json_reply(200, c.body));
    auto got = *test::run_on(runtime_, fetch_me(client()));
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(*got, c.want) << c.body;
  }
  fake_.enqueue("GET", "/v1/me", testing::json_reply(200, "not json"));
  auto bad = *test::run_on(runtime_, fetch_me(client()));
  ASSERT_FALSE(bad);
  // Text that is not JSON is a protocol error, unlike a JSON body with wrong shapes.
  EXPECT_EQ(bad.error().code(), "protocol");
  fake_.enqueue("GET", "/v1/me", testing::json_reply(503, "{}"));
  auto down = *test::run_on(runtime_, fetch_me(client()));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code(), "service_unavailable");
}

TEST_F(SignIn, FetchMeAfter401RefreshesOnceThenSignsOutOnSecond) {
  sign_in(client(), 1h);
  const auto fresh = [&](std::string_view access) {
    return testing::json_reply(
        200, test::token_reply("r", access, platform::format_rfc3339_z(clock_->utc_now() + 1h)));
  };
  fake_.enqueue("GET", "/v1/me", testing::json_reply(401, "{}"));
  fake_.enqueue("GET", "/v1/me", testing::json_reply(200, "{}"));
  fake_.enqueue("POST", std::string(kToken), fresh("a2"));
  auto ok = *test::run_on(runtime_, fetch_me(client()));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(fake_.count("POST", kToken), 1u);
  EXPECT_EQ(fake_.requests_to("GET", "/v1/me").at(1).header("Authorization"), "Bearer a2");

  // 401, one refresh, then 401 again signs out, with no credentials or device key left.
  fake_.enqueue("GET", "/v1/me", testing::json_reply(401, "{}"));
  fake_.enqueue("GET", "/v1/me", testing::json_reply(401, "{}"));
  fake_.enqueue("POST", std::string(kToken), fresh("a3"));
  auto out = *test::run_on(runtime_, fetch_me(client()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "signed_out");
  EXPECT_FALSE(stored(client()));
  EXPECT_FALSE(stored_device_key(client()));
}

TEST_F(SignIn, SignOutWithServiceDownLeavesNothingBehind) {
  // The access token expired an hour ago, yet logout sends it unrefreshed: no token request is
  // made.
  sign_in(client(), -1h);  // an expired token is sent as it is
  ASSERT_TRUE(client().load_or_create_device_key());
  fake_.enqueue("POST", "/v1/auth/logout", hang_up());
  const auto before = client().session_generation();
  // A hang-up on logout still completes the local sign-out and raises the session generation.
  ASSERT_TRUE(*test::run_on(runtime_, sign_out(client())));
  EXPECT_GT(client().session_generation(), before);
  EXPECT_FALSE(stored(client()));
  EXPECT_FALSE(stored_device_key(client()));
  const auto logout = fake_.requests_to("POST", "/v1/auth/logout").at(0);
  EXPECT_EQ(logout.header("Authorization"), "Bearer access-0");
  EXPECT_EQ(logout.body, "{}");
  EXPECT_EQ(fake_.count("POST", kToken), 0u);
}

TEST_F(SignIn, SignOutWhenSignedOutSendsNothingAndStoreFailureReports) {
  // Signed out already, sign_out succeeds without a request.
  ASSERT_TRUE(*test::run_on(runtime_, sign_out(client())));
  EXPECT_TRUE(fake_.requests().empty());
  sign_in(client(), 1h);
  // A failing store read makes sign_out report credential_store; once reads work again, the
  // credentials are still there.
  store_->fail_get = true;
  auto failed = *test::run_on(runtime_, sign_out(client()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "credential_store");
  store_->fail_get = false;
  EXPECT_TRUE(stored(client()));
}

}  // namespace
}  // namespace zovodevado::account
