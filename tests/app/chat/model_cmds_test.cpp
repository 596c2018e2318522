/*
 * Tests the chat model-status commands and the start, set and refresh functions behind them,
 * driven through ChatFixture's call() and its event sink. The fixture swaps the local-model
 * permission hook, the preparation hook and the cloud access source for lambdas that read shared
 * atomics. A test sets `allowed` and `access`, runs a command, and then checks the "model-status"
 * payloads in order and how many preparations began. The cases cover how prepare picks local,
 * cloud, unavailable or cloudOffline, how busy states block it, and how a refresh drops its result
 * when the status moves on while it waits.
 */
#include "app/model_cmds.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/velka.h"
#include "tests/app/chat/chat_fixture.h"

namespace zovodevado::app::testing {
namespace {

using chat::ChatModelStatus;
using chat::ModelState;

// What the account service answers to the access check in these tests.
enum class Access { SignedOut, Models, Fails };

// Each hook reads the atomics at call time, so a test can change permission or access between
// commands without rebuilding the context.
class ModelStatusCommands : public ChatFixture {
 protected:
  ModelStatusCommands() {
    ctx->neighbours.local_model_allowed = [this](AppState&) { return allowed.load(); };
    ctx->neighbours.prepare_local_model = [this] { prepared.fetch_add(1); };
    // Builds a new access source on each call. has_sign_in is false only for SignedOut, so both
    // Models and Fails look signed in.
    ctx->cloud_source = [this](AppState&) {
      chat::CloudAccessSource s;
      s.has_sign_in = [this] { return access.load() != Access::SignedOut; };
      // Counts every request. Only Access::Models answers Models; any other value answers Failed.
      s.list_models = [this]() -> platform::Task<chat::ModelListAnswer> {
        requests.fetch_add(1);
        co_return access.load() == Access::Models ? chat::ModelListAnswer::Models
                                                  : chat::ModelListAnswer::Failed;
      };
      return s;
    };
    start();
  }
  // Atomics so the hook lambdas and the test body can share these values without a lock.
  std::atomic<bool> allowed{true};
  std::atomic<Access> access{Access::SignedOut};
  std::atomic<int> prepared{0};
  std::atomic<int> requests{0};
};

// A fresh state reads as idle. Only the "ui" caller may ask; "main" is refused.
TEST_F(ModelStatusCommands, StartsIdle) {
  EXPECT_EQ(call("model_status"), ok(R"({"state":"idle"})"));
  EXPECT_EQ(call("model_status", "{}", "main"), failed("forbidden", "Not allowed."));
}

TEST_F(ModelStatusCommands, PrepareMovesTheStatusByTheCloudChoice) {
  struct Case {
    const char* name;
    ChatModelStatus from;
    bool allowed;
    bool cloud_chat;
    Access access;
    std::vector<std::string> events;  // "model-status" payloads, in order
    int prepared;
  };
  // Each row gives the starting status, local permission, the cloud_chat setting and the access
  // answer, then the expected events and preparation count. For example, "not allowed, service
  // down" has no local permission and a Failed answer, so the status goes to cloudOffline and
  // nothing is prepared. The Ready, Preparing and Starting rows send no event at all.
  const std::vector<Case> cases = {
      {"idle, local", ChatModelStatus::of(ModelState::Idle), true, false, Access::SignedOut,
       {R"({"state":"preparing"})"}, 1},
      {"failed, local again", ChatModelStatus::failed("no disk"), true, false, Access::Models,
       {R"({"state":"preparing"})"}, 1},
      {"cloud wished and available", ChatModelStatus::of(ModelState::Idle), true, true,
       Access::Models, {R"({"state":"cloud"})"}, 0},
      {"cloud wished, signed out: local", ChatModelStatus::of(ModelState::CloudOffline), true,
       true, Access::SignedOut, {R"({"state":"preparing"})"}, 1},
      {"not allowed, available", ChatModelStatus::of(ModelState::Idle), false, false,
       Access::Models, {R"({"state":"cloud"})"}, 0},
      {"not allowed, signed out", ChatModelStatus::of(ModelState::Idle), false, false,
       Access::SignedOut, {R"({"state":"unavailable"})"}, 0},
      {"not allowed, service down", ChatModelStatus::of(ModelState::Idle), false, false,
       Access::Fails, {R"({"state":"cloudOffline"})"}, 0},
      {"ready is busy", ChatModelStatus::ready("cpu", "vuvuza-ruve"), false, false, Access::Models,
       {}, 0},
      {"preparing is busy", ChatModelStatus::of(ModelState::Preparing), true, false,
       Access::Models, {}, 0},
      {"starting is busy", ChatModelStatus::of(ModelState::Starting), false, true, Access::Fails,
       {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status and the cached access answer are reset so each case asks the source again instead
    // of reusing the previous row's answer.
    state->chat_model_status.set(c.from);
    state->cloud_client->access->clear();
    {
      // cloud_chat is written under settings_lock, as the commands that read it expect.
      std::lock_guard lock(state->settings_lock);
      state->settings.cloud_chat = c.cloud_chat;
    }
    allowed = c.allowed;
    access = c.access;
    prepared = 0;
    sink.clear();
    // model_prepare answers null on every path, so the outcome is visible only through the events
    // and the counter.
    EXPECT_EQ(call("model_prepare"), ok("null"));
    EXPECT_EQ(sink.payloads("model-status"), c.events);
    EXPECT_EQ(prepared.load(), c.prepared);
    // Every status event, whatever the case, is addressed to the "ui" label.
    for (const auto& s : sink.sent()) EXPECT_EQ(s.label, "ui");
  }
}

// With no preparation hook, a start still moves to preparing and then to failed, carrying
// LOCAL_MODEL_MISSING_MESSAGE.
TEST_F(ModelStatusCommands, WithoutAPreparationTaskTheStartFailsVisibly) {
  ctx->neighbours.prepare_local_model = nullptr;
  start_local_model(*ctx);
  EXPECT_EQ(sink.payloads("model-status"),
            (std::vector<std::string>{R"({"state":"preparing"})",
                                      R"({"state":"failed","message":")" +
                                          std::string(LOCAL_MODEL_MISSING_MESSAGE) + R"("})"}));
  // Failed is not busy: the next start begins again.
  start_local_model(*ctx);
  // Four payloads means two per start, so the second start went through preparing and failed
  // again.
  EXPECT_EQ(sink.payloads("model-status").size(), 4u);
}

// The second start finds Preparing, which counts as busy, so it neither calls the hook nor sends
// an event.
TEST_F(ModelStatusCommands, TwoStartsBeginOnePreparation) {
  start_local_model(*ctx);
  start_local_model(*ctx);
  EXPECT_EQ(prepared.load(), 1);
  EXPECT_EQ(sink.payloads("model-status"), std::vector<std::string>{R"({"state":"preparing"})"});
}

// The same ready status set twice sends two events. A ready status without a model name leaves the
// "model" key out of the JSON.
TEST_F(ModelStatusCommands, SetSendsEveryTimeAndWritesReadyWithoutAModelName) {
  set_model_status(*ctx, ChatModelStatus::ready("vulkan", std::nullopt));
  set_model_status(*ctx, ChatModelStatus::ready("vulkan", std::nullopt));
  EXPECT_EQ(sink.payloads("model-status"),
            (std::vector<std::string>{R"({"state":"ready","backend":"vulkan"})",
                                      R"({"state":"ready","backend":"vulkan"})"}));
  EXPECT_EQ(call("model_status"), ok(R"({"state":"ready","backend":"vulkan"})"));
}

TEST_F(ModelStatusCommands, ARefreshThatWasOvertakenDropsItsResult) {
  allowed = false;
  access = Access::Models;
  // The access request waits at a gate, so the status can move on meanwhile.
  auto [gate_open, gate] = platform::make_watch<bool>(false);
  std::atomic<bool> asked{false};
  ctx->cloud_source = [&, gate = gate](AppState&) {
    chat::CloudAccessSource s;
    s.has_sign_in = [] { return true; };
    s.list_models = [&asked, gate]() -> platform::Task<chat::ModelListAnswer> {
      asked = true;
      platform::WatchReceiver<bool> g = gate;
      co_await g.wait_for_value(true);
      co_return chat::ModelListAnswer::Models;
    };
    return s;
  };
  // The refresh runs on the runtime, so the test body is free to change the status while the
  // refresh is parked at the gate.
  platform::TaskHandle refresh = handle.runtime().spawn("refresh", refresh_model_status(*ctx));
  // Waiting until list_models has been entered ensures the status change below happens after the
  // refresh started its request.
  ASSERT_TRUE(zovodevado::testing::wait_until([&] { return asked.load(); }));
  set_model_status(*ctx, ChatModelStatus::ready("cpu", "vuvuza-ruve"));
  gate_open.send(true);
  ASSERT_TRUE(refresh.wait_for(std::chrono::seconds(10)));
  // With local not allowed and models listed, the refresh alone would have chosen cloud. The ready
  // status set meanwhile stays, and only its one event is sent.
  EXPECT_EQ(state->chat_model_status.get(), ChatModelStatus::ready("cpu", "vuvuza-ruve"));
  EXPECT_EQ(sink.payloads("model-status"),
            std::vector<std::string>{R"({"state":"ready","backend":"cpu","model":"vuvuza-ruve"})"});
}

}  // namespace
}  // namespace zovodevado::app::testing
