/*
 * Tests the account client's authorized calls (get_json, get_data_list, send_authorized) and the
 * row reader collect_id_display_names against the fake account service. Each fixture test queues
 * replies on the fake by method and path, then runs the client call on the runtime through run_on.
 * It then checks the requests the fake recorded and the credentials left in the store. The tests
 * cover the single resend after a 401 with a renewed token, local sign-out on a second 401, a
 * session generation raised during each wait, and unreachable services.
 */
#include "core/account/authorized.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/account/account_client.h"
#include "core/account/account_errors.h"
#include "tests/core/account/account_test_util.h"

namespace zovodevado::account {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Refreshes post here; a reply queued on this path feeds the refresh that a 401 or an expired
// access token starts.
constexpr std::string_view kTokenPath = "/v1/auth/token";
constexpr std::string_view kModels = "/v1/agents/models";

// Rows need an object with a non-empty string id; a display name is used only when it is a string
// with non-blank content, and it is kept untrimmed.
TEST(ModelRows, ReadRules) {
  // Among the entries, a missing id, an empty id, a numeric id and a bare number are dropped. A
  // blank, null or Unicode-space-only display name falls back to the id.
  const auto data = nlohmann::json::parse(R"([
    {"id":"a"},
    {"id":""},
    {"display_name":"x"},
    {"id":"b","display_name":"  "},
    {"id":"c","display_name":"C"},
    7,
    {"id":5},
    {"id":"  ","display_name":null},
    {"id":"d","display_name":"\u00a0\u3000"},
    {"id":"e","display_name":" E ","extra":[1]},
    {"id":"a"}
  ])");
  // Worked through: "b" with "  " becomes {"b","b"} and "d" with no-break and ideographic spaces
  // becomes {"d","d"}. Id "  " is kept because it is not empty, the second "a" is kept as a
  // duplicate, and input order is preserved.
  EXPECT_THAT(collect_id_display_names(data),
              ElementsAre(AccountModel{"a", "a"}, AccountModel{"b", "b"}, AccountModel{"c", "C"},
                          AccountModel{"  ", "  "}, AccountModel{"d", "d"},
                          AccountModel{"e", " E "}, AccountModel{"a", "a"}));
  // An object instead of an array gives no rows rather than an error.
  EXPECT_TRUE(collect_id_display_names(nlohmann::json::object()).empty());
}

// Each test gets a new client on the fake's base URL; the helpers turn a run_on timeout into a
// "test" error so an ASSERT on the result reports it.
class Authorized : public test::AccountFixture {
 protected:
  void SetUp() override { client_ = std::make_unique<AccountClient>(make_client()); }
  AccountClient& client() { return *client_; }

  // The access token expires an hour after the manual clock's now, so no refresh runs before the
  // first request.
  Credentials valid_sign_in() { return sign_in(client(), 1h); }

  Result<JsonReply> get(std::string path) {
    auto got = test::run_on(runtime_, client().get_json(std::move(path)));
    if (!got) return unexpected(PublicError("test", "timed out"));
    return std::move(*got);
  }
  Result<std::vector<AccountModel>> models() {
    auto got = test::run_on(runtime_, client().get_data_list());
    if (!got) return unexpected(PublicError("test", "timed out"));
    return std::move(*got);
  }
  // A token reply whose access token expires an hour ahead, so the renewed token is used without
  // another refresh.
  std::string fresh_reply(std::string_view access) {
    return test::token_reply("refresh-1", access,
                             platform::format_rfc3339_z(clock_->utc_now() + 1h));
  }

  std::unique_ptr<AccountClient> client_;
};

TEST_F(Authorized, GetJsonRequestAndReplies) {
  valid_sign_in();
  fake_.enqueue("GET", "/v1/devices", testing::json_reply(200, R"({"devices":[{"id":"x"}]})"));
  auto ok = get("/v1/devices");
  ASSERT_TRUE(ok) << ok.error();
  // first is the HTTP status, second the parsed body.
  EXPECT_EQ(ok->first, 200);
  EXPECT_EQ(ok->second, nlohmann::json::parse(R"({"devices":[{"id":"x"}]})"));
  // at(0) throws if no request reached the fake, which fails the test instead of reading garbage.
  const auto req = fake_.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/devices");
  EXPECT_TRUE(req.body.empty());
  // access-0 is the access token of sample_credentials.
  EXPECT_EQ(req.header("Authorization"), "Bearer access-0");
  EXPECT_EQ(req.header("User-Agent"), "zovodevado-linux/0.3.12");
  // Accept, X-Tovira-Client and Authorization, in that order.
  std::vector<std::string> ours;
  // Only these three names are collected, in the order the headers were sent; any other header is
  // ignored.
  for (const auto& [k, v] : req.headers) {
    if (k == "Accept" || k == "X-Tovira-Client" || k == "Authorization") ours.push_back(k);
  }
  EXPECT_THAT(ours, ElementsAre("Accept", "X-Tovira-Client", "Authorization"));
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("X-Tovira-Client"), "zovodevado-linux/0.3.12");

  struct Case {
    int status;
    std::string body;
    int expected_status;
    nlohmann::json value;
  };
  // A non-2xx status is a reply, not an error, and a body that does not parse as one whole JSON
  // value becomes null. That covers an empty body, HTML, trailing text and a body one byte over
  // kMaxReplyBody, while a JSON string or error object is returned as parsed.
  const Case cases[] = {
      {204, "", 204, nullptr},
      {503, "<html>down</html>", 503, nullptr},
      {404, R"({"error":"not_found"})", 404, nlohmann::json::parse(R"({"error":"not_found"})")},
      {200, R"("text")", 200, "text"},
      {200, R"({"a":1} trailing)", 200, nullptr},
      {200, std::string(kMaxReplyBody + 1, ' '), 200, nullptr},
  };
  for (const auto& c : cases) {
    // Each queued reply answers exactly one request, so every case queues its own.
    fake_.enqueue("GET", "/v1/sessions", testing::json_reply(c.status, c.body));
    auto got = get("/v1/sessions");
    ASSERT_TRUE(got) << c.status;
    EXPECT_EQ(got->first, c.expected_status);
    EXPECT_EQ(got->second, c.value) << c.status << " " << c.body.substr(0, 40);
  }
  // The path goes after the base as given, query and all.
  fake_.enqueue("GET", "/ostra/tenants", testing::json_reply(200, "[]"));
  ASSERT_TRUE(get("/ostra/tenants?x=1"));
  EXPECT_EQ(fake_.requests().back().target, "/ostra/tenants?x=1");
}

TEST_F(Authorized, OneResendAfter401WithTheRenewedToken) {
  valid_sign_in();
  fake_.enqueue("GET", "/v1/devices", testing::json_reply(401, ""));
  fake_.enqueue("GET", "/v1/devices", testing::json_reply(200, R"({"devices":[]})"));
  fake_.enqueue("POST", std::string(kTokenPath), testing::json_reply(200, fresh_reply("access-1")));
  // Path through the client: the GET gets 401, the token endpoint is posted once, and the GET is
  // resent with access-1, which gets 200.
  auto got = get("/v1/devices");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first, 200);
  EXPECT_EQ(got->second, nlohmann::json::parse(R"({"devices":[]})"));
  const auto sent = fake_.requests_to("GET", "/v1/devices");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-0");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(fake_.count("POST", kTokenPath), 1u);
}

TEST_F(Authorized, Second401SignsOutLocally) {
  valid_sign_in();
  // A device key is created first so that its removal by the local sign-out can be checked.
  ASSERT_TRUE(client().load_or_create_device_key());
  // A fallback answers every GET with 401, including the resend after the refresh.
  fake_.set_fallback("GET", "/v1/devices", testing::json_reply(401, ""));
  fake_.enqueue("POST", std::string(kTokenPath), testing::json_reply(200, fresh_reply("access-1")));
  auto got = get("/v1/devices");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), signed_out_error());
  // Two GETs, the original and one resend: a second 401 is not retried again.
  EXPECT_EQ(fake_.count("GET", "/v1/devices"), 2u);
  EXPECT_EQ(stored(client()), std::nullopt);
  EXPECT_EQ(stored_device_key(client()), std::nullopt);
  // A new snapshot afterwards is also signed out, since no refresh token is left to renew from.
  auto next = test::run_on(runtime_, client().access_token(client().session_snapshot()));
  ASSERT_TRUE(next);
  ASSERT_FALSE(*next);
  EXPECT_EQ(next->error(), signed_out_error());
}

// The second 401 is answered only after the test has taken the refresh lock. While holding it, the
// test replaces the sign-in with one for acct-2, so the client's reaction to that 401 must leave
// the newer credentials in place.
TEST_F(Authorized, ANewSignInMadeMeanwhileIsNeverDeleted) {
  valid_sign_in();
  fake_.enqueue("GET", "/v1/devices", testing::json_reply(401, ""));
  fake_.enqueue("POST", std::string(kTokenPath), testing::json_reply(200, fresh_reply("access-1")));
  // The second 401 goes out while this test holds the refresh lock and, before letting go,
  // signs out and in again as someone else.
  auto held = std::make_shared<platform::AsyncMutex::Guard>();
  // The hook runs on the fake's side just before it sends this reply, so the lock is taken before
  // the client sees the 401.
  testing::AccountReply second = testing::json_reply(401, "");
  AccountClient other = client();
  second.before_reply = [other, held] { *held = other.refresh_lock().try_lock(); };
  fake_.enqueue("GET", "/v1/devices", second);
  // The GET runs on another thread so the test thread stays free to change the stored sign-in
  // while it waits.
  auto pending = std::async(std::launch::async, [this] { return get("/v1/devices"); });
  ASSERT_TRUE(fake_.wait_for_count("GET", "/v1/devices", 2));
  // Waits until the hook has actually obtained the lock, not only until the request has arrived.
  ASSERT_TRUE(testing::wait_until([&] { return static_cast<bool>(*held); }));
  ASSERT_TRUE(client().clear_credentials());
  Credentials newer = test::sample_credentials(clock_->utc_now() + 1h);
  newer.account_id = "acct-2";
  ASSERT_TRUE(client().save_credentials(newer));
  // Releasing the lock lets the client finish handling the second 401 against the newer sign-in.
  held->unlock();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), signed_out_error());
  // The result is still signed_out, but the credentials saved meanwhile survive.
  EXPECT_EQ(stored(client()), newer);
}

// Raises the session generation at three points and expects signed_out each time, with the stored
// credentials left as they were before the call.
TEST_F(Authorized, SessionChangesDuringEachWait) {
  struct Case {
    const char* name;
    bool during_token;    // while the token endpoint is asked
    bool during_request;  // before the reply head
    bool during_body;     // between the head and the body
  };
  const Case cases[] = {
      {"token", true, false, false},
      {"request", false, true, false},
      {"body", false, false, true},
  };
  for (const auto& c : cases) {
    // In the token case the access token is already a second past expiry, which forces a refresh
    // before the request; otherwise it is valid for an hour.
    const Credentials before = sign_in(client(), c.during_token ? -1s : 1h);
    AccountClient other = client();
    // The bump is made through a copy of the client from inside the fake's reply hooks.
    auto bump = [other] { other.raise_session_generation(); };
    if (c.during_token) {
      testing::AccountReply t = testing::json_reply(200, fresh_reply("access-9"));
      t.before_reply = bump;
      fake_.enqueue("POST", std::string(kTokenPath), t);
    }
    testing::AccountReply r = testing::json_reply(200, R"({"data":[{"id":"m"}]})");
    if (c.during_request) r.before_reply = bump;
    if (c.during_body) r.after_head = bump;
    // In the token case the generation changes before the request would go out, so no GET reply is
    // queued.
    if (!c.during_token) {
      fake_.enqueue("GET", "/v1/devices", r);
      // The same reply, hooks included, is queued for the model list, so the bump fires again
      // there.
      fake_.enqueue("GET", std::string(kModels), r);
    }
    auto json = get("/v1/devices");
    ASSERT_FALSE(json) << c.name;
    EXPECT_EQ(json.error(), signed_out_error()) << c.name;
    // The same for the model list (its own token wait is already over: a stale snapshot).
    if (!c.during_token) {
      auto list = models();
      ASSERT_FALSE(list) << c.name;
      EXPECT_EQ(list.error(), signed_out_error()) << c.name;
    }
    // Even in the token case, where a refresh returned access-9, nothing is stored once the
    // generation has moved.
    EXPECT_EQ(stored(client()), before) << c.name;
  }
}

TEST_F(Authorized, ModelList) {
  valid_sign_in();
  // The rows sit under "data" and follow the same rules as collect_id_display_names, so only a, b
  // and c survive.
  fake_.enqueue("GET", std::string(kModels),
                testing::json_reply(200, R"({"data":[{"id":"a"},{"id":""},{"display_name":"x"},)"
                                         R"({"id":"b","display_name":"  "},)"
                                         R"({"id":"c","display_name":"C"},7,{"id":5}]})"));
  auto rows = models();
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_THAT(*rows,
              ElementsAre(AccountModel{"a", "a"}, AccountModel{"b", "b"}, AccountModel{"c", "C"}));
  EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer access-0");

  // When "data" is missing, null, empty or not an array, or the body is a bare array or null, the
  // list is empty, not an error.
  for (const char* body : {R"({"data":{}})", R"({"data":[]})", R"({"models":[{"id":"a"}]})",
                           R"([{"id":"a"}])", "null", R"({"data":null})"}) {
    fake_.enqueue("GET", std::string(kModels), testing::json_reply(200, body));
    auto empty = models();
    ASSERT_TRUE(empty) << body;
    EXPECT_TRUE(empty->empty()) << body;
  }

  struct Failure {
    int status;
    const char* body;
    const char* code;
    const char* message;
  };
  // Unlike get_json, the model list turns an unparsable or empty 200 body into a protocol error.
  // Statuses map to codes: 404 gives account_error, 500 gives service_unavailable, and 429 takes
  // its code from the body's error field.
  const Failure failures[] = {
      {200, "ok", "protocol", "The account service sent an unexpected reply."},
      {200, "", "protocol", nullptr},
      {404, "", "account_error", "Sign-in did not complete. Try again."},
      {500, "", "service_unavailable", nullptr},
      {429, R"({"error":"rate_limited"})", "rate_limited", nullptr},
  };
  for (const auto& f : failures) {
    fake_.enqueue("GET", std::string(kModels), testing::json_reply(f.status, f.body));
    auto got = models();
    ASSERT_FALSE(got) << f.status << " " << f.body;
    EXPECT_EQ(got.error().code(), f.code) << f.status << " " << f.body;
    if (f.message) {
      EXPECT_EQ(got.error().message(), f.message);
    }
  }
}

// With nothing stored, signed_out comes back before any request is made.
TEST_F(Authorized, NoNetworkAndNoSignIn) {
  auto none = get("/v1/devices");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), signed_out_error());
  EXPECT_TRUE(fake_.requests().empty());

  // A fake started and destroyed inside this scope leaves a base URL with no service behind it.
  std::string gone_url;
  {
    testing::FakeAccountService gone;
    gone_url = gone.base_url();
  }
  client_ = std::make_unique<AccountClient>(make_client(gone_url));
  valid_sign_in();
  auto json = get("/v1/devices");
  ASSERT_FALSE(json);
  // Both calls fail with network_error rather than signed_out.
  EXPECT_EQ(json.error(), network_error());
  auto list = models();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), network_error());
  // A network failure does not touch the stored sign-in.
  EXPECT_TRUE(stored(client()));
}

// The builder is called once per send with the token of that send: access-0 first, then access-1
// after the 401 and the refresh.
TEST_F(Authorized, SendAuthorizedBuildsEachSendWithItsToken) {
  valid_sign_in();
  fake_.enqueue("PATCH", "/v1/devices/a%2Fb", testing::json_reply(401, ""));
  fake_.enqueue("PATCH", "/v1/devices/a%2Fb", testing::json_reply(409, ""));
  fake_.enqueue("POST", std::string(kTokenPath), testing::json_reply(200, fresh_reply("access-1")));
  std::vector<std::string> tokens_seen;
  const AccountClient self = client();
  RequestBuilder build = [self, &tokens_seen](std::string_view token) {
    tokens_seen.emplace_back(token);
    // encode_path_segment keeps "a/b" as one segment, giving the queued path /v1/devices/a%2Fb.
    return self.authorized_request("PATCH", "/v1/devices/" + encode_path_segment("a/b"), token,
                                   std::string(R"({"public_key":"k"})"));
  };
  // The client and builder are coroutine parameters, not captures, because a coroutine frame keeps
  // copies of its parameters but not of the lambda's captures.
  auto got = test::run_on(runtime_, [](AccountClient c, RequestBuilder b) -> platform::Task<int> {
    auto r = co_await c.send_authorized(c.session_snapshot(), std::move(b));
    // -1 marks an error result, so a send failure shows up as a status no reply can have.
    co_return r ? r->status() : -1;
  }(client(), build));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 409);  // any status but 401 comes back unread
  EXPECT_THAT(tokens_seen, ElementsAre("access-0", "access-1"));
  const auto sent = fake_.requests_to("PATCH", "/v1/devices/a%2Fb");
  ASSERT_EQ(sent.size(), 2u);
  // The resend carries the same body and content type as the first send.
  EXPECT_EQ(sent[1].body, R"({"public_key":"k"})");
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace zovodevado::account
