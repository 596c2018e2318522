/*
 * Tests the app commands (persona, onboarding mark, UI language, app info, self-test report)
 * through CommandFixture's dispatcher, and tests the agent engine choice functions directly.
 * Command tests check the reply, the in-memory AppState and agent.json. A data folder whose parent
 * is a plain file makes saves fail, which shows that changes stay in memory and that a later save
 * catches up. Engine tests lay out small executable scripts in a temporary folder to check how
 * installed and bundled engines are found, excluded and chosen. One of them runs in a child
 * process because it changes PATH, HOME and the engine choice variable.
 */
#include "app/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/base/persona.h"
#include "tests/app/commands/command_fixture.h"
#include "tests/support/test_support.h"

namespace zovodevado::app {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using zovodevado::testing::read_file;
using zovodevado::testing::run_in_child;
using zovodevado::testing::TempDir;
using zovodevado::testing::write_file;

// The failure reply for any persona save that cannot be written.
constexpr std::string_view SAVE_FAILED =
    R"({"code":"persona_save","message":"Could not save the agent's name."})";

class AppCommands : public CommandFixture {
 protected:
  // Reads what is on disk, independent of the in-memory persona.
  base::Persona file_persona() { return base::load_persona(state->data_dir / "agent.json"); }
  // Makes the data folder impossible to create: its parent is a plain file.
  void break_data_folder() {
    write_file(tmp / "blocker", "x");
    state->data_dir = tmp / "blocker" / "data";
  }
};

// Only the exact label "ui" passes. "other", "main" and "uix" are all refused, and nothing in
// memory or on disk changes.
TEST_F(AppCommands, OnlyTheUiWebViewMayCall) {
  const char* const names[] = {"app_info", "agent_persona", "agent_mark_onboarded", "settings_get"};
  for (const char* name : names) {
    EXPECT_EQ(call(name, "{}", "other"), failed(std::string(FORBIDDEN))) << name;
  }
  EXPECT_EQ(call("agent_set_name", R"({"name":"Zed"})", "main"), failed(std::string(FORBIDDEN)));
  EXPECT_EQ(call("ui_set_language", R"({"lang":"es"})", "uix"), failed(std::string(FORBIDDEN)));
  // Nothing was changed or written.
  EXPECT_FALSE(fs::exists(state->data_dir / "agent.json"));
  EXPECT_EQ(state->persona, base::Persona{});
  EXPECT_EQ(state->ui_language(), base::UiLanguage::English);
}

TEST_F(AppCommands, PersonaRenameCleansTheNameAndKeepsTheMark) {
  struct Case {
    std::string typed_json;
    std::string want_name;
  };
  // Names are trimmed; an empty or blank name falls back to "Ostra"; a line break becomes a space.
  // The 30-letter input is cut to its first 20 letters, "abcdefghijklmnopqrst".
  const Case cases[] = {
      {R"("  Nova  ")", "Nova"},
      {R"("")", "Ostra"},
      {R"("   ")", "Ostra"},
      {R"("abcdefghijklmnopqrstuvwxyzabcd")", "abcdefghijklmnopqrst"},
      {R"("Line\nbreak")", "Line break"},
  };
  for (const Case& c : cases) {
    const auto reply = call("agent_set_name", R"({"name":)" + c.typed_json + "}");
    EXPECT_EQ(reply, ok(R"({"name":")" + c.want_name + R"(","onboarded":false})")) << c.typed_json;
    EXPECT_EQ(file_persona().name, c.want_name);
  }
  // After the mark, a rename keeps onboarded true, so renaming never clears the mark.
  EXPECT_EQ(call("agent_mark_onboarded"), ok("null"));
  EXPECT_EQ(call("agent_set_name", R"({"name":"Zed"})"), ok(R"({"name":"Zed","onboarded":true})"));
  EXPECT_EQ(call("agent_persona"), ok(R"({"name":"Zed","onboarded":true})"));
  EXPECT_EQ(file_persona(), (base::Persona{"Zed", true}));
}

// Marking writes the file even when nothing changed. Once deleted, the file comes back with the
// default name and the mark.
TEST_F(AppCommands, MarkOnboardedRewritesTheFileEachTime) {
  EXPECT_EQ(call("agent_mark_onboarded"), ok("null"));
  const fs::path file = state->data_dir / "agent.json";
  ASSERT_TRUE(fs::exists(file));
  fs::remove(file);
  EXPECT_EQ(call("agent_mark_onboarded"), ok("null"));
  EXPECT_EQ(file_persona(), (base::Persona{"Ostra", true}));
}

// A failed save returns persona_save, but reading the persona afterwards shows the change was kept
// in memory.
TEST_F(AppCommands, FailedSaveIsReportedButTheChangeStaysInMemory) {
  break_data_folder();
  EXPECT_EQ(call("agent_mark_onboarded"), failed(std::string(SAVE_FAILED)));
  EXPECT_EQ(call("agent_persona"), ok(R"({"name":"Ostra","onboarded":true})"));
  EXPECT_EQ(call("agent_set_name", R"({"name":"Kit"})"), failed(std::string(SAVE_FAILED)));
  EXPECT_EQ(call("agent_persona"), ok(R"({"name":"Kit","onboarded":true})"));
  // Once the folder can be written again, the next save brings the file in line.
  state->data_dir = tmp / "data";
  EXPECT_EQ(call("agent_mark_onboarded"), ok("null"));
  EXPECT_EQ(file_persona(), (base::Persona{"Kit", true}));
}

// Eight concurrent calls, with even indexes renaming and odd ones marking. The file must parse
// undamaged, carry the mark and equal the in-memory persona.
TEST_F(AppCommands, ConcurrentRenamesAndMarksLeaveACompleteFile) {
  // Both commands save through the same temporary file; the saves must not interleave.
  std::vector<std::future<void>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i] {
      if (i % 2 == 0) {
        EXPECT_TRUE(call("agent_set_name", R"({"name":"N)" + std::to_string(i) + R"("})").ok);
      } else {
        EXPECT_TRUE(call("agent_mark_onboarded").ok);
      }
    }));
  }
  for (auto& r : runs)
    r.get();
  const base::PersonaLoad loaded = base::load_persona_checked(state->data_dir / "agent.json");
  EXPECT_FALSE(loaded.damaged);
  EXPECT_TRUE(loaded.persona.onboarded);
  EXPECT_EQ(loaded.persona, state->persona);
}

// Argument decoding runs first. A wrongly typed name from a wrong caller gets the invalid-args
// error, not forbidden.
TEST_F(AppCommands, ArgumentsAreCheckedBeforeTheCaller) {
  const auto reply = call("agent_set_name", R"({"name":5})", "other");
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.json.find("invalid args `name` for command `agent_set_name`"), std::string::npos)
      << reply.json;
}

TEST_F(AppCommands, UiLanguageFollowsThePage) {
  struct Case {
    std::string lang;
    base::UiLanguage want;
  };
  // Language words are trimmed and matched case-insensitively, and a region suffix such as "-MX"
  // still counts as Spanish. Unknown or empty words give English. "\\tes\\n" becomes
  // tab-es-newline after JSON decoding and is trimmed to "es".
  const Case cases[] = {
      {"  ES  ", base::UiLanguage::Spanish}, {"es-MX", base::UiLanguage::Spanish},
      {"en", base::UiLanguage::English},     {"fr", base::UiLanguage::English},
      {"", base::UiLanguage::English},       {"\\tes\\n", base::UiLanguage::Spanish},
  };
  // The language lives in the account client, shared by every copy (the cloud client's too).
  state->account_client.emplace(*account::AccountClient::create(
      handle.runtime(), std::make_shared<base::FileSecretStore>(tmp / "secrets.json"),
      "https://api.example.test"));
  // The copy is taken before any change, yet it follows every change, which shows the language is
  // shared among copies.
  const account::AccountClient copy = *state->account_client;
  for (const Case& c : cases) {
    EXPECT_EQ(call("ui_set_language", R"({"lang":")" + c.lang + R"("})"), ok("null")) << c.lang;
    EXPECT_EQ(state->ui_language(), c.want) << c.lang;
    EXPECT_EQ(copy.ui_language() == account::UiLanguage::Spanish,
              c.want == base::UiLanguage::Spanish);
  }
}

// The reply must start with the fixed version, platform and model fields, and its e2e flag must
// match self_test_built_in(). Without the ZOVODEVADO_E2E define, that flag must be false.
TEST_F(AppCommands, AppInfoDescribesThisBuild) {
  const std::string e2e = self_test_built_in() ? "true" : "false";
  // Whether an engine can be found depends on this computer; AgentEngine below pins that part.
  const auto reply = call("app_info");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(
      reply.json.rfind(R"({"version":"0.3.12","platform":"linux","modelName":"Tovira Lite",)", 0),
      0u)
      << reply.json;
  EXPECT_NE(reply.json.find(R"("e2e":)" + e2e + "}"), std::string::npos) << reply.json;
#if !defined(ZOVODEVADO_E2E)
  EXPECT_EQ(e2e, "false");
#endif
}

// When the self test is not built in, the report is refused and exit_status stays -1. When it is
// built in, only a report with done set ends the application, here with status 1 because ok is
// false.
TEST_F(AppCommands, SelfTestReportIsRefusedUnlessBuiltIn) {
  const std::string args = R"({"step":"boot","ok":true,"detail":"d","done":true})";
  if (!self_test_built_in()) {
    EXPECT_EQ(call("e2e_report", args), failed(std::string(FORBIDDEN)));
    EXPECT_EQ(handle.exit_status.load(), -1);  // the application keeps running
  } else {
    EXPECT_EQ(call("e2e_report", R"({"step":"s","ok":true,"detail":"","done":false})"), ok("null"));
    EXPECT_EQ(handle.exit_status.load(), -1);
    EXPECT_EQ(call("e2e_report", R"({"step":"end","ok":false,"detail":"","done":true})"),
              ok("null"));
    EXPECT_EQ(handle.exit_status.load(), 1);
  }
  // A missing argument fails at decoding, before anything else.
  const auto missing = call("e2e_report", R"({"step":"boot","ok":true,"done":true})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("invalid args `detail` for command `e2e_report`"), std::string::npos)
      << missing.json;
}

// ---- The agent engine program ----------------------------------------------------------------

void make_program(const fs::path& p) {
  // owner_all sets the execute bit; the lookup below passes over files without it.
  fs::create_directories(p.parent_path());
  write_file(p, "#!/bin/sh\n");
  fs::permissions(p, fs::perms::owner_all);
}

TEST(AgentEngine, ChoiceTable) {
  const InstalledAgentEngine installed{"/usr/bin/tovira", "/usr/bin/tovira-gateway"};
  const EnginePaths own{"/r/bin/tovira", "/r/bin/tovira-gateway", "/r/share/tovira/web-shell"};
  using K = AgentEngine::Kind;
  struct Case {
    bool has_installed, has_own;
    EngineChoice choice;
    std::optional<K> want;
  };
  // Automatic prefers an installed engine and falls back to the bundled one. An explicit choice
  // takes only its own kind and gives nothing when that kind is absent.
  const Case cases[] = {
      {true, true, EngineChoice::Automatic, K::Installed},
      {false, true, EngineChoice::Automatic, K::Bundled},
      {false, false, EngineChoice::Automatic, std::nullopt},
      {true, true, EngineChoice::Bundled, K::Bundled},
      {true, false, EngineChoice::Bundled, std::nullopt},
      {true, false, EngineChoice::Installed, K::Installed},
      {false, true, EngineChoice::Installed, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = choose_agent_engine(c.has_installed ? std::optional(installed) : std::nullopt,
                                   c.has_own ? std::optional(own) : std::nullopt, c.choice);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->kind, *c.want);
    }
  }
}

// Words are trimmed and case-insensitive. "bundle", the empty string and an invalid byte all fall
// back to Automatic, as does a missing value.
TEST(AgentEngine, ChoiceWords) {
  EXPECT_EQ(engine_choice_from(std::nullopt), EngineChoice::Automatic);
  EXPECT_EQ(engine_choice_from(" Bundled\n"), EngineChoice::Bundled);
  EXPECT_EQ(engine_choice_from("INSTALLED"), EngineChoice::Installed);
  EXPECT_EQ(engine_choice_from("bundle"), EngineChoice::Automatic);
  EXPECT_EQ(engine_choice_from(""), EngineChoice::Automatic);
  EXPECT_EQ(engine_choice_from("\xff"), EngineChoice::Automatic);
}

TEST(AgentEngine, InstalledEnginesInsideTheRuntimeFolderDoNotCount) {
  TempDir tmp;
  const fs::path runtime = tmp / "runtime";
  const fs::path own = runtime / "varodo-vira";
  make_program(own / "bin" / "tovira");
  make_program(own / "bin" / "tovira-gateway");
  const fs::path pathdir = tmp / "bin";
  make_program(pathdir / "tovira");
  make_program(pathdir / "tovira-gateway");

  EngineSearchDirs dirs;
  dirs.path = {own / "bin"};
  // A program inside the runtime folder's own install never counts as installed, even when reached
  // through a symlink from another folder.
  EXPECT_FALSE(find_installed_engine(dirs, {own}).has_value());
  // Through a link from another folder it is still the runtime folder's program.
  fs::create_directories(tmp / "linked");
  fs::create_symlink(own / "bin" / "tovira", tmp / "linked" / "tovira");
  dirs.path = {tmp / "linked"};
  EXPECT_FALSE(find_installed_engine(dirs, {own}).has_value());
  // The linked folder is skipped, so the search goes on to pathdir and takes both programs from
  // there.
  dirs.path = {tmp / "linked", pathdir};
  const auto found = find_installed_engine(dirs, {own});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->cli, pathdir / "tovira");
  EXPECT_EQ(found->gateway, pathdir / "tovira-gateway");

  // A program without its gateway, or one that is not executable, is passed over.
  const fs::path lonely = tmp / "lonely";
  make_program(lonely / "tovira");
  write_file(tmp / "noexec" / "tovira", "x");
  dirs.path = {lonely, tmp / "noexec"};
  // One folder has the program without its gateway and the other has a non-executable file, so
  // neither yields an engine.
  EXPECT_FALSE(find_installed_engine(dirs, {}).has_value());

  // An install path gives bin/ for both programs and a share/ web-shell folder, or nothing when
  // the programs are not there.
  EXPECT_EQ(engine_install_paths(own),
            (EnginePaths{own / "bin" / "tovira", own / "bin" / "tovira-gateway",
                         own / "share" / "tovira" / "web-shell"}));
  EXPECT_FALSE(engine_install_paths(lonely.parent_path() / "nothing").has_value());
}

TEST(AgentEngine, AppInfoFollowsTheEnvironmentChoice) {
  TempDir tmp;
  const fs::path runtime = tmp / "runtime";
  make_program(runtime / "varodo-vira" / "bin" / "tovira");
  make_program(runtime / "varodo-vira" / "bin" / "tovira-gateway");
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  // Runs in a child so the environment changes cannot leak into other tests. Each nonzero return
  // code names the step that failed.
  EXPECT_EQ(run_in_child([&] {
              // No installed engine can be found: an empty PATH and a home without one.
              ::setenv("PATH", "", 1);
              ::setenv("HOME", home.c_str(), 1);
              AppState state;
              state.runtime_folder = runtime;
              ::setenv("ZOVODEVADO_AGENT_ENGINE", "installed", 1);
              // Forcing "installed" when none exists gives nothing; there is no fallback to the
              // bundled copy.
              if (resolve_agent_engine(state)) return 1;
              ::setenv("ZOVODEVADO_AGENT_ENGINE", "bundled", 1);
              auto b = resolve_agent_engine(state);
              if (!b || b->kind != AgentEngine::Kind::Bundled) return 2;
              ::unsetenv("ZOVODEVADO_AGENT_ENGINE");
              if (!resolve_agent_engine(state)) return 3;
              // An installed engine wins over the runtime folder's copy.
              make_program(home / ".tovira" / "bin" / "tovira");
              make_program(home / ".tovira" / "bin" / "tovira-gateway");
              auto i = resolve_agent_engine(state);
              if (!i || i->kind != AgentEngine::Kind::Installed) return 4;
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace zovodevado::app
