/*
 * Tests how AccountClient hands out access tokens. A stored token is used while its expiry lies
 * more than two minutes ahead; otherwise it is refreshed by a POST of the refresh token, and the
 * rotated tokens are saved. Concurrent callers share one refresh. Refusals map to specific errors,
 * and only some of them clear the sign-in. The session generation is checked before, while waiting
 * for, and after the request. The fixture sends every logger's output, at trace level, to a
 * string. After each test it checks that no sentinel token and no device key seen during the test
 * appears there.
 */
#include "core/account/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/account/account_client.h"
#include "core/account/account_errors.h"
#include "tests/core/account/account_test_util.h"

namespace zovodevado::account {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The path the fake service matches refresh requests against.
constexpr std::string_view kTokenPath = "/v1/auth/token";

// A token counts as outside the margin only when its expiry is strictly more than 120 s after now.
// At exactly 120 s it is inside and gets refreshed.
TEST(TokenMargin, ToTheNanosecond) {
  const platform::UtcTime now = platform::parse_rfc3339("2030-01-01T00:00:00Z").value();
  EXPECT_FALSE(token_outside_margin(now + 120s, now));
  EXPECT_TRUE(token_outside_margin(now + 120s + 1ns, now));
  EXPECT_FALSE(token_outside_margin(now + 120s - 1ns, now));
  EXPECT_FALSE(token_outside_margin(now - 1h, now));
  EXPECT_TRUE(token_outside_margin(now + 1h, now));
}

// Every token lifecycle test runs with all log output captured at the most verbose level; no
// token, refresh token or device key may appear in any line.
class Tokens : public test::AccountFixture {
 protected:
  // The capture sink is added to every registered logger, each one is raised to trace, and its old
  // level is recorded so TearDown can restore it.
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& l) {
      l->sinks().push_back(sink_);
      levels_.emplace_back(l, l->level());
      l->set_level(spdlog::level::trace);
    });
    client_ = std::make_unique<AccountClient>(make_client());
    // Proves the capture works, so a clean log below means something.
    spdlog::default_logger()->trace("capture check");
  }

  void TearDown() override {
    // The runtime is shut down before the log is read, so its tasks have stopped writing by then.
    runtime_.shutdown();
    // Every token the tests store or get back contains "SENTINEL", so one substring check covers
    // all of them.
    std::vector<std::string> secrets = {"SENTINEL"};
    const std::string logged = log_.str();
    EXPECT_THAT(logged, HasSubstr("capture check"));
    for (const auto& s : secrets)
      EXPECT_THAT(logged, Not(HasSubstr(s)));
    for (const auto& k : keys_seen_)
      EXPECT_THAT(logged, Not(HasSubstr(k)));
    // Removing the sink and restoring levels keeps later tests in the process from writing into
    // this fixture's stream.
    for (auto& [l, level] : levels_) {
      auto& sinks = l->sinks();
      std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
      l->set_level(level);
    }
  }

  AccountClient& client() { return *client_; }

  // A stored sign-in with sentinel tokens, expiring `ahead` after now.
  Credentials store_sign_in(std::chrono::nanoseconds ahead) {
    // sample_credentials sets the expiry to now plus `ahead`. A negative `ahead` gives an already
    // expired token.
    Credentials c = test::sample_credentials(clock_->utc_now() + ahead);
    c.refresh_token = "rt-SENTINEL-0";
    c.access_token = "at-SENTINEL-0";
    EXPECT_TRUE(client().save_credentials(c));
    return c;
  }

  // Device keys are recorded so TearDown can check none of them was logged.
  void remember_device_key() {
    if (auto k = stored_device_key(client())) keys_seen_.push_back(*k);
  }

  // An empty result from run_on means the call did not finish, which is turned into a test error.
  Result<std::string> token(const SessionSnapshot& snap) {
    auto got = test::run_on(runtime_, client().access_token(snap));
    if (!got) return unexpected(PublicError("test", "timed out"));
    return *got;
  }

  // Reply number n carries tokens numbered n, with an expiry one hour ahead, well outside the
  // margin.
  std::string fresh_reply(int n) {
    return test::token_reply("rt-SENTINEL-" + std::to_string(n), "at-SENTINEL-" + std::to_string(n),
                             platform::format_rfc3339_z(clock_->utc_now() + 1h));
  }

  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> levels_;
  std::vector<std::string> keys_seen_;
  std::unique_ptr<AccountClient> client_;
};

TEST_F(Tokens, StoredTokenOutsideTheMarginIsUsedWithoutRequest) {
  // One nanosecond past the margin is enough to use the stored token without any request.
  store_sign_in(120s + 1ns);
  auto got = token(client().session_snapshot());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "at-SENTINEL-0");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Tokens, AtTheMarginOrPastItRefreshes) {
  // The two cases are exactly at the margin and an hour past expiry; each must send exactly one
  // POST.
  for (const std::chrono::nanoseconds ahead :
       {std::chrono::nanoseconds(120s), std::chrono::nanoseconds(-1h)}) {
    store_sign_in(ahead);
    fake_.enqueue("POST", std::string(kTokenPath), testing::json_reply(200, fresh_reply(1)));
    const auto before = fake_.count("POST", kTokenPath);
    auto got = token(client().session_snapshot());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "at-SENTINEL-1");
    EXPECT_EQ(fake_.count("POST", kTokenPath), before + 1);
  }
  // The request: the stored refresh token as the only member, no bearer.
  const auto reqs = fake_.requests_to("POST", kTokenPath);
  // Both rounds stored rt-SENTINEL-0, so the last request must carry that token as its only
  // member.
  EXPECT_EQ(reqs.back().body, R"({"refresh_token":"rt-SENTINEL-0"})");
  EXPECT_FALSE(reqs.back().has_header("Authorization"));
  EXPECT_EQ(reqs.back().header("X-Tovira-Client"), "zovodevado-linux/0.3.12");
}

// The reply's expiry uses a "+00:00" offset. The saved value must equal the same instant, and
// fields not in the reply must be kept.
TEST_F(Tokens, RotationIsStoredAndUsedNext) {
  const Credentials before = store_sign_in(1s);
  const auto gen = client().session_generation();
  fake_.enqueue("POST", std::string(kTokenPath),
                testing::json_reply(200, test::token_reply("rt-SENTINEL-1", "at-SENTINEL-1",
                                                           "2024-01-01T00:00:30+00:00")));
  auto got = token(client().session_snapshot());
  ASSERT_TRUE(got) << got.error();
  auto now = stored(client());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->refresh_token, "rt-SENTINEL-1");
  EXPECT_EQ(now->access_token, "at-SENTINEL-1");
  EXPECT_EQ(now->access_expires_at, platform::parse_rfc3339("2024-01-01T00:00:30Z").value());
  EXPECT_EQ(now->account_id, before.account_id);
  EXPECT_EQ(now->email, before.email);
  EXPECT_EQ(now->device_name, before.device_name);
  // Same account and device: the session did not move.
  EXPECT_EQ(client().session_generation(), gen);

  // The new expiry is within the margin, so the next call refreshes with the rotated token.
  fake_.enqueue("POST", std::string(kTokenPath), testing::json_reply(200, fresh_reply(2)));
  auto next = token(client().session_snapshot());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "at-SENTINEL-2");
  EXPECT_EQ(fake_.requests_to("POST", kTokenPath).back().body,
            R"({"refresh_token":"rt-SENTINEL-1"})");
}

// The coroutine takes its arguments by value, so they live in its frame while it is suspended, not
// in the caller's.
platform::Task<Result<std::string>> ask(AccountClient client, SessionSnapshot snap) {
  Result<std::string> r = co_await client.access_token(std::move(snap));
  co_return r;
}

// The single queued reply is held at the "refresh" gate. The test waits until one request is held
// there, then opens the gate. All eight callers must get the same token, and only one POST must
// have gone out.
TEST_F(Tokens, ConcurrentCallersShareOneRefresh) {
  store_sign_in(10s);
  testing::AccountReply reply = testing::json_reply(200, fresh_reply(1));
  reply.gate = "refresh";
  fake_.enqueue("POST", std::string(kTokenPath), reply);
  const SessionSnapshot snap = client().session_snapshot();
  constexpr int kCallers = 8;
  std::vector<std::future<std::optional<Result<std::string>>>> results;
  for (int i = 0; i < kCallers; ++i) {
    results.push_back(std::async(
        std::launch::async, [this, snap] { return test::run_on(runtime_, ask(client(), snap)); }));
  }
  ASSERT_TRUE(fake_.wait_held("refresh", 1));
  fake_.open_gate("refresh");
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, "at-SENTINEL-1");
  }
  EXPECT_EQ(fake_.count("POST", kTokenPath), 1u);
}

// One refused refresh: the reply to send, the expected error code and optional message, and
// whether the sign-in and device key must be gone afterwards.
struct RefusedCase {
  int status;
  const char* body;
  testing::FakeHeaders headers;
  const char* code;
  const char* message;  // checked when set
  bool cleared;
};

TEST_F(Tokens, RefusedRefreshes) {
  // Status 400 and 401 clear the sign-in whatever the body says; the 400 "rate_limited" body still
  // gives signed_out. 403, and 503 with invalid_grant, give signed_out but keep everything. An
  // empty 503 is service_unavailable, and 429 uses Retry-After: 30 s shows as about 1 minute. A
  // 200 with no refresh token, not JSON, or a numeric expiry is a protocol error.
  const RefusedCase cases[] = {
      {400, R"({"error":"rate_limited"})", {}, "signed_out", "Sign in to continue.", true},
      {400, "", {}, "signed_out", nullptr, true},
      {401, R"({"error":"anything"})", {}, "signed_out", nullptr, true},
      {403, R"({"error":"invalid_grant"})", {}, "signed_out", nullptr, false},
      {503, R"({"error":"invalid_grant"})", {}, "signed_out", nullptr, false},
      {503, "", {}, "service_unavailable", nullptr, false},
      {429,
       "",
       {{"Retry-After", "30"}},
       "rate_limited",
       "Too many attempts. Try again in about 1 minutes.",
       false},
      {200,
       R"({"access_token":"x","expires_at":"2030-01-01T00:00:00Z"})",
       {},
       "protocol",
       "The account service sent an unexpected reply.",
       false},
      {200, "not json", {}, "protocol", nullptr, false},
      {200,
       R"({"refresh_token":"r","access_token":"a","expires_at":17})",
       {},
       "protocol",
       nullptr,
       false},
  };
  for (const auto& c : cases) {
    // Each case starts from an expired sign-in and a stored device key, so a refresh is always
    // attempted.
    const Credentials before = store_sign_in(-1s);
    ASSERT_TRUE(client().load_or_create_device_key());
    remember_device_key();
    fake_.enqueue("POST", std::string(kTokenPath),
                  testing::json_reply(c.status, c.body, c.headers));
    auto got = token(client().session_snapshot());
    ASSERT_FALSE(got) << c.status << " " << c.body;
    EXPECT_EQ(got.error().code(), c.code) << c.status << " " << c.body;
    if (c.message) {
      EXPECT_EQ(got.error().message(), c.message);
    }
    // After clearing, the client is signed out for good, and the next call must fail without any
    // request.
    if (c.cleared) {
      EXPECT_EQ(stored(client()), std::nullopt);
      EXPECT_EQ(stored_device_key(client()), std::nullopt);
      // Signed out for good: the next call fails without a request.
      const auto sent = fake_.requests().size();
      auto next = token(client().session_snapshot());
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), signed_out_error());
      EXPECT_EQ(fake_.requests().size(), sent);
    } else {
      // When nothing is cleared, the stored sign-in must be unchanged and the key still present.
      EXPECT_EQ(stored(client()), before) << c.status << " " << c.body;
      EXPECT_TRUE(stored_device_key(client()));
    }
  }
}

// A failed refresh leaves no remembered state behind. The second call sends a new request and
// succeeds with reply 1, for two POSTs in all.
TEST_F(Tokens, FailedRefreshIsTriedAgainNextTime) {
  store_sign_in(30s);
  fake_.enqueue("POST", std::string(kTokenPath), testing::json_reply(503, ""));
  fake_.enqueue("POST", std::string(kTokenPath), testing::json_reply(200, fresh_reply(1)));
  auto first = token(client().session_snapshot());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), "service_unavailable");
  auto second = token(client().session_snapshot());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "at-SENTINEL-1");
  EXPECT_EQ(fake_.count("POST", kTokenPath), 2u);
}

TEST_F(Tokens, NoNetworkWithinTheMarginIsNetworkNotTheOldToken) {
  std::string gone_url;
  {
    // The fake service ends with this block, so its URL no longer answers.
    testing::FakeAccountService gone;
    gone_url = gone.base_url();
  }
  client_ = std::make_unique<AccountClient>(make_client(gone_url));
  // At 60 s ahead the old token is still valid by date but inside the margin. The client must try
  // to refresh and report a network error, not hand out the old token.
  store_sign_in(60s);
  auto got = token(client().session_snapshot());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), network_error());
}

TEST_F(Tokens, StaleSnapshotGetsSignedOutWithoutRequest) {
  // Clearing and signing in again raise the generation, so the old snapshot is stale even though
  // the identity is the same. It fails before any request.
  store_sign_in(-1s);
  const SessionSnapshot old = client().session_snapshot();
  ASSERT_TRUE(client().clear_credentials());
  store_sign_in(-1s);  // signed in again as the same account and device
  auto got = token(old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), signed_out_error());
  EXPECT_TRUE(fake_.requests().empty());

  // A snapshot with the current generation but no identity is also treated as signed out.
  auto nothing = token(SessionSnapshot{client().session_generation(), std::nullopt});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), signed_out_error());
}

TEST_F(Tokens, SessionChangingWhileWaitingForTheLock) {
  store_sign_in(-1s);
  const SessionSnapshot snap = client().session_snapshot();
  // Holding the refresh lock makes the caller wait. The generation is raised while it waits, and
  // the test expects signed_out with no request once the lock is freed.
  auto held = client().refresh_lock().try_lock();
  ASSERT_TRUE(held);
  auto pending = std::async(std::launch::async,
                            [this, snap] { return test::run_on(runtime_, ask(client(), snap)); });
  client().raise_session_generation();
  held.unlock();
  auto got = pending.get();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), signed_out_error());
  EXPECT_TRUE(fake_.requests().empty());
}

// The session changes while the token request is on its way: whatever the reply, the outcome is
// "signed_out" and the store keeps exactly what the other change left.
TEST_F(Tokens, SessionChangingDuringTheRequest) {
  struct Case {
    int status;
    std::string body;
    bool hang_up;
  };
  const Case cases[] = {
      {200, "", false},  // body filled below
      {400, "", false}, {401, "", false}, {503, "", false}, {200, "not json", false}, {0, "", true},
  };
  // before_reply raises the generation through a copy of the client after the request arrives and
  // before any reply. Whatever comes back, including a hang-up, the result must be signed_out,
  // with no rotation saved, nothing cleared and the device key kept.
  for (Case c : cases) {
    const Credentials before = store_sign_in(-1s);
    ASSERT_TRUE(client().load_or_create_device_key());
    remember_device_key();
    const auto key = stored_device_key(client());
    // The 200 case's body is built here because fresh_reply needs the fixture's clock.
    if (c.status == 200 && c.body.empty()) c.body = fresh_reply(9);
    testing::AccountReply reply = testing::json_reply(c.status, c.body);
    reply.hang_up = c.hang_up;
    AccountClient other = client();
    reply.before_reply = [other] { other.raise_session_generation(); };
    fake_.enqueue("POST", std::string(kTokenPath), reply);
    auto got = token(client().session_snapshot());
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error(), signed_out_error()) << c.status << " " << c.body;
    EXPECT_EQ(stored(client()), before) << c.status;
    EXPECT_EQ(stored_device_key(client()), key) << c.status;
  }
}

TEST_F(Tokens, AfterRejection) {
  // Another task already stored a newer token, valid for an hour: it is used as is.
  Credentials c = store_sign_in(1h);
  auto newer = test::run_on(
      runtime_, client().access_token_after_rejection(client().session_snapshot(), "at-old"));
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ(**newer, "at-SENTINEL-0");
  EXPECT_TRUE(fake_.requests().empty());

  // The store still holds the rejected token, valid by its date: refreshed all the same.
  fake_.enqueue("POST", std::string(kTokenPath), testing::json_reply(200, fresh_reply(1)));
  auto same = test::run_on(runtime_, client().access_token_after_rejection(
                                         client().session_snapshot(), "at-SENTINEL-0"));
  ASSERT_TRUE(same && *same);
  EXPECT_EQ(**same, "at-SENTINEL-1");
  EXPECT_EQ(fake_.count("POST", kTokenPath), 1u);

  // Another token, but within the margin: refreshed.
  c.access_token = "at-SENTINEL-5";
  c.access_expires_at = clock_->utc_now() + 60s;
  ASSERT_TRUE(client().save_credentials(c));
  fake_.enqueue("POST", std::string(kTokenPath), testing::json_reply(200, fresh_reply(2)));
  auto near = test::run_on(
      runtime_, client().access_token_after_rejection(client().session_snapshot(), "at-old"));
  ASSERT_TRUE(near && *near);
  EXPECT_EQ(**near, "at-SENTINEL-2");
}

TEST_F(Tokens, ClockMovesTheDecision) {
  store_sign_in(10min);
  ASSERT_TRUE(token(client().session_snapshot()));
  EXPECT_TRUE(fake_.requests().empty());
  // 10 minutes minus 8 leaves exactly 120 s, which is inside the margin, so this call refreshes.
  clock_->advance(8min);  // 2 minutes left: exactly the margin
  fake_.enqueue("POST", std::string(kTokenPath), testing::json_reply(200, fresh_reply(1)));
  auto got = token(client().session_snapshot());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "at-SENTINEL-1");
}

// The counter shows whether the coroutine ran to completion; an aborted caller must leave it at 0.
platform::Task<void> ask_into(AccountClient client, SessionSnapshot snap,
                              std::shared_ptr<std::atomic<int>> finished) {
  Result<std::string> r = co_await client.access_token(std::move(snap));
  (void)r;
  finished->fetch_add(1);
}

// The caller goes away while the refresh reply is on its way: the reply is still read and the
// rotated tokens saved, and the lock is free again afterwards.
TEST_F(Tokens, CancelledCallerStillSavesTheRotation) {
  // The caller is aborted while its request is held at the gate. Once the gate opens, the rotated
  // tokens must still be saved. The next call then uses them with no second POST, so the refresh
  // lock was released.
  store_sign_in(-1s);
  testing::AccountReply reply = testing::json_reply(200, fresh_reply(1));
  reply.gate = "refresh";
  fake_.enqueue("POST", std::string(kTokenPath), reply);
  auto finished = std::make_shared<std::atomic<int>>(0);
  platform::TaskHandle caller =
      runtime_.spawn("caller", ask_into(client(), client().session_snapshot(), finished));
  ASSERT_TRUE(fake_.wait_held("refresh", 1));
  caller.abort();
  ASSERT_TRUE(caller.wait_for(10s));
  EXPECT_EQ(caller.end(), platform::TaskEnd::Aborted);
  EXPECT_EQ(finished->load(), 0);
  // Still unsaved: the reply has not been sent yet.
  EXPECT_EQ(stored(client())->access_token, "at-SENTINEL-0");
  fake_.open_gate("refresh");
  EXPECT_TRUE(testing::wait_until([&] {
    auto now = stored(client());
    return now && now->refresh_token == "rt-SENTINEL-1";
  }));
  auto next = token(client().session_snapshot());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "at-SENTINEL-1");
  EXPECT_EQ(fake_.count("POST", kTokenPath), 1u);
}

// A failed read stops the call before any request. A failed write after a good reply returns
// credential_store, and the old token stays stored.
TEST_F(Tokens, StoreFailures) {
  store_sign_in(-1s);
  store_->fail_get = true;
  auto unreadable = token(client().session_snapshot());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code(), "credential_store");
  EXPECT_TRUE(fake_.requests().empty());
  store_->fail_get = false;

  fake_.enqueue("POST", std::string(kTokenPath), testing::json_reply(200, fresh_reply(1)));
  store_->fail_set = true;
  auto unsaved = token(client().session_snapshot());
  store_->fail_set = false;
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().code(), "credential_store");
  EXPECT_EQ(stored(client())->access_token, "at-SENTINEL-0");
}

}  // namespace
}  // namespace zovodevado::account
