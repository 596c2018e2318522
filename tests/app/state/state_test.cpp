/*
 * Tests the app's start-up, photo sweep, shutdown and dropped-file handling against a fake app
 * handle. The Setup cases each run in a child process, because setup_app reads the data folder,
 * account address, runtime folder and language from the environment. Each child calls prepare_env
 * first and reports any failure through a non-zero exit status. The Shutdown fixture fills
 * AppState with real /bin/sleep children wrapped in StandIn objects, which append their names to a
 * shared StopLog once stopped. The cases then compare the stop order and use reaped to check that
 * every pid is gone. Shutdown only reaches state the handle holds, so cases hand it over through
 * manage_state first.
 */
#include "app/state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/settings.h"
#include "core/chat/conversations.h"
#include "core/platform/process.h"
#include "tests/app/chat/runtime_stand_in.h"
#include "tests/app/state/fake_app_handle.h"
#include "tests/support/test_support.h"

namespace zovodevado::app {
namespace {

namespace fs = std::filesystem;
using testing::FakeAppHandle;
using app::testing::stand_in_runtime;
using zovodevado::testing::file_exists;
using zovodevado::testing::read_file;
using zovodevado::testing::run_in_child;
using zovodevado::testing::TempDir;
using zovodevado::testing::wait_until;
using zovodevado::testing::write_file;

// ---- Setup (the environment decides the data folder, so each case runs in a child) ---------

// Clears what the setup reads from the environment and points the data folder at `dir`.
void prepare_env(const fs::path& dir) {
  ::setenv("ZOVODEVADO_DATA_DIR", dir.c_str(), 1);
  // Unsetting these keeps the parent's account address, runtime folder and locale from leaking
  // into the child. The language case sets LANG again afterwards to choose its own language.
  for (const char* name :
       {"TOVIRA_API_BASE", "ZOVODEVADO_RUNTIME_DIR", "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
    ::unsetenv(name);
  }
}

// Returns 1 as the child's exit status, so the parent's EXPECT_EQ against 0 fails while stderr
// names the step that failed.
int fail(const char* what) {
  std::fprintf(stderr, "failed: %s\n", what);
  return 1;
}

TEST(Setup, FreshDataFolderMarksCredentialsOnceAndOpensTheWindowLast) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  EXPECT_EQ(run_in_child([&] {
              prepare_env(dir);
              FakeAppHandle handle;
              if (!setup_app(handle)) return fail("setup");
              const auto state = handle.state();
              if (!state) return fail("state managed");
              // The fake records each hand-over by name. State must be managed and attached before
              // the window opens, and the window comes last.
              if (handle.calls() != std::vector<std::string>{"state", "attach", "window"}) {
                return fail("order of state, attach, window");
              }
              // A fresh folder marks sign-in storage as kept in the file. No notice is raised,
              // because the folder held no earlier data.
              if (!state->settings.credentials_in_file) return fail("credentialsInFile");
              if (state->settings.earlier_sign_in_notice) return fail("notice stays false");
              const auto saved = base::load_settings(dir / "app-settings.json");
              if (saved != state->settings) return fail("settings written");
              // An attached list still at generation 0 shows that nothing was loaded from the new
              // folder.
              if (handle.attach()->list.generation() != 0) return fail("empty attach");
              if (state->runtime_folder) return fail("no runtime folder");
              if (state->image_feature.service->config().server_program) return fail("no program");
              if (!state->agent_state.account()) return fail("agent state has the account");
              // The outer optional shows the window was given a language argument at all. The
              // empty inner one means no language was found, since prepare_env unset every locale
              // variable.
              if (handle.window_language() != std::optional<std::optional<base::UiLanguage>>(
                                                  std::optional<base::UiLanguage>())) {
                return fail("no language found: no script");
              }
              return 0;
            }),
            0);
}

TEST(Setup, EarlierDataWithoutStoredSignInRaisesTheNoticeOnce) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  // An existing conversations file marks the folder as holding earlier data. That, with no stored
  // sign-in, is what raises the notice.
  write_file(dir / "conversations.json", "[]");
  EXPECT_EQ(run_in_child([&] {
              prepare_env(dir);
              {
                FakeAppHandle handle;
                if (!setup_app(handle)) return fail("first setup");
                const auto s = handle.state();
                if (!s->settings.credentials_in_file || !s->settings.earlier_sign_in_notice) {
                  return fail("notice raised");
                }
              }
              // This text is read after the first handle is gone and compared after the second
              // setup. The match proves the second run keeps the notice without rewriting the
              // settings file.
              const std::string first = read_file(dir / "app-settings.json");
              if (first.empty()) return fail("saved");
              {
                FakeAppHandle handle;
                if (!setup_app(handle)) return fail("second setup");
                if (!handle.state()->settings.earlier_sign_in_notice) return fail("kept");
              }
              if (read_file(dir / "app-settings.json") != first) return fail("unchanged");
              return 0;
            }),
            0);
}

TEST(Setup, RefusedAccountAddressEndsStartUpWithoutAWindow) {
  TempDir tmp;
  EXPECT_EQ(run_in_child([&] {
              prepare_env(tmp / "data");
              ::setenv("TOVIRA_API_BASE", "http://example.com", 1);
              FakeAppHandle handle;
              auto r = setup_app(handle);
              if (r) return fail("setup must fail");
              if (r.error().code() != "config") return fail("config error");
              if (!handle.calls().empty()) return fail("nothing handed over, no window");
              return 0;
            }),
            0);
}

TEST(Setup, WindowFailureEndsStartUp) {
  TempDir tmp;
  EXPECT_EQ(run_in_child([&] {
              prepare_env(tmp / "data");
              FakeAppHandle handle;
              // Making the fake's window step fail shows that setup returns that error unchanged
              // instead of carrying on.
              handle.window_result = unexpected(PublicError("window", "No display."));
              auto r = setup_app(handle);
              if (r || r.error().code() != "window") return fail("window error returned");
              return 0;
            }),
            0);
}

TEST(Setup, LanguageGoesToTheAccountClientAndTheWindow) {
  TempDir tmp;
  EXPECT_EQ(run_in_child([&] {
              prepare_env(tmp / "data");
              ::setenv("LANG", "es_ES.UTF-8", 1);
              FakeAppHandle handle;
              if (!setup_app(handle)) return fail("setup");
              if (handle.state()->ui_language() != base::UiLanguage::Spanish) {
                return fail("account language");
              }
              if (handle.window_language() !=
                  std::optional<std::optional<base::UiLanguage>>(base::UiLanguage::Spanish)) {
                return fail("window language");
              }
              return 0;
            }),
            0);
}

TEST(Setup, RuntimeFolderFromTheVariableOrTheResources) {
  TempDir tmp;
  const fs::path resources = tmp / "res";
  const fs::path own = tmp / "own-runtime";
  fs::create_directories(resources / "runtime");
  fs::create_directories(own);
  EXPECT_EQ(run_in_child([&] {
              prepare_env(tmp / "data");
              FakeAppHandle handle;
              handle.resources = resources;
              ::setenv("ZOVODEVADO_RUNTIME_DIR", own.c_str(), 1);
              // runtime_dir prefers an existing folder named by the variable. A missing, empty or
              // non-UTF-8 value falls back to the runtime folder inside the resources. With no
              // such folder, or no resources at all, it yields nothing.
              if (runtime_dir(handle) != own) return fail("variable");
              ::setenv("ZOVODEVADO_RUNTIME_DIR", (tmp / "missing").c_str(), 1);
              if (runtime_dir(handle) != resources / "runtime")
                return fail("missing falls through");
              ::setenv("ZOVODEVADO_RUNTIME_DIR", "", 1);
              if (runtime_dir(handle) != resources / "runtime") return fail("empty falls through");
              ::setenv("ZOVODEVADO_RUNTIME_DIR", "\xff", 1);
              if (runtime_dir(handle) != resources / "runtime") return fail("not UTF-8");
              handle.resources = tmp / "no-such-resources";
              if (runtime_dir(handle)) return fail("none");
              handle.resources.reset();
              if (runtime_dir(handle)) return fail("no resource folder");

              ::setenv("ZOVODEVADO_RUNTIME_DIR", own.c_str(), 1);
              // With the variable pointing at own, setup builds the image server path as
              // own/image/tovira-image and gives the image service a 180-second idle limit.
              if (!setup_app(handle)) return fail("setup");
              const auto& image = handle.state()->image_feature.service->config();
              if (image.server_program != (own / "image" / "tovira-image").string()) {
                return fail("image program");
              }
              if (image.idle != std::chrono::seconds(180)) return fail("idle");
              return 0;
            }),
            0);
}

// image_figures only looks at the model whose id is vuvuza-ruve; a missing model or one with no
// variants yields the default {1.9, 1.0}. Otherwise the first figure is the variant's size and the
// second is its minimum memory minus that size, floored at zero. Here the 2.5 GB variant is used
// over the 9.0 GB one, so 4.0 - 2.5 gives 1.5. For the 3.0 GB variant, 2.0 - 3.0 would be -1.0 and
// becomes 0.0.
TEST(Setup, ImageFiguresFromTheChatModel) {
  auto model = [](std::string id, std::vector<std::pair<double, double>> variants) {
    catalog::CatalogModel m;
    m.id = std::move(id);
    for (auto [size, memory] : variants) {
      catalog::Variant v;
      v.size_gb = size;
      v.min_memory_gb = memory;
      m.variants.push_back(v);
    }
    return m;
  };
  struct Case {
    std::vector<catalog::CatalogModel> models;
    ImageFigures want;
  };
  const Case cases[] = {
      {{}, {1.9, 1.0}},
      {{model("other", {{4.0, 8.0}})}, {1.9, 1.0}},
      {{model("vuvuza-ruve", {})}, {1.9, 1.0}},
      {{model("vuvuza-ruve", {{2.5, 4.0}, {9.0, 20.0}})}, {2.5, 1.5}},
      {{model("vuvuza-ruve", {{3.0, 2.0}})}, {3.0, 0.0}},  // never below zero
  };
  for (const Case& c : cases) {
    catalog::Catalog cat;
    cat.models = c.models;
    EXPECT_EQ(image_figures(cat), c.want);
  }
}

// ---- The photo sweep ---------------------------------------------------------------------

void age(const fs::path& p, std::chrono::seconds by) {
  // Sets both the access and modification times to now minus by, so the sweep sees the file as
  // that old. A failed utime aborts the test at once.
  const auto when = std::chrono::system_clock::now() - by;
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  struct utimbuf times {
    t, t
  };
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// Of the four files, only the one that is old, named as a 32-character .jpg and referenced by no
// attachment is deleted. The 25-hour-old unreferenced photo goes. The 30-day-old referenced photo,
// the fresh photo and the aged text file stay.
TEST(PhotoSweep, RemovesOnlyOldUnreferencedPhotos) {
  TempDir tmp;
  AppState state;
  state.data_dir = tmp.path();
  const fs::path photos = tmp / "photos";
  fs::create_directories(photos);
  const std::string kept_old = std::string(32, 'a') + ".jpg";
  const std::string gone_old = std::string(32, 'b') + ".jpg";
  const std::string young = std::string(32, 'c') + ".jpg";
  for (const auto& n : {kept_old, gone_old, young})
    write_file(photos / n, "jpeg");
  write_file(photos / "notes.txt", "not a photo");
  age(photos / kept_old, std::chrono::hours(24 * 30));
  age(photos / gone_old, std::chrono::hours(25));
  age(photos / "notes.txt", std::chrono::hours(25));

  chat::Conversation c = chat::Conversation::create();
  chat::Message m = chat::Message::create(chat::MessageRole::User, "look");
  // The stored photo name goes in the third field; it is this name, not the display name p.jpg,
  // that keeps kept_old from being swept.
  m.attachments.push_back(chat::MessageAttachment{"p.jpg", "", kept_old});
  c.messages.push_back(m);
  state.conversations.conversations.push_back(c);

  prune_unreferenced_photos(state);
  EXPECT_TRUE(file_exists(photos / kept_old));
  EXPECT_FALSE(file_exists(photos / gone_old));
  EXPECT_TRUE(file_exists(photos / young));
  EXPECT_TRUE(file_exists(photos / "notes.txt"));
  // The store itself is untouched.
  EXPECT_EQ(state.conversations.conversations.size(), 1u);
}

// ---- Shutdown ----------------------------------------------------------------------------

// The order in which things were stopped, as names.
struct StopLog {
  // Stops run as tasks on the runtime while the test thread reads the log, so add and get both
  // take the mutex, and get returns a copy.
  std::mutex mu;
  std::vector<std::string> names;
  void add(std::string n) {
    std::lock_guard lock(mu);
    names.push_back(std::move(n));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return names;
  }
};

// A real child process standing in for the runtime, the engine or the image server; it is
// recorded once it has been stopped (killed and reaped).
class StandIn final : public Running {
 public:
  StandIn(std::string name, std::shared_ptr<StopLog> log, std::unique_ptr<platform::Child> child)
      : name_(std::move(name)), log_(std::move(log)), inner_(std::move(child)) {}
  // The name is added only after the inner stop has finished, so the log order is the order in
  // which stops completed.
  platform::Task<void> stop() override {
    co_await inner_.stop();
    log_->add(name_);
  }

 private:
  std::string name_;
  std::shared_ptr<StopLog> log_;
  RunningChild inner_;
};

class StandInEngine final : public ImageEngine {
 public:
  explicit StandInEngine(std::unique_ptr<StandIn> process) : process_(std::move(process)) {}
  std::string name() const override { return "sdcpp"; }
  platform::Task<void> stop() override { co_await process_->stop(); }

 private:
  std::unique_ptr<StandIn> process_;
};

// A stop that never ends by itself (a child that ignores every signal, say).
class Hanging final : public Running {
 public:
  // Sleeps for an hour, standing for a stop that never returns, so only a caller's deadline can
  // get past it.
  platform::Task<void> stop() override {
    co_await platform::system_clock().sleep_for(std::chrono::hours(1));
  }
};

struct RecordingGateway final : AgentState::Gateway {
  explicit RecordingGateway(std::shared_ptr<StopLog> l) : log(std::move(l)) {}
  // Logging from the destructor records the moment the state drops its last reference to the
  // gateway, which is how the gateway's place in the stop order is seen.
  ~RecordingGateway() override { log->add("gateway"); }
  std::shared_ptr<StopLog> log;
};

bool reaped(pid_t pid) {
  // Signal 0 only probes the pid, and a zombie still answers it, so ESRCH shows the child was both
  // ended and reaped.
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<StopLog>();
    // These hooks are process-wide and run even when no state is managed; both write to this
    // case's log.
    shutdown_hooks().stop_dictation = [l = log] { l->add("dictation"); };
    shutdown_hooks().cancel_pending_chatgpt_login = [l = log]() -> platform::Task<void> {
      l->add("chatgpt");
      co_return;
    };
    state = std::make_shared<AppState>();
    state->data_dir = tmp.path();
    state->image_feature.service = std::make_shared<ImageService>(ImageServiceConfig{});
  }
  // Resetting the global hooks keeps later cases from writing into a log that belongs to a
  // finished fixture.
  void TearDown() override { shutdown_hooks() = {}; }

  std::unique_ptr<StandIn> child(std::string name) {
    platform::SpawnOptions o;
    // sleep 600 outlives any case, so a pid that is gone afterwards was ended by shutdown. Its
    // output is discarded.
    o.program = "/bin/sleep";
    o.args = {"600"};
    o.out = platform::Stdio::Null;
    o.err = platform::Stdio::Null;
    auto c = platform::Child::spawn(handle.runtime().executor(), o);
    EXPECT_TRUE(c.has_value());
    // Each pid is kept so the case can check afterwards that it was reaped.
    pids.push_back((*c)->pid());
    return std::make_unique<StandIn>(std::move(name), log, std::move(*c));
  }

  // Fills every slot with something running.
  void fill() {
    state->local_runtime = stand_in_runtime(handle.runtime(), child("runtime"));
    EngineProcess engine;
    engine.processes.push_back(child("engine"));
    engine.processes.push_back(child("engine-gateway"));
    state->engine_process = std::move(engine);
    // The state holds the only reference to this gateway, so its destructor logs when shutdown
    // clears the slot.
    state->agent_state.set_local_gateway(std::make_shared<RecordingGateway>(log), {"s1"});
    state->agent_state.set_dropped_files({"/tmp/a.txt"});
    ImageMcpServer mcp;
    mcp.token = std::string(64, 'f');
    // An hour-long task that only shutdown's cancellation can finish. Its handle is kept so the
    // case can check that it ended.
    mcp.listener = handle.runtime().spawn("listener", []() -> platform::Task<void> {
      co_await platform::system_clock().sleep_for(std::chrono::hours(1));
    });
    listener = mcp.listener;
    state->image_feature.mcp = std::move(mcp);
    // set_engine is a coroutine, so it runs on the runtime, and fill waits for it before
    // returning.
    run([this]() -> platform::Task<void> {
      co_await state->image_feature.service->set_engine(
          std::make_unique<StandInEngine>(child("image")));
    });
  }

  // Runs a task on the runtime and waits for it.
  void run(std::function<platform::Task<void>()> make) {
    auto task = handle.runtime().spawn("test", std::move(make));
    // Thirty seconds bounds a hanging case. The ASSERT only returns from this helper, so the
    // calling case carries on after a failure.
    ASSERT_TRUE(task.wait_for(std::chrono::seconds(30)));
  }

  TempDir tmp;
  FakeAppHandle handle;
  std::shared_ptr<StopLog> log;
  std::shared_ptr<AppState> state;
  std::vector<pid_t> pids;
  platform::TaskHandle listener;
};

TEST_F(Shutdown, StopsEverythingInOrderAndReapsEveryChild) {
  fill();
  handle.manage_state(state);
  run([this]() -> platform::Task<void> { co_await AppState::shutdown(handle); });

  // Dictation and the pending-login hook are the process-wide steps. The runtime stops between
  // them, and the gateway is released after it. The engine's two processes and then the image
  // engine come last, each after the one before has finished.
  EXPECT_EQ(log->get(), (std::vector<std::string>{"dictation", "runtime", "gateway", "chatgpt",
                                                  "engine", "engine-gateway", "image"}));
  for (pid_t pid : pids)
    EXPECT_TRUE(reaped(pid)) << pid;
  EXPECT_FALSE(state->local_runtime.has_value());
  EXPECT_FALSE(state->engine_process.has_value());
  EXPECT_FALSE(state->image_feature.mcp.has_value());
  EXPECT_FALSE(state->image_feature.service->has_engine());
  EXPECT_FALSE(state->agent_state.has_local_gateway());
  EXPECT_TRUE(state->agent_state.take_dropped_files().empty());
  // The listener was told to stop; it would otherwise sleep for an hour.
  EXPECT_TRUE(wait_until([&] { return listener.is_finished(); }));

  // A second run finds every slot empty.
  run([this]() -> platform::Task<void> { co_await AppState::shutdown(handle); });
  // The second run logs only the two hooks, taking the log from 7 to 9 entries, because the first
  // run emptied every slot.
  EXPECT_EQ(log->get().size(), 7u + 2u);  // only the two process-wide steps ran again
}

TEST_F(Shutdown, WithoutStateOnlyVoiceTypingStops) {
  fill();  // filled but never handed to the shell
  // With no state managed, shutdown has nothing to reach, so only the dictation hook runs; even
  // the pending-login hook does not.
  run([this]() -> platform::Task<void> { co_await AppState::shutdown(handle); });
  EXPECT_EQ(log->get(), std::vector<std::string>{"dictation"});
  EXPECT_TRUE(state->local_runtime.has_value());
  // The stand-ins are still ended by the test's own shutdown of the state.
  handle.manage_state(state);
  // Once managed, the same state is stopped in full, which ends the sleep children before the
  // fixture goes away.
  run([this]() -> platform::Task<void> { co_await AppState::shutdown(handle); });
  for (pid_t pid : pids)
    EXPECT_TRUE(reaped(pid)) << pid;
}

TEST_F(Shutdown, WindowStopsTheChatTurnFirstAndIsBounded) {
  // make_watch returns a sender and a receiver that start at false. The window path must set it
  // before any slow step, so the running chat turn sees the stop even though shutdown then stalls.
  auto [stop, turn] = platform::make_watch(false);
  state->chat_stop_signal = std::move(stop);
  // The runtime's stop hangs; the engine after it is never reached within the deadline.
  state->local_runtime = stand_in_runtime(handle.runtime(), std::make_unique<Hanging>());
  EngineProcess engine;
  engine.processes.push_back(child("engine"));
  state->engine_process = std::move(engine);
  handle.manage_state(state);

  // The 200 ms bound lets the call give up on the hanging runtime stop and return; without it the
  // case would wait an hour.
  on_main_window_destroyed(handle, std::chrono::milliseconds(200));

  EXPECT_TRUE(turn.get());
  EXPECT_EQ(log->get(), std::vector<std::string>{"dictation"});
  EXPECT_TRUE(state->engine_process.has_value());  // abandoned at the hanging step
  // What was left is still ended by a later run, as the update path and the window may both run.
  state->local_runtime.reset();
  run([this]() -> platform::Task<void> { co_await AppState::shutdown(handle); });
  for (pid_t pid : pids)
    EXPECT_TRUE(reaped(pid)) << pid;
}

TEST_F(Shutdown, WindowPathFinishesWhenNothingHangs) {
  fill();
  handle.manage_state(state);
  // With nothing hanging, the default bound is never reached, and all seven stops are logged.
  on_main_window_destroyed(handle);
  EXPECT_EQ(log->get().size(), 7u);
  for (pid_t pid : pids)
    EXPECT_TRUE(reaped(pid)) << pid;
}

// Each drop replaces the earlier list instead of appending to it, and taking the list hands it
// over once and leaves it empty. A drop before any state is managed is ignored.
TEST(DroppedFiles, ReplaceTheListAndAreTakenOnce) {
  TempDir tmp;
  FakeAppHandle handle;
  on_files_dropped(handle, {"/x"});  // before the state exists: nothing happens
  auto state = std::make_shared<AppState>();
  handle.manage_state(state);
  on_files_dropped(handle, {"/a", "/b"});
  on_files_dropped(handle, {"/c", "/d"});
  EXPECT_EQ(state->agent_state.take_dropped_files(), (std::vector<std::string>{"/c", "/d"}));
  EXPECT_TRUE(state->agent_state.take_dropped_files().empty());
}

}  // namespace
}  // namespace zovodevado::app
