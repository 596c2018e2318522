/*
 * The fixture is built in three steps: construct it, adjust ctx (usually its neighbours) in a
 * derived constructor or the test, then call start() to register the commands. call() dispatches
 * one command as a given caller and blocks until its reply. run() spawns a task on a fresh strand
 * of the same runtime and returns its value or rethrows its exception. Conversations and settings
 * are read and changed under the state's own locks, the same locks the commands use. The
 * destructor shuts the runtime down first.
 */
#pragma once
// The chat-space commands as the page reaches them: a dispatcher with every chat command
// registered, a state in a fresh data folder with a real account client (its secret store in the
// folder, its service the fake account service on 127.0.0.1), a recording event sink, the
// library list, and neighbours that record what they were asked to start.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat_context.h"
#include "app/shell/dispatcher.h"
#include "app/shell/events.h"
#include "app/state.h"
#include "core/account/account_client.h"
#include "core/account/credentials.h"
#include "core/base/secrets.h"
#include "core/platform/clock.h"
#include "tests/app/state/fake_app_handle.h"
#include "tests/fakes/account_service/fake_account_service.h"
#include "tests/support/test_support.h"

namespace zovodevado::app::testing {

// Every event the commands send, in order.
class RecordingSink final : public shell::EventSink {
 public:
  // One recorded event; emit_all records it with the label "*".
  struct Sent {
    std::string label;
    std::string name;
    std::string payload;
  };
  // Records the event and always reports success, so commands never see a failed emit.
  Status emit_to(std::string_view label, std::string name, std::string payload) override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::string(label), std::move(name), std::move(payload)});
    return {};
  }
  Status emit_all(std::string name, std::string payload) override {
    std::lock_guard lock(mu_);
    sent_.push_back({"*", std::move(name), std::move(payload)});
    return {};
  }
  // Returns a copy taken under the lock, so callers can walk it while commands keep emitting.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The payloads of one event name, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& s : sent()) {
      if (s.name == name) out.push_back(s.payload);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// The chat turns and picture replies chat_send started, kept until the test ends them.
class TurnRecorder {
 public:
  // Only records the inputs and never runs a turn, so the reply stays busy until the test calls
  // finish_chat_reply with the recorded owner.
  void turn(ChatTurnInputs in) {
    std::lock_guard lock(mu_);
    turns_.push_back(std::move(in));
  }
  void image(ChatImageInputs in) {
    std::lock_guard lock(mu_);
    images_.push_back(std::move(in));
  }
  std::size_t turn_count() const {
    std::lock_guard lock(mu_);
    return turns_.size();
  }
  std::size_t image_count() const {
    std::lock_guard lock(mu_);
    return images_.size();
  }
  // A copy of the stop receiver of turn `i` (the recorded inputs keep theirs).
  platform::WatchReceiver<bool> turn_stop(std::size_t i) const {
    std::lock_guard lock(mu_);
    // at() throws if fewer than i + 1 turns were recorded.
    return turns_.at(i).stop;
  }
  ChatTurnInputs turn_at(std::size_t i) const {
    std::lock_guard lock(mu_);
    return turns_.at(i);
  }
  ChatImageInputs image_at(std::size_t i) const {
    std::lock_guard lock(mu_);
    return images_.at(i);
  }

 private:
  mutable std::mutex mu_;
  std::deque<ChatTurnInputs> turns_;
  std::deque<ChatImageInputs> images_;
};

class ChatFixture : public ::testing::Test {
 protected:
  ChatFixture()
      : dispatcher([this](std::move_only_function<void()> task) {
          boost::asio::post(handle.runtime().executor(), std::move(task));
        }) {
    state = std::make_shared<AppState>();
    state->data_dir = tmp.path() / "data";
    // Created up front so the secret store and the conversation file can be written there.
    std::filesystem::create_directories(state->data_dir);
    state->secrets = std::make_shared<base::FileSecretStore>(state->data_dir / "secrets.json");
    account::AccountClientOptions options;
    options.data_dir = state->data_dir;
    auto client =
        account::AccountClient::create(handle.runtime(), state->secrets, service.base_url(), options);
    EXPECT_TRUE(client.has_value());
    // The cloud client is built only when the account client exists, and shares that client.
    if (client) {
      state->account_client = *client;
      state->cloud_client = std::make_shared<CloudClient>(CloudClient{*client, std::chrono::seconds(60)});
    }
    // A fresh folder has no conversation file, so the store starts from whatever the loader gives
    // for a missing file, with its path set for later saves.
    state->conversations = chat::load_conversations(state->data_dir / "conversations.json");
    handle.manage_state(state);
    handle.manage_attach(attach);

    ctx = std::make_shared<ChatContext>();
    ctx->handle = &handle;
    ctx->sink = &sink;
    // Captures the shared pointer by value, so the lambda does not depend on the fixture's this.
    ctx->attach = [a = attach] { return a; };
    // Chat turns and picture replies are recorded instead of started.
    ctx->neighbours.run_chat_turn = [this](ChatTurnInputs in) { turns.turn(std::move(in)); };
    ctx->neighbours.run_chat_image = [this](ChatImageInputs in) { turns.image(std::move(in)); };
  }

  // Runs before any member is destroyed.
  ~ChatFixture() override { handle.runtime().shutdown(); }

  // Registers the commands; call after adjusting `ctx`.
  void start() {
    EXPECT_TRUE(register_chat_commands(dispatcher, ctx));
    dispatcher.set_managed(shell::USES_APP_STATE | shell::USES_VELKA_ATTACH);
  }

  // Stores credentials directly, without a round-trip to the service. The access token stays valid
  // for a day, so commands can use it as is.
  void sign_in() {
    account::Credentials c;
    c.refresh_token = "refresh-0";
    c.access_token = "access-0";
    c.access_expires_at = platform::utc_now() + std::chrono::hours(24);
    c.account_id = "acct-1";
    c.email = "ana@example.com";
    c.device_id = "dev-1";
    c.device_name = "desk (Linux)";
    ASSERT_TRUE(state->account_client->save_credentials(c).has_value());
  }

  shell::Reply call(std::string_view name, std::string_view args = "{}",
                    std::string_view caller = "ui") {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    dispatcher.dispatch({caller, name, shell::Body::from_json(args)},
                        [promise](shell::Reply r) { promise->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {false, "no answer"};
    }
    return future.get();
  }

  // Runs a task on a strand of the runtime and waits for it.
  template <class T>
  T run(platform::Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(handle.runtime().make_strand(), std::move(task),
                          [promise](std::exception_ptr e, T value) {
                            if (e) promise->set_exception(e);
                            else promise->set_value(std::move(value));
                          });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
  void run(platform::Task<void> task) {
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(handle.runtime().make_strand(), std::move(task),
                          [promise](std::exception_ptr e) {
                            if (e) promise->set_exception(e);
                            else promise->set_value();
                          });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    future.get();
  }

  // A conversation added straight to the store.
  chat::Conversation add_conversation(std::string title = "Chat") {
    chat::Conversation c = chat::Conversation::create();
    c.title = std::move(title);
    std::lock_guard lock(state->conversations_lock);
    state->conversations.conversations.push_back(c);
    return c;
  }
  std::vector<chat::Conversation> conversations() {
    std::lock_guard lock(state->conversations_lock);
    return state->conversations.conversations;
  }
  // Makes every later save of "conversations.json" fail: its folder is a regular file.
  void break_conversation_saves() {
    // A regular file named "blocker" means the folder "blocker/" can never exist, so every later
    // save to that path fails.
    zovodevado::testing::write_file(tmp.path() / "blocker", "x");
    std::lock_guard lock(state->conversations_lock);
    state->conversations.path = tmp.path() / "blocker" / "conversations.json";
  }
  void mend_conversation_saves() {
    std::lock_guard lock(state->conversations_lock);
    state->conversations.path = state->data_dir / "conversations.json";
  }

  static shell::Reply ok(std::string json) { return {true, std::move(json)}; }
  // Builds the error JSON by plain concatenation with no escaping, so code and message must
  // contain no quote or backslash.
  static shell::Reply failed(std::string_view code, std::string_view message) {
    return {false, R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
                       R"("})"};
  }

  zovodevado::testing::TempDir tmp;
  zovodevado::testing::FakeAccountService service;
  FakeAppHandle handle;
  RecordingSink sink;
  TurnRecorder turns;
  std::shared_ptr<AppState> state;
  std::shared_ptr<VelkaAttach> attach = std::make_shared<VelkaAttach>();
  std::shared_ptr<ChatContext> ctx;
  // Declared last: built after the handle it posts to and destroyed first.
  shell::Dispatcher dispatcher;
};

}  // namespace zovodevado::app::testing
