/*
 * Tests the velka commands and velka_clear_cloud_settings against the account client, which talks
 * to the fixture's fake service. Each view reply is a five-flag JSON object built by expected().
 * Tests compare that object and count GET requests to MODELS_PATH to see when the cached access
 * answer is reused or renewed. They also check the model status, the settings in memory and in
 * app-settings.json, and the "model-status" events. The local permission and preparation hooks are
 * replaced by atomics, as in the model command tests.
 */
#include "app/velka.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "app/model_cmds.h"
#include "tests/app/chat/chat_fixture.h"
#include "tests/app/chat/runtime_stand_in.h"

namespace zovodevado::app::testing {
namespace {

using nlohmann::json;
using zovodevado::testing::json_reply;

// The fake service answers this path. Counting requests to it shows whether a command asked again
// or reused the cached answer.
constexpr std::string_view MODELS_PATH = "/v1/agents/models";

// A runtime whose stop is only counted.
class CountedRuntime final : public Running {
 public:
  // The counter is held by reference, so it must outlive the runtime that holds this object.
  explicit CountedRuntime(std::atomic<int>& stops) : stops_(stops) {}
  platform::Task<void> stop() override {
    stops_.fetch_add(1);
    co_return;
  }

 private:
  std::atomic<int>& stops_;
};

// The four cloud-choice commands against the real account client and the fake account service.
class VelkaCommands : public ChatFixture {
 protected:
  VelkaCommands() {
    ctx->neighbours.local_model_allowed = [this](AppState&) { return allowed.load(); };
    ctx->neighbours.prepare_local_model = [this] { prepared.fetch_add(1); };
    start();
  }
  // A 200 answer with one model; the tests below treat it as cloud being available.
  void service_lists_models() {
    service.set_fallback("GET", std::string(MODELS_PATH),
                         json_reply(200, R"({"data":[{"id":"m1","display_name":"Model 1"}]})"));
  }
  // On an error reply the test is marked failed and an empty JSON is returned, so the following
  // comparison fails instead of json::parse throwing.
  json view(std::string_view name, std::string_view args = "{}") {
    const shell::Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << r.json;
    return r.ok ? json::parse(r.json) : json();
  }
  // The nlohmann object compares by content, so key order does not matter here.
  static json expected(bool local, bool visible, bool cloud, bool locked, bool consent) {
    return {{"localAllowed", local},
            {"toggleVisible", visible},
            {"cloudChat", cloud},
            {"toggleLocked", locked},
            {"consent", consent}};
  }

  std::atomic<bool> allowed{true};
  std::atomic<int> prepared{0};
};

// Signed out, the info view hides the toggle and sends no request. When the local model is not
// allowed, refresh reports cloudChat and toggleLocked as true and sets the status to Unavailable.
TEST_F(VelkaCommands, SignedOutShowsNoToggleAndAsksNothing) {
  service_lists_models();
  EXPECT_EQ(view("velka_info"), expected(true, false, false, false, false));
  EXPECT_EQ(service.count("GET", MODELS_PATH), 0u);
  allowed = false;
  EXPECT_EQ(view("velka_refresh"), expected(false, false, true, true, false));
  EXPECT_EQ(state->chat_model_status.get(), chat::ChatModelStatus::of(chat::ModelState::Unavailable));
  EXPECT_EQ(call("velka_info", "{}", "other"), failed("forbidden", "Not allowed."));
}

// The first info call fetches and the second reuses that answer, so there is 1 request. Refresh
// always fetches, which makes 2.
TEST_F(VelkaCommands, TheViewReusesAnAnswerAndTheRefreshRenewsIt) {
  sign_in();
  service_lists_models();
  EXPECT_EQ(view("velka_info"), expected(true, true, false, false, false));
  EXPECT_EQ(view("velka_info"), expected(true, true, false, false, false));
  EXPECT_EQ(service.count("GET", MODELS_PATH), 1u);
  // The request carries the stored access token.
  EXPECT_EQ(service.requests_to("GET", MODELS_PATH)[0].header("authorization"), "Bearer access-0");
  allowed = false;
  // With local not allowed and models listed, the refreshed status is Cloud.
  EXPECT_EQ(view("velka_refresh"), expected(false, true, true, true, false));
  EXPECT_EQ(service.count("GET", MODELS_PATH), 2u);
  EXPECT_EQ(state->chat_model_status.get(), chat::ChatModelStatus::of(chat::ModelState::Cloud));
}

// Both the models list and the token refresh answer 401, so the client cannot recover a sign-in.
TEST_F(VelkaCommands, TheServiceSayingSignedOutHidesTheToggle) {
  sign_in();
  service.set_fallback("GET", std::string(MODELS_PATH),
                       json_reply(401, R"({"error":"unauthorized"})"));
  service.set_fallback("POST", "/v1/auth/refresh", json_reply(401, R"({"error":"invalid_grant"})"));
  allowed = false;
  const json v = view("velka_refresh");
  EXPECT_EQ(v["toggleVisible"], false);
  // Either status is accepted; the test does not pin which one an expired sign-in produces.
  const auto status = state->chat_model_status.get().state;
  EXPECT_TRUE(status == chat::ModelState::Unavailable || status == chat::ModelState::CloudOffline)
      << chat::state_word(status);
}

// Turning cloud off is stored as false, but where local cannot run the view still reports
// cloudChat true and locked, and the status stays Cloud.
TEST_F(VelkaCommands, SetCloudOffWhereLocalCannotRunStillReportsCloud) {
  sign_in();
  service_lists_models();
  allowed = false;
  EXPECT_EQ(view("velka_set_cloud", R"({"on":false})"), expected(false, true, true, true, false));
  EXPECT_FALSE(state->settings.cloud_chat);
  EXPECT_EQ(state->chat_model_status.get(), chat::ChatModelStatus::of(chat::ModelState::Cloud));
}

// Turning cloud on stops the running local runtime exactly once, removes it and saves the choice.
// Turning it off sends idle and then preparing, and begins one preparation.
TEST_F(VelkaCommands, CloudOnStopsTheRuntimeAndOffGoesBackToTheLocalModel) {
  sign_in();
  service_lists_models();
  std::atomic<int> stops{0};
  state->local_runtime = stand_in_runtime(handle.runtime(), std::make_unique<CountedRuntime>(stops));
  state->chat_model_status.set(chat::ChatModelStatus::of(chat::ModelState::Idle));
  EXPECT_EQ(view("velka_set_cloud", R"({"on":true})"), expected(true, true, true, false, false));
  EXPECT_EQ(stops.load(), 1);
  EXPECT_FALSE(state->local_runtime.has_value());
  EXPECT_EQ(state->chat_model_status.get(), chat::ChatModelStatus::of(chat::ModelState::Cloud));
  EXPECT_TRUE(base::load_settings(state->data_dir / "app-settings.json").cloud_chat);

  sink.clear();
  EXPECT_EQ(view("velka_set_cloud", R"({"on":false})"), expected(true, true, false, false, false));
  EXPECT_EQ(sink.payloads("model-status"),
            (std::vector<std::string>{R"({"state":"idle"})", R"({"state":"preparing"})"}));
  EXPECT_EQ(prepared.load(), 1);
}

// For both Preparing and Starting, a refresh answers the view but leaves the status untouched and
// sends no event.
TEST_F(VelkaCommands, RefreshLeavesAPreparationAlone) {
  sign_in();
  service_lists_models();
  allowed = false;
  for (auto s : {chat::ModelState::Preparing, chat::ModelState::Starting}) {
    state->chat_model_status.set(chat::ChatModelStatus::of(s));
    sink.clear();
    EXPECT_EQ(view("velka_refresh"), expected(false, true, true, true, false));
    EXPECT_EQ(state->chat_model_status.get().state, s);
    EXPECT_TRUE(sink.payloads("model-status").empty());
  }
}

TEST_F(VelkaCommands, ConsentChangesOnlyConsentAndSurvivesAnUnwritableSettingsFile) {
  // A directory at the settings file's path makes every save fail. Consent still changes in
  // memory, no status event is sent, and the next command's view already shows it.
  std::filesystem::create_directories(state->data_dir / "app-settings.json");  // cannot be written
  EXPECT_EQ(view("velka_consent", R"({"agree":true})"), expected(true, false, false, false, true));
  EXPECT_TRUE(state->settings.cloud_consent);
  EXPECT_TRUE(sink.payloads("model-status").empty());
  EXPECT_EQ(view("velka_set_cloud", R"({"on":true})"), expected(true, false, true, false, true));
}

// After sign-out cleanup, the access cache is empty and the saved file has cloud_chat and
// cloud_consent false and remote_control absent.
TEST_F(VelkaCommands, SignOutCleanUpResetsTheCloudSettingsAndTheCache) {
  sign_in();
  service_lists_models();
  EXPECT_EQ(view("velka_set_cloud", R"({"on":true})")["toggleVisible"], true);
  {
    std::lock_guard lock(state->settings_lock);
    state->settings.cloud_consent = true;
    state->settings.remote_control = true;
  }
  velka_clear_cloud_settings(*state);
  EXPECT_FALSE(state->cloud_client->access->get().has_value());
  const auto saved = base::load_settings(state->data_dir / "app-settings.json");
  EXPECT_FALSE(saved.cloud_chat);
  EXPECT_FALSE(saved.cloud_consent);
  EXPECT_FALSE(saved.remote_control.has_value());
}

}  // namespace
}  // namespace zovodevado::app::testing
