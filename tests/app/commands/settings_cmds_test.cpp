/*
 * Tests settings_get and settings_set through CommandFixture, comparing the reply,
 * AppState::settings and the saved app-settings.json. DEFAULTS pins every key and its order in the
 * reply. A patch may change only the page's switches, and null leaves a field as it is. A failed
 * save still changes memory and reports success, and the next successful save writes everything.
 */
#include "app/settings_cmds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/settings.h"
#include "tests/app/commands/command_fixture.h"
#include "tests/support/test_support.h"

namespace zovodevado::app {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using zovodevado::testing::read_file;

class SettingsCommands : public CommandFixture {
 protected:
  fs::path file() const { return state->data_dir / "app-settings.json"; }
  // Reads the file independently of the in-memory settings.
  base::AppSettings on_disk() const { return base::load_settings(file()); }
};

// Fields the page has never set are false, or null for optional ones.
constexpr std::string_view DEFAULTS =
    R"({"developerTools":false,"creativeDismissed":false,"discoveryOptIn":false,)"
    R"("cloudChat":false,"cloudConsent":false,"credentialsInFile":false,)"
    R"("earlierSignInNotice":false,"remoteControl":null,"askBeforeRunning":null,)"
    R"("localVariant":null,"localModel":null,"velkaServer":null,"agentWorkspace":null,)"
    R"("webSearchOff":false})";

TEST_F(SettingsCommands, GetAnswersTheWholeRecordInFileOrder) {
  EXPECT_EQ(call("settings_get"), ok(std::string(DEFAULTS)));
  EXPECT_FALSE(fs::exists(file()));  // reading writes nothing
}

// Even an empty patch saves, so the file now exists and holds the defaults.
TEST_F(SettingsCommands, EmptyPatchChangesNothingAndWritesTheFile) {
  EXPECT_EQ(call("settings_set", R"({"patch":{}})"), ok(std::string(DEFAULTS)));
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_EQ(on_disk(), base::AppSettings{});
}

TEST_F(SettingsCommands, PatchSetsOnlyThePagesSwitches) {
  {
    std::lock_guard lock(state->settings_lock);
    state->settings.credentials_in_file = true;
    state->settings.agent_workspace = "/home/u/proj";
    state->settings.local_variant = "v1";
  }
  // The patch also tries credentialsInFile, agentWorkspace and askBeforeRunning; the expected
  // record shows all three are ignored.
  const auto reply =
      call("settings_set",
           R"({"patch":{"developerTools":true,"creativeDismissed":true,"discoveryOptIn":true,)"
           R"("cloudChat":true,"cloudConsent":true,"remoteControl":false,"webSearchOff":true,)"
           R"("askBeforeRunning":true,"credentialsInFile":false,"agentWorkspace":"/etc"}})");
  ASSERT_TRUE(reply.ok) << reply.json;
  base::AppSettings want;
  want.developer_tools = want.creative_dismissed = want.discovery_opt_in = true;
  want.cloud_chat = want.cloud_consent = want.web_search_off = true;
  want.remote_control = false;
  want.credentials_in_file = true;        // not the page's to change
  want.agent_workspace = "/home/u/proj";  // not the page's to change
  want.local_variant = "v1";
  // askBeforeRunning is stored by its own command only.
  EXPECT_EQ(state->settings, want);
  EXPECT_EQ(on_disk(), want);

  // null leaves a field as it is; remoteControl cannot be made absent again.
  ASSERT_TRUE(call("settings_set", R"({"patch":{"remoteControl":null,"cloudChat":false}})").ok);
  want.cloud_chat = false;
  EXPECT_EQ(state->settings, want);
  EXPECT_EQ(on_disk(), want);
}

TEST_F(SettingsCommands, FailedSaveKeepsTheChangeInMemoryAndTheNextSaveCatchesUp) {
  ASSERT_TRUE(call("settings_set", R"({"patch":{"cloudChat":true}})").ok);
  const std::string before = read_file(file());
  // A folder where the writer's temporary file must go makes every save fail.
  const fs::path blocker = state->data_dir / "app-settings.json.tmp";
  fs::create_directories(blocker / "x");
  const auto reply = call("settings_set", R"({"patch":{"developerTools":true}})");
  // The failed save still answers ok with the changed record, while the file keeps its earlier
  // content.
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_NE(reply.json.find(R"("developerTools":true)"), std::string::npos);
  EXPECT_EQ(read_file(file()), before);
  fs::remove_all(blocker);
  // Once the blocker is gone, the next save writes all three changes together.
  ASSERT_TRUE(call("settings_set", R"({"patch":{"webSearchOff":true}})").ok);
  const base::AppSettings disk = on_disk();
  EXPECT_TRUE(disk.developer_tools);
  EXPECT_TRUE(disk.cloud_chat);
  EXPECT_TRUE(disk.web_search_off);
}

// A wrong caller is refused, a wrongly typed field fails decoding, and a missing patch fails.
// After all three, memory is at defaults and no file exists.
TEST_F(SettingsCommands, BadPatchOrWrongCallerChangesNothing) {
  EXPECT_EQ(call("settings_set", R"({"patch":{"cloudChat":true}})", "other"),
            failed(std::string(FORBIDDEN)));
  const auto bad = call("settings_set", R"({"patch":{"askBeforeRunning":"yes"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("invalid args `patch` for command `settings_set`"), std::string::npos)
      << bad.json;
  EXPECT_FALSE(call("settings_set", R"({})").ok);
  EXPECT_EQ(state->settings, base::AppSettings{});
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace zovodevado::app
