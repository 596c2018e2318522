/*
 * Drives the sign-in, status and sign-out commands end to end through a real dispatcher, a real
 * account client and a fake account service. Every neighbour of sign-in and sign-out is replaced
 * by a lambda that writes its name into a shared journal, so a test can check the order of steps.
 * The fixture builds the state, the secret store and the client in a temp folder and registers the
 * auth commands with those neighbours. call() then dispatches one command and blocks until its
 * reply arrives, and tests compare replies, journal order, the requests the fake service saw, and
 * what is left in secrets and settings.
 */
#include "app/auth_cmds.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/dispatcher.h"
#include "app/state.h"
#include "core/account/account_client.h"
#include "core/account/sign_in.h"
#include "core/attach/attachments.h"
#include "core/base/secrets.h"
#include "core/base/settings.h"
#include "tests/app/state/fake_app_handle.h"
#include "tests/fakes/account_service/fake_account_service.h"
#include "tests/support/test_support.h"

namespace zovodevado::app {
namespace {

using namespace std::chrono_literals;

// Every neighbour of sign-in and sign-out writes its name here, so the order can be checked.
struct Journal {
  // Guards steps, because neighbours may run on runtime threads while the test thread calls
  // take().
  std::mutex mu;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }
  // Hands back everything recorded so far and leaves the journal empty, so each check sees only
  // the steps since the previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(steps, {});
  }
};

// A neighbour that must return a task: it records its name and finishes at once.
platform::Task<void> noted(std::shared_ptr<Journal> j, std::string name) {
  j->add(std::move(name));
  co_return;
}

// The co_return makes this a coroutine, so the exception is raised in the task's body rather than
// by the call that creates it.
platform::Task<void> failing() {
  throw std::runtime_error("hosting is down");
  co_return;
}

class AuthCommands : public ::testing::Test {
 protected:
  // The dispatcher runs each command by posting it to the fake handle's runtime executor. handle
  // is declared before dispatcher, so it already exists when this lambda can first be called.
  AuthCommands()
      : dispatcher([this](std::move_only_function<void()> task) {
          boost::asio::post(handle.runtime().executor(), std::move(task));
        }) {
    state = std::make_shared<AppState>();
    state->data_dir = tmp.path() / "data";
    // The secrets live in a file in the temp folder and are shared with the state, so secret()
    // reads back exactly what sign-in and sign-out wrote.
    secrets = std::make_shared<base::FileSecretStore>(tmp.path() / "secrets.json");
    state->secrets = secrets;
    account::AccountClientOptions options;
    options.data_dir = state->data_dir;
    // The client's service address is the fake service, so every account request lands in its
    // queue of canned replies.
    auto client =
        account::AccountClient::create(handle.runtime(), secrets, fake.base_url(), options);
    EXPECT_TRUE(client.has_value());
    state->account_client = *client;
    // All three start switched on, so sign-out can be seen turning them off.
    state->settings.cloud_chat = true;
    state->settings.cloud_consent = true;
    state->settings.remote_control = true;
    handle.manage_state(state);
    attach = std::make_shared<VelkaAttach>();

    // Lambdas capture the journal through the copy j, so they do not depend on the fixture's this.
    // The exception is attach, which reads the fixture's member at call time.
    auto n = std::make_shared<AuthNeighbours>();
    auto j = journal;
    n->attach = [this] { return attach; };
    n->stop_dictation = [j] { j->add("stop_dictation"); };
    n->turn_host_off = [] { return failing(); };  // its failure must not stop sign-out
    n->ensure_host_account = [j] { return noted(j, "ensure_host_account"); };
    n->close_remote_link = [j] { j->add("close_remote_link"); };
    // The identity is part of the journal entry, so a test can check whose pins were removed;
    // after the sign-in below it is "acct-7|dev-7".
    n->remove_account_pins = [j](std::string identity) {
      return noted(j, "remove_account_pins " + identity);
    };
    n->clear_computers_cache = [j] { j->add("clear_computers_cache"); };
    n->engine_logout = [j] { return noted(j, "engine_logout"); };
    n->cancel_pending_chatgpt_login = [j] { return noted(j, "cancel_pending_chatgpt_login"); };
    n->forget_engine_memory = [j] { j->add("forget_engine_memory"); };
    n->remote_control_sign_out = [j] { return noted(j, "remote_control_sign_out"); };
    EXPECT_TRUE(register_auth_commands(dispatcher, handle, n));
    dispatcher.set_managed(shell::USES_APP_STATE | shell::USES_VELKA_ATTACH);
  }

  // Waits at most 30 s. On a timeout it records a failure and returns {false, "no answer"} so the
  // test goes on. The promise is shared with the callback, so a late reply still has somewhere to
  // go.
  shell::Reply call(std::string_view name, std::string_view args = "{}",
                    std::string_view caller = "ui") {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    dispatcher.dispatch({caller, name, shell::Body::from_json(args)},
                        [promise](shell::Reply r) { promise->set_value(std::move(r)); });
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {false, "no answer"};
    }
    return future.get();
  }

  // The canned verify answer. Its account id and device id reappear in the pins identity and in
  // the device PATCH path.
  std::string sign_in_reply() const {
    return R"({"refresh_token":"r1","access_token":"a1","expires_at":"2030-01-01T00:00:00Z",)"
           R"("account":{"id":"acct-7","email":"Ana@Example.com"},)"
           R"j("device":{"id":"dev-7","name":"studio (Linux)"}})j";
  }
  // Walks the page's sign-in: start (null reply), then verify, which also registers the device
  // (PATCH answered 204). The ASSERTs here end only this helper, not the calling test.
  void sign_in_through_commands() {
    fake.enqueue("POST", "/v1/auth/email/start", zovodevado::testing::json_reply(200, "{}"));
    ASSERT_EQ(call("auth_start", R"({"email":" ana@example.com "})"), (shell::Reply{true, "null"}));
    fake.enqueue("POST", "/v1/auth/email/verify",
                 zovodevado::testing::json_reply(200, sign_in_reply()));
    zovodevado::testing::AccountReply registered;
    registered.status = 204;
    fake.enqueue("PATCH", "/v1/devices/dev-7", registered);
    ASSERT_EQ(
        call("auth_verify", R"({"email":"ana@example.com","code":"123 456"})"),
        (shell::Reply{true, R"j({"email":"Ana@Example.com","deviceName":"studio (Linux)"})j"}));
  }
  // Looks the key up under the account client's service name. The outer result must succeed; the
  // inner optional says whether the key exists, and both a failed read and a missing key come back
  // as nullopt.
  std::optional<std::string> secret(std::string_view key) {
    auto got = secrets->get(state->account_client->service_name(), key);
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }

  zovodevado::testing::TempDir tmp;
  zovodevado::testing::FakeAccountService fake;
  testing::FakeAppHandle handle;
  std::shared_ptr<base::FileSecretStore> secrets;
  std::shared_ptr<AppState> state;
  std::shared_ptr<VelkaAttach> attach;
  // Initialised before the constructor body runs, so the neighbour lambdas capture a live journal.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // Declared last, so it is built after the handle its task poster uses and destroyed before it.
  shell::Dispatcher dispatcher;
};

}  // namespace
}  // namespace zovodevado::app

namespace zovodevado::shell {
// Readable failure output for replies.
[[maybe_unused]] static void PrintTo(const Reply& r, std::ostream* os) {
  *os << (r.ok ? "ok " : "failed ") << r.json;
}
}  // namespace zovodevado::shell

namespace zovodevado::app {
namespace {

// The status reply when no credentials are stored.
constexpr std::string_view kSignedOut = R"({"signedIn":false,"account":null,"offline":false})";

TEST_F(AuthCommands, SignInStatusAndSignOutEndToEnd) {
  // Even a signed-out status asks once for the host account, and it sends nothing to the service.
  EXPECT_EQ(call("auth_status"), (shell::Reply{true, std::string(kSignedOut)}));
  EXPECT_EQ(journal->take(), std::vector<std::string>{"ensure_host_account"});
  EXPECT_TRUE(fake.requests().empty());

  sign_in_through_commands();
  EXPECT_EQ(journal->take(), std::vector<std::string>{"ensure_host_account"});
  EXPECT_TRUE(secret("credentials"));
  EXPECT_TRUE(secret("device-key"));
  // The verify body carries the email trimmed and lower-cased, the code with its space removed,
  // and the device's own display name and platform.
  EXPECT_EQ(fake.requests_to("POST", "/v1/auth/email/verify").at(0).body,
            R"({"email":"ana@example.com","code":"123456","device_name":")" +
                account::device_display_name() + R"(","platform":"linux"})");

  // With the service up, status takes the email from /v1/me but keeps the device name stored at
  // sign-in.
  fake.enqueue("GET", "/v1/me",
               zovodevado::testing::json_reply(200, R"({"account":{"email":"new@x"}})"));
  EXPECT_EQ(
      call("auth_status"),
      (shell::Reply{
          true,
          R"j({"signedIn":true,"account":{"email":"new@x","deviceName":"studio (Linux)"},"offline":false})j"}));
  // A 503 from /v1/me still reports signed in, with the stored email and offline set to true.
  fake.enqueue("GET", "/v1/me", zovodevado::testing::json_reply(503, "{}"));
  EXPECT_EQ(
      call("auth_status"),
      (shell::Reply{
          true,
          R"j({"signedIn":true,"account":{"email":"Ana@Example.com","deviceName":"studio (Linux)"},"offline":true})j"}));

  // Sign-out with the service down: the logout hangs up; everything local goes all the same.
  zovodevado::testing::AccountReply gone;
  // The service hangs up on logout. It is queued twice because the logout may be resent, and
  // before_reply logs "logout" so its place in the order shows.
  gone.hang_up = true;
  auto j = journal;
  gone.before_reply = [j] { j->add("logout"); };
  fake.enqueue("POST", "/v1/auth/logout", gone);
  fake.enqueue("POST", "/v1/auth/logout", gone);
  EXPECT_EQ(call("auth_sign_out"), (shell::Reply{true, "null"}));
  // The expected order: the local wind-down first, then the logout request, then dictation and the
  // remote link are stopped once more. The failing turn_host_off leaves no entry and does not stop
  // the rest.
  const std::vector<std::string> order = {"stop_dictation",
                                          "close_remote_link",
                                          "remove_account_pins acct-7|dev-7",
                                          "clear_computers_cache",
                                          "cancel_pending_chatgpt_login",
                                          "forget_engine_memory",
                                          "remote_control_sign_out",
                                          "logout",
                                          "stop_dictation",
                                          "close_remote_link"};
  auto steps = journal->take();
  // A resend of the logout on a reused connection may add a second "logout".
  std::erase_if(steps, [seen = false](const std::string& s) mutable {
    if (s != "logout") return false;
    return std::exchange(seen, true);
  });
  EXPECT_EQ(steps, order);
  // Despite the failed logout, both secrets are gone, the cloud switches are off and
  // remote_control is reset to unset.
  EXPECT_FALSE(secret("credentials"));
  EXPECT_FALSE(secret("device-key"));
  EXPECT_FALSE(state->settings.cloud_chat);
  EXPECT_FALSE(state->settings.cloud_consent);
  EXPECT_FALSE(state->settings.remote_control.has_value());
  EXPECT_EQ(call("auth_status"), (shell::Reply{true, std::string(kSignedOut)}));
}

// With no sign-in there is no logout request and no pins removal, but the rest of the wind-down
// runs in the same order.
TEST_F(AuthCommands, SignedOutAlreadyStillWindsDown) {
  EXPECT_EQ(call("auth_sign_out"), (shell::Reply{true, "null"}));
  EXPECT_EQ(fake.count("POST", "/v1/auth/logout"), 0u);
  const std::vector<std::string> order = {"stop_dictation",        "close_remote_link",
                                          "clear_computers_cache", "cancel_pending_chatgpt_login",
                                          "forget_engine_memory",  "remote_control_sign_out",
                                          "stop_dictation",        "close_remote_link"};
  EXPECT_EQ(journal->take(), order);
  EXPECT_FALSE(state->settings.cloud_chat);
}

// Each failure reaches the page as a reply with a code, and none of them runs a neighbour.
TEST_F(AuthCommands, FailuresReachThePage) {
  fake.enqueue("POST", "/v1/auth/email/verify",
               zovodevado::testing::json_reply(400, R"({"error":"invalid_code"})"));
  auto wrong = call("auth_verify", R"({"email":"a@x","code":"111111"})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.json.find(R"("code":"invalid_code")"), std::string::npos) << wrong.json;
  EXPECT_TRUE(journal->take().empty());  // neighbours run only after a sign-in

  // The malformed address is refused before any request is sent.
  auto bad_email = call("auth_start", R"({"email":"nobody"})");
  EXPECT_EQ(bad_email,
            (shell::Reply{false,
                          R"({"code":"invalid_email","message":"Enter a valid email address."})"}));
  EXPECT_EQ(fake.count("POST", "/v1/auth/email/start"), 0u);

  // A caller other than "ui" is refused before anything runs, so cloud_chat stays on.
  auto forbidden = call("auth_sign_out", "{}", "other");
  EXPECT_EQ(forbidden, (shell::Reply{false, R"({"code":"forbidden","message":"Not allowed."})"}));
  EXPECT_TRUE(journal->take().empty());
  EXPECT_TRUE(state->settings.cloud_chat);
}

}  // namespace
}  // namespace zovodevado::app
