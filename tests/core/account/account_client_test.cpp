/*
 * Tests how the account client chooses, trims and validates its service address, names its
 * credential store, builds relay addresses and sends JSON requests. Pure functions are checked
 * with case tables. The ClientTest cases build clients through AccountFixture against a fake
 * account service that queues replies and records requests. Cases that change TOVIRA_API_BASE run
 * in a child process, so the variable cannot leak into other tests. The post helper drives
 * send_json on the fixture's runtime and returns the status with up to 1024 bytes of body.
 */
#include "core/account/account_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/account/account_errors.h"
#include "tests/core/account/account_test_util.h"

namespace zovodevado::account {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(BaseUrl, ChoiceAndTrailingSlashes) {
  struct Case {
    std::optional<std::string> override_url;
    const char* env;
    std::string expected;
  };
  const std::string production(kProductionBaseUrl);
  const Case cases[] = {
      {std::nullopt, nullptr, production},
      {std::nullopt, "   \t ", production},
      {std::nullopt, "", production},
      {std::nullopt, "\xff\xfe", production},
      {std::nullopt, "http://localhost:8787/", "http://localhost:8787"},
      {std::nullopt, " https://h ", " https://h "},
      {std::string("https://o//"), "http://localhost:1", "https://o"},
      {std::string(""), "http://localhost:1", ""},
      {production + "///", nullptr, production},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_base_url(c.override_url, c.env), c.expected)
        << (c.override_url ? *c.override_url : "(none)") << " / " << (c.env ? c.env : "(unset)");
  }
}

TEST(BaseUrl, Validation) {
  struct Case {
    const char* url;
    const char* message;  // null: accepted
  };
  const char* kInvalid = "The account service address is not valid.";
  const char* kHttps = "The account service must use HTTPS.";
  const Case cases[] = {
      {"https://api.example.com", nullptr},
      {"https://192.168.1.5:9000/base", nullptr},
      {"HTTPS://Api.Example.com", nullptr},
      {"http://127.0.0.1", nullptr},
      {"http://127.0.0.1:8080", nullptr},
      {"http://localhost:8787", nullptr},
      {"http://LOCALHOST:8787", nullptr},
      {"http://[::1]", nullptr},
      {"http://[::1]:4000", nullptr},
      {"http://[0:0:0:0:0:0:0:1]:4000", nullptr},
      {"http://192.168.1.5", kHttps},
      {"http://127.0.0.2", kHttps},
      {"http://localhost.example.com", kHttps},
      {"http://127.0.0.1.nip.io", kHttps},
      {"http://127.0.0.1.nip.io:80/x", kHttps},
      {"http://localhost@evil.example.com", kHttps},
      {"http://evil.example.com@localhost:3000", nullptr},
      {"http://localhost:80:80", kInvalid},
      {"http://localhost:/", nullptr},
      {"https://h:x", kInvalid},
      {"http://[::2]", kHttps},
      {"ftp://127.0.0.1", kHttps},
      {"ws://127.0.0.1", kHttps},
      {"file:///etc/passwd", kHttps},
      {"not a url", kInvalid},
      {"", kInvalid},
      {"//api.example.com", kInvalid},
      {"https:", kInvalid},
      {"http:///path", kInvalid},
  };
  for (const auto& c : cases) {
    const Status st = validate_base_url(c.url);
    if (c.message == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.url << ": " << st.error();
    } else {
      ASSERT_FALSE(st.has_value()) << c.url;
      EXPECT_EQ(st.error().code(), "config") << c.url;
      EXPECT_EQ(st.error().message(), c.message) << c.url;
    }
  }
}

// Only the production and staging addresses map to their own names. Every other address, local
// ones included, gets the .test suffix.
TEST(ServiceName, ProductionStagingAndEverythingElse) {
  const std::string name(kProductionServiceName);
  EXPECT_EQ(service_name_for(kProductionBaseUrl), name);
  EXPECT_EQ(service_name_for(kStagingBaseUrl), name + ".staging");
  EXPECT_EQ(service_name_for("http://localhost:8787"), name + ".test");
  // Compared as text: another spelling of the production host is a test address, so it never
  // reads or overwrites the production sign-in.
  EXPECT_EQ(service_name_for(std::string(kProductionBaseUrl) + "/"), name + ".test");
  EXPECT_EQ(service_name_for("HTTPS://API.TOVIRA.APP"), name + ".test");
}

TEST(RelayAddresses, Forms) {
  // Letters, digits and the characters - . _ ~ pass through. Every other byte, including each byte
  // of a multibyte character and the percent sign itself, becomes %XX in upper-case hex.
  EXPECT_EQ(encode_path_segment("a/b c~._-Z9"), "a%2Fb%20c~._-Z9");
  EXPECT_EQ(encode_path_segment("\xc3\xa9%"), "%C3%A9%25");
  EXPECT_EQ(relay_base_url(43117), "http://127.0.0.1:43117/v1");
  // Port 0 is formatted as given, so no range check happens here.
  EXPECT_EQ(relay_base_url(0), "http://127.0.0.1:0/v1");
  EXPECT_EQ(client_header_value(), "zovodevado-linux/0.3.12");
}

class ClientTest : public test::AccountFixture {};

TEST_F(ClientTest, RelayUrlFollowsTheScheme) {
  // The relay address turns http into ws and https into wss, and percent-encodes the device id, so
  // the space in d 1 becomes %20.
  EXPECT_EQ(make_client("http://127.0.0.1:8080").relay_url("d 1"),
            "ws://127.0.0.1:8080/v1/relay/phone?device=d%201");
  EXPECT_EQ(make_client("https://h").relay_url("abc"), "wss://h/v1/relay/phone?device=abc");
}

TEST_F(ClientTest, CreateRefusesBadAddressesAndNamesTheStore) {
  AccountClientOptions options;
  options.data_dir = dir_.path();
  // create applies the same validation and messages as validate_base_url, so both bad addresses
  // fail before any client exists.
  auto bad = AccountClient::create(runtime_, store_, std::string("http://10.0.0.1"), options);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "The account service must use HTTPS.");
  auto empty = AccountClient::create(runtime_, store_, std::string(""), options);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "The account service address is not valid.");

  // Trailing slashes are stripped before the store name is chosen, so this address still gets the
  // production name rather than .test.
  AccountClient prod = make_client(std::string(kProductionBaseUrl) + "///");
  EXPECT_EQ(prod.base_url(), kProductionBaseUrl);
  EXPECT_EQ(prod.service_name(), kProductionServiceName);
}

TEST_F(ClientTest, EnvironmentChoosesTheAddress) {
  const auto store = store_;
  platform::Runtime& rt = runtime_;
  const auto dir = dir_.path();
  // Each failing step returns its own code, so the child's exit status names the step that failed.
  const int status = testing::run_in_child([&]() -> int {
    AccountClientOptions options;
    options.data_dir = dir;
    ::setenv("TOVIRA_API_BASE", "http://localhost:8787/", 1);
    auto local = AccountClient::create(rt, store, std::nullopt, options);
    if (!local || local->base_url() != "http://localhost:8787") return 1;
    if (local->service_name() != std::string(kProductionServiceName) + ".test") return 2;
    ::setenv("TOVIRA_API_BASE", "  ", 1);
    auto blank = AccountClient::create(rt, store, std::nullopt, options);
    if (!blank || blank->base_url() != kProductionBaseUrl) return 3;
    ::setenv("TOVIRA_API_BASE", "http://192.168.1.5", 1);
    auto lan = AccountClient::create(rt, store, std::nullopt, options);
    if (lan || lan.error().message() != "The account service must use HTTPS.") return 4;
    // An override wins over the variable.
    auto overridden = AccountClient::create(rt, store, std::string("https://o/"), options);
    if (!overridden || overridden->base_url() != "https://o") return 5;
    ::unsetenv("TOVIRA_API_BASE");
    auto unset = AccountClient::create(rt, store, std::nullopt, options);
    if (!unset || unset->service_name() != kProductionServiceName) return 6;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Takes the client by value, so the suspended coroutine owns its copy. A send failure is passed
// up, any reply status counts as success, and a failed read shows as (unread).
platform::Task<Result<std::pair<int, std::string>>> post(AccountClient client, std::string path,
                                                         std::string body,
                                                         std::optional<std::string> bearer) {
  auto sent = co_await client.send_json(std::move(path), std::move(body), std::move(bearer));
  if (!sent) co_return unexpected(std::move(sent).error());
  auto text = co_await sent->read_all(1024);
  co_return std::pair<int, std::string>{sent->status(), text ? *text : "(unread)"};
}

TEST_F(ClientTest, SendJsonHeadersBodyAndAnyStatus) {
  fake_.enqueue("POST", "/v1/auth/token", testing::json_reply(500, R"({"error":"boom"})"));
  // The base's trailing slash is stripped, so the request target comes out as /v1/auth/token with
  // no doubled slash.
  AccountClient client = make_client(fake_.base_url() + "/");
  auto got = test::run_on(runtime_,
                          post(client, "/v1/auth/token", R"({"refresh_token":"r"})", std::nullopt));
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error().debug() : "");
  // A 500 is a reply like any other here; its judgement belongs to the caller.
  EXPECT_EQ((*got)->first, 500);
  auto reqs = fake_.requests_to("POST", "/v1/auth/token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/auth/token");
  EXPECT_EQ(reqs[0].body, R"({"refresh_token":"r"})");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("X-Tovira-Client"), "zovodevado-linux/0.3.12");
  EXPECT_EQ(reqs[0].header("User-Agent"), "zovodevado-linux/0.3.12");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // With no bearer, no Authorization header is sent at all; with one, it goes out as Bearer
  // followed by the token.
  EXPECT_FALSE(reqs[0].has_header("Authorization"));

  fake_.enqueue("POST", "/v1/auth/logout", testing::json_reply(204, ""));
  auto with_bearer = test::run_on(runtime_, post(client, "/v1/auth/logout", "{}", "tok"));
  ASSERT_TRUE(with_bearer && *with_bearer);
  EXPECT_EQ(fake_.requests_to("POST", "/v1/auth/logout").at(0).header("Authorization"),
            "Bearer tok");
}

TEST_F(ClientTest, UnreachableServiceIsNetwork) {
  std::string closed_url;
  {
    // The fake service is destroyed at the end of this block, so its address points at a closed
    // port and connecting fails with the network error.
    testing::FakeAccountService gone;
    closed_url = gone.base_url();
  }
  AccountClient client = make_client(closed_url);
  auto got = test::run_on(runtime_, post(client, "/v1/auth/token", "{}", std::nullopt));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), network_error());

  testing::AccountReply hang;
  // hang_up makes the fake drop the connection without replying, and that also maps to the code
  // network.
  hang.hang_up = true;
  fake_.enqueue("POST", "/v1/auth/token", hang);
  auto hung = test::run_on(runtime_, post(make_client(), "/v1/auth/token", "{}", std::nullopt));
  ASSERT_TRUE(hung);
  ASSERT_FALSE(*hung);
  EXPECT_EQ(hung->error().code(), "network");
}

TEST_F(ClientTest, RedirectsAreNotFollowed) {
  fake_.enqueue("POST", "/v1/auth/token",
                testing::json_reply(307, "", {{"Location", fake_.base_url() + "/elsewhere"}}));
  auto got = test::run_on(runtime_, post(make_client(), "/v1/auth/token", "{}", "tok"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->first, 307);
  // The 307 comes back as the result, and the fake saw only this one request, so the Location
  // header was never followed.
  EXPECT_EQ(fake_.count("POST", "/elsewhere"), 0u);
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// Copies of a client share one session generation, language, pending device sign-in, resend
// limiter and refresh lock, so a change made through b is seen through a. A client made separately
// starts with its own fresh values.
TEST_F(ClientTest, CopiesShareTheirCells) {
  AccountClient a = make_client();
  AccountClient b = a;
  EXPECT_EQ(a.session_generation(), 0u);
  EXPECT_EQ(a.ui_language(), UiLanguage::English);
  EXPECT_FALSE(a.pending_device_sign_in());
  b.raise_session_generation();
  b.set_ui_language(UiLanguage::Spanish);
  b.set_pending_device_sign_in(PendingDeviceSignIn{"code", 1});
  EXPECT_EQ(a.session_generation(), 1u);
  EXPECT_EQ(a.ui_language(), UiLanguage::Spanish);
  EXPECT_EQ(a.pending_device_sign_in(), (PendingDeviceSignIn{"code", 1}));
  EXPECT_EQ(a.resend_limiter(), b.resend_limiter());
  EXPECT_EQ(&a.refresh_lock(), &b.refresh_lock());
  // held keeps the lock until the end of the test, which is why a reports it as locked.
  auto held = b.refresh_lock().try_lock();
  EXPECT_TRUE(a.refresh_lock().is_locked());
  // A second client is a separate world.
  AccountClient other = make_client();
  EXPECT_EQ(other.session_generation(), 0u);
  EXPECT_FALSE(other.refresh_lock().is_locked());
}

}  // namespace
}  // namespace zovodevado::account
