/*
 * Tests post_event_stream, which posts a chat body with the stored sign-in and yields a
 * CloudChatOutcome. The outcome is a Response whose body is still unread, CloudChatStopped, or a
 * PublicError. The fixture signs in before each test and builds an HttpClient from
 * cloud_chat_client_options, which a test may change. The stop watch is set before the call, while
 * the head is held, during a refresh and mid-body; the tests check that no further request is sent
 * and the refresh lock is released. A resend after a 401 and a sign-out after a second 401 are
 * also covered.
 */
#include "core/account/cloud_chat_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "core/account/account_errors.h"
#include "core/platform/race.h"
#include "tests/core/account/account_test_util.h"

namespace zovodevado::account {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChat = "/v1/agents/chat";
constexpr std::string_view kToken = "/v1/auth/token";

class CloudChat : public test::AccountFixture {
 protected:
  // An hour of access-token life means no refresh runs unless a test replaces the sign-in.
  void SetUp() override {
    client_ = std::make_unique<AccountClient>(make_client());
    sign_in(*client_, 1h);
  }
  // A new HttpClient on the runtime's executor for each call, so changed options apply to that
  // call only.
  platform::net::HttpClient http(
      platform::net::ClientOptions options = cloud_chat_client_options()) {
    return platform::net::HttpClient(runtime_.executor(), std::move(options));
  }
  // nullopt means run_on hit its deadline.
  std::optional<CloudChatOutcome> post(
      std::string body, platform::WatchReceiver<bool> stop,
      platform::net::ClientOptions options = cloud_chat_client_options()) {
    return test::run_on(runtime_, post_event_stream(*client_, http(std::move(options)),
                                                    std::move(body), std::move(stop)));
  }
  std::string fresh_token(std::string_view access) {
    return test::token_reply("r2", access, platform::format_rfc3339_z(clock_->utc_now() + 1h));
  }

  std::unique_ptr<AccountClient> client_;
};

// Each status, including 429 and 500, comes back as a Response; reading and judging the body is
// left to the caller.
TEST_F(CloudChat, RequestHeadersAndAnyStatusIsAResponse) {
  // The stop watch starts false and is never sent, so nothing interrupts these posts.
  auto [tx, rx] = platform::make_watch(false);
  for (int status : {200, 429, 500}) {
    fake_.enqueue("POST", std::string(kChat), testing::json_reply(status, "data: x\n\n"));
    auto got = post(R"({"m":1})", rx);
    ASSERT_TRUE(got);
    auto* response = std::get_if<platform::net::Response>(&*got);
    ASSERT_NE(response, nullptr) << status;
    EXPECT_EQ(response->status(), status);
  }
  // Accept-Encoding identity asks for an uncompressed stream, so pieces can be passed on as they
  // arrive.
  const auto req = fake_.requests_to("POST", kChat).at(0);
  EXPECT_EQ(req.body, R"({"m":1})");
  EXPECT_EQ(req.header("Authorization"), "Bearer access-0");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "text/event-stream");
  EXPECT_EQ(req.header("Accept-Encoding"), "identity");
  EXPECT_EQ(req.header("X-Tovira-Client"), "zovodevado-linux/0.3.12");
  EXPECT_EQ(req.header("User-Agent"), "zovodevado-linux/0.3.12");
}

// The after_head hook keeps the fake from sending the body until released, so post returning at
// all shows the head was handed over first.
TEST_F(CloudChat, HeadArrivesBeforeTheBodyIsSent) {
  auto [tx, rx] = platform::make_watch(false);
  std::promise<void> release;
  auto released = release.get_future().share();
  testing::AccountReply reply = testing::json_reply(200, "data: {\"text\":\"second\"}\n\n");
  // The 20 s bound frees the fake's thread even if the test fails before releasing it.
  reply.after_head = [released] { (void)released.wait_for(20s); };
  fake_.enqueue("POST", std::string(kChat), reply);
  auto got = post("{}", rx);
  // The response is handed over while the service still holds back the body.
  ASSERT_TRUE(got);
  auto* response = std::get_if<platform::net::Response>(&*got);
  ASSERT_NE(response, nullptr);
  release.set_value();
  // Reads the whole body with a limit of 1 << 20 = 1048576 bytes.
  auto body = test::run_on(runtime_, response->read_all(1 << 20));
  ASSERT_TRUE(body && *body);
  EXPECT_EQ(**body, "data: {\"text\":\"second\"}\n\n");
}

// The fake sends the first event, then waits in mid_body until the test signals that it has read
// it, and records whether that signal arrived in time.
TEST_F(CloudChat, PiecesArriveAsTheServiceSendsThem) {
  auto [tx, rx] = platform::make_watch(false);
  const std::string first = "data: {\"reasoning\":\"think\"}\n\n";
  const std::string second = "data: {\"text\":\"hi\"}\n\n";
  std::promise<void> seen;
  auto seen_first = seen.get_future().share();
  auto seen_before_second = std::make_shared<std::atomic<bool>>(false);
  testing::AccountReply reply = testing::json_reply(200, first + second);
  // Splitting at first.size() puts exactly the first event in the first write.
  reply.split_at = first.size();
  reply.mid_body = [seen_first, seen_before_second] {
    *seen_before_second = seen_first.wait_for(20s) == std::future_status::ready;
  };
  fake_.enqueue("POST", std::string(kChat), reply);
  auto got = post("{}", rx);
  ASSERT_TRUE(got);
  auto* response = std::get_if<platform::net::Response>(&*got);
  ASSERT_NE(response, nullptr);
  // Three layers: run_on's optional, the read result, then the optional piece itself.
  auto piece = test::run_on(runtime_, response->next_piece());
  ASSERT_TRUE(piece && *piece && **piece);
  EXPECT_EQ(***piece, first);
  seen.set_value();
  auto rest = test::run_on(runtime_, response->read_all(1 << 20));
  ASSERT_TRUE(rest && *rest);
  EXPECT_EQ(**rest, second);
  // True only if the first piece reached the client before the fake sent the second.
  EXPECT_TRUE(*seen_before_second);
}

TEST_F(CloudChat, StopMidStreamEndsTheRead) {
  auto [tx, rx] = platform::make_watch(false);
  std::promise<void> release;
  auto released = release.get_future().share();
  testing::AccountReply reply = testing::json_reply(200, "data: a\n\ndata: b\n\n");
  // 9 is the length of "data: a\n\n" (5 + 1 + 1 + 2), so the first event is sent and the second is
  // held back.
  reply.split_at = 9;
  reply.mid_body = [released] { (void)released.wait_for(20s); };
  fake_.enqueue("POST", std::string(kChat), reply);
  auto got = post("{}", rx);
  ASSERT_TRUE(got);
  auto* response = std::get_if<platform::net::Response>(&*got);
  ASSERT_NE(response, nullptr);
  auto piece = test::run_on(runtime_, response->next_piece());
  ASSERT_TRUE(piece && *piece && **piece);
  // The rest is held back by the service; a stop ends the wait for it.
  auto reader = [](platform::net::Response& r,
                   platform::WatchReceiver<bool> stop) -> platform::Task<bool> {
    // The body read is raced against the stop watch; until_stopped yields nullopt when the stop
    // wins.
    auto read = r.read_all(1 << 20);
    std::optional<platform::net::HttpResult<std::string>> rest =
        co_await platform::until_stopped(std::move(stop), std::move(read));
    co_return !rest.has_value();
  };
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  // Spawned directly rather than through run_on so the test thread can send the stop while the
  // read waits.
  boost::asio::co_spawn(
      runtime_.make_strand(), reader(*response, rx),
      [promise](std::exception_ptr, bool stopped) { promise->set_value(stopped); });
  tx.send(true);
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(future.get());
  // Releases the fake's thread, which is still waiting to send the second event.
  release.set_value();
}

// A stop already set yields CloudChatStopped before any request, token refresh included.
TEST_F(CloudChat, StopAlreadySetSendsNothing) {
  auto [tx, rx] = platform::make_watch(true);
  auto got = post("{}", rx);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<CloudChatStopped>(*got));
  EXPECT_TRUE(fake_.requests().empty());
}

// The "head" gate holds the reply, and wait_held makes sure the post has reached the fake before
// the stop is sent.
TEST_F(CloudChat, StopWhileTheHeadIsAwaited) {
  auto [tx, rx] = platform::make_watch(false);
  testing::AccountReply held = testing::json_reply(200, "data: x\n\n");
  held.gate = "head";
  fake_.enqueue("POST", std::string(kChat), held);
  auto promise = std::make_shared<std::promise<CloudChatOutcome>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      runtime_.make_strand(), post_event_stream(*client_, http(), "{}", rx),
      [promise](std::exception_ptr, CloudChatOutcome o) { promise->set_value(std::move(o)); });
  ASSERT_TRUE(fake_.wait_held("head", 1));
  tx.send(true);
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<CloudChatStopped>(future.get()));
  // Opening the gate afterwards lets the fake finish its held reply.
  fake_.open_gate("head");
}

TEST_F(CloudChat, StopDuringARefresh) {
  // An access token inside the margin forces a refresh first; the stop lands while it runs.
  ASSERT_TRUE(client_->clear_credentials());
  // One minute of life is inside the refresh margin, so the token endpoint is asked before the
  // chat post.
  sign_in(*client_, 1min);
  auto [tx, rx] = platform::make_watch(false);
  testing::AccountReply token = testing::json_reply(200, fresh_token("access-1"));
  token.gate = "refresh";
  fake_.enqueue("POST", std::string(kToken), token);
  auto promise = std::make_shared<std::promise<CloudChatOutcome>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      runtime_.make_strand(), post_event_stream(*client_, http(), "{}", rx),
      [promise](std::exception_ptr, CloudChatOutcome o) { promise->set_value(std::move(o)); });
  // The refresh request is held at the fake when the stop arrives.
  ASSERT_TRUE(fake_.wait_held("refresh", 1));
  tx.send(true);
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<CloudChatStopped>(future.get()));
  fake_.open_gate("refresh");
  // The chat endpoint was never posted to after the stopped refresh.
  EXPECT_EQ(fake_.count("POST", kChat), 0u);
  // The refresh lock was let go: a later request runs.
  fake_.enqueue("POST", std::string(kChat), testing::json_reply(200, "data: x\n\n"));
  auto [tx2, rx2] = platform::make_watch(false);
  auto later = post("{}", rx2);
  ASSERT_TRUE(later);
  EXPECT_TRUE(std::holds_alternative<platform::net::Response>(*later));
}

TEST_F(CloudChat, SilenceHitsTheIdleLimit) {
  auto [tx, rx] = platform::make_watch(false);
  testing::AccountReply held = testing::json_reply(200, "data: x\n\n");
  held.gate = "never";
  fake_.enqueue("POST", std::string(kChat), held);
  auto options = cloud_chat_client_options();
  // The idle limit is cut to 300 ms and the "never" gate is not opened until post returns, so the
  // read times out with a network error.
  options.idle_read_timeout = 300ms;  // the 120 s limit, shortened for the test
  auto got = post("{}", rx, options);
  fake_.open_gate("never");
  ASSERT_TRUE(got);
  auto* failed = std::get_if<PublicError>(&*got);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->code(), "network");
}

// A 401 leads to one refresh and one resend with access-1 and the very same body bytes.
TEST_F(CloudChat, RejectedThenAccepted) {
  auto [tx, rx] = platform::make_watch(false);
  fake_.enqueue("POST", std::string(kChat), testing::json_reply(401, "{}"));
  fake_.enqueue("POST", std::string(kChat), testing::json_reply(200, "data: x\n\n"));
  fake_.enqueue("POST", std::string(kToken), testing::json_reply(200, fresh_token("access-1")));
  auto got = post("same bytes", rx);
  ASSERT_TRUE(got);
  auto* response = std::get_if<platform::net::Response>(&*got);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status(), 200);
  const auto sent = fake_.requests_to("POST", kChat);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(sent[0].body, sent[1].body);
}

TEST_F(CloudChat, RejectedTwiceSignsOut) {
  auto [tx, rx] = platform::make_watch(false);
  // Every chat post gets 401; after one refresh and one resend the client signs out, so exactly
  // two posts and no stored credentials.
  fake_.set_fallback("POST", std::string(kChat), testing::json_reply(401, "{}"));
  fake_.enqueue("POST", std::string(kToken), testing::json_reply(200, fresh_token("access-1")));
  auto got = post("{}", rx);
  ASSERT_TRUE(got);
  auto* failed = std::get_if<PublicError>(&*got);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(*failed, signed_out_error());
  EXPECT_FALSE(stored(*client_));
  EXPECT_EQ(fake_.count("POST", kChat), 2u);
}

}  // namespace
}  // namespace zovodevado::account
