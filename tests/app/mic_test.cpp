/*
 * Tests the dictation commands that register_mic_commands puts on a Dispatcher against a FakeDicto
 * helper whose socket and log live in temporary folders. MicTest dispatches each call inline and
 * records every emitted event in RecordingSink. Watcher tasks run on a Runtime, but their time
 * moves only when the test advances a ManualClock. A successful start sends "dictate" to the
 * helper, sets MicState to listening with a new generation number, emits a listening event, and
 * spawns a watcher that checks the helper's log once every DICTATION_CHECK_EVERY. settle() waits
 * until every running watcher is asleep on the clock, so each step() advances exactly one check.
 */
#include "app/mic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/dispatcher.h"
#include "app/shell/events.h"
#include "app/state.h"
#include "core/platform/clock.h"
#include "core/platform/runtime.h"
#include "tests/app/state/fake_app_handle.h"
#include "tests/fakes/dicto/fake_dicto.h"
#include "tests/support/test_support.h"

namespace zovodevado::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Body;
using shell::Dispatcher;
using shell::Reply;
using shell::Request;
using zovodevado::testing::FakeDicto;
namespace support = zovodevado::testing;

// Error bodies the commands answer with; each is compared byte for byte against Reply::json.
const std::string FORBIDDEN = R"({"code":"forbidden","message":"Not allowed."})";
const std::string UNAVAILABLE =
    R"({"code":"dictation_unavailable","message":"Voice typing is not available right now."})";
const std::string BUSY =
    R"({"code":"dictation_busy","message":"Voice typing is busy. Try again in a moment."})";
// Payloads of the dictation-state event. STOPPED follows an end the user asked for, while
// ended(reason) follows an end the watcher found.
const std::string LISTENING = R"({"listening":true})";
const std::string STOPPED = R"({"listening":false})";

// For example, ended("typed") gives {"listening":false,"reason":"typed"}.
std::string ended(std::string_view reason) {
  return R"({"listening":false,"reason":")" + std::string(reason) + R"("})";
}

// The window's side of events: every delivery, in order.
class RecordingSink final : public shell::EventSink {
 public:
  // Locked because watchers emit from runtime threads while the test reads seen() on its own
  // thread.
  Status emit_to(std::string_view label, std::string name, std::string payload) override {
    std::lock_guard lock(mu_);
    // Label, name and payload are joined with single spaces, so a delivery compares as one string,
    // like the strings ui_event builds.
    seen_.push_back(std::string(label) + " " + name + " " + payload);
    return {};
  }
  Status emit_all(std::string name, std::string payload) override {
    std::lock_guard lock(mu_);
    seen_.push_back("* " + name + " " + payload);
    return {};
  }
  // Returns a copy taken under the lock, so the caller's vector does not change while it is being
  // compared.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// Every dictation event in these tests goes to the "ui" label under the name dictation-state.
std::string ui_event(const std::string& payload) {
  return "ui dictation-state " + payload;
}

class MicTest : public ::testing::Test {
 protected:
  // The mode sets how the fake helper answers; the subclasses below each pick one. env points the
  // commands at the helper's folders and leaves the third field empty. The managed flags are set
  // before the commands are registered.
  explicit MicTest(FakeDicto::Mode mode = FakeDicto::Mode::Heard) : helper(mode) {
    env = chat::DictoEnv{helper.runtime_dir().string(), helper.log_dir().string(), std::nullopt};
    d.set_managed(shell::USES_APP_STATE | shell::USES_VELKA_ATTACH);
    EXPECT_TRUE(register_mic_commands(d, context()));
  }

  // A watcher still asleep on the hand-moved clock is stopped before the clock and the runtime go.
  void TearDown() override {
    // Each watcher is aborted and then waited on for up to ten seconds; one that never finishes
    // fails the test.
    for (const auto& h : handles()) {
      h.abort();
      EXPECT_TRUE(h.wait_for(std::chrono::seconds(10)));
    }
  }

  MicContext context() {
    MicContext ctx;
    // Returning a value tells the commands the state is managed. One test replaces this with an
    // empty optional to cover the unmanaged case.
    ctx.state = [this] { return std::optional<chat::MicState>(state); };
    ctx.sink = &sink;
    // Every spawned watcher's handle is kept under mu, so handles(), running() and TearDown see
    // all of them.
    ctx.spawn = [this](platform::Task<void> task) {
      std::lock_guard lock(mu);
      watchers.push_back(rt.spawn("dictation", std::move(task)));
    };
    ctx.clock = &clock;
    // Read under mu on every call, so a test that changes env between calls affects the very next
    // command.
    ctx.env = [this] {
      std::lock_guard lock(mu);
      return env;
    };
    ctx.send_timeout = 20ms;  // the real limit is checked by the client's own tests
    return ctx;
  }

  // The dispatcher's executor runs tasks inline, so the reply arrives before dispatch returns.
  // answers catches a missing or a doubled reply, and a missing one also yields a failing "<no
  // reply>" Reply.
  Reply call(std::string_view name, std::string_view args = "{}", std::string_view caller = "ui") {
    std::optional<Reply> got;
    int answers = 0;
    d.dispatch(Request{caller, name, Body::from_json(args)}, [&](Reply r) {
      ++answers;
      got = std::move(r);
    });
    EXPECT_EQ(answers, 1) << name;
    return got.value_or(Reply{false, "<no reply>"});
  }

  std::vector<platform::TaskHandle> handles() {
    std::lock_guard lock(mu);
    return watchers;
  }
  // Counts the watchers whose tasks have not finished yet.
  std::size_t running() {
    std::size_t n = 0;
    for (const auto& h : handles())
      n += h.is_finished() ? 0 : 1;
    return n;
  }
  // Waits until every running watcher sleeps until its next check.
  void settle() {
    // sleepers() counts tasks parked on the ManualClock. When it equals running(), every live
    // watcher is waiting for its next check, and the assert fails if that never happens.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == running(); }));
  }
  // One check interval for every watcher.
  void step() {
    // Advancing by exactly one interval gives each sleeping watcher exactly one more check.
    clock.advance(chat::DICTATION_CHECK_EVERY);
    settle();
  }
  // Steps until no watcher runs; answers the number of checks.
  int run_to_end(int max_checks = 200) {
    // Answers the check at which the last watcher finished, such as 1 when the outcome is already
    // in the log at the first check. It answers -1 if a watcher is still running after max_checks.
    for (int i = 1; i <= max_checks; ++i) {
      step();
      if (running() == 0) return i;
    }
    return -1;
  }
  // A start the helper takes; returns once the helper has received it and written its lines.
  void start_ok(FakeDicto* receiver = nullptr) {
    // receiver lets a start be confirmed on a different helper when env has been pointed at that
    // helper's folder.
    FakeDicto& who = receiver != nullptr ? *receiver : helper;
    const std::size_t before = who.words().size();
    EXPECT_EQ(call("dictation_start"), (Reply{true, "null"}));
    // Waits for the helper's word count to grow by one, then settles, so the new watcher is asleep
    // before the test steps the clock.
    ASSERT_TRUE(who.wait_for_words(before + 1));
    settle();
  }

  FakeDicto helper;
  platform::ManualClock clock;
  RecordingSink sink;
  chat::MicState state;
  std::mutex mu;
  chat::DictoEnv env;
  // Runs every dispatched task immediately on the calling thread, which keeps call() synchronous.
  Dispatcher d{[](std::move_only_function<void()> task) { task(); }};
  // After what its tasks use, so it stops first; task handles must not outlive it.
  platform::Runtime rt{platform::Runtime::Options{2, 1}};
  std::vector<platform::TaskHandle> watchers;
};

class MicSilentTest : public MicTest {
 protected:
  MicSilentTest() : MicTest(FakeDicto::Mode::Silent) {}
};
class MicRefusedTest : public MicTest {
 protected:
  MicRefusedTest() : MicTest(FakeDicto::Mode::Refused) {}
};
class MicCancelledTest : public MicTest {
 protected:
  MicCancelledTest() : MicTest(FakeDicto::Mode::Cancelled) {}
};
class MicBusyTest : public MicTest {
 protected:
  MicBusyTest() : MicTest(FakeDicto::Mode::Busy) {}
};

// ---- Availability ----

TEST_F(MicTest, AvailableOnlyForASocketAtTheRuntimePath) {
  // The default env holds a live socket at the helper's runtime path.
  EXPECT_EQ(call("dictation_available"), (Reply{true, "true"}));
  // Nothing is sent: availability only looks.
  EXPECT_TRUE(helper.words().empty());

  // An unset, an empty and a relative runtime folder each count as unavailable. A start then fails
  // with UNAVAILABLE and leaves the generation at 0.
  for (std::optional<std::string> xdg :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"run/user/1"}}) {
    {
      std::lock_guard lock(mu);
      env.xdg_runtime_dir = xdg;
    }
    EXPECT_EQ(call("dictation_available"), (Reply{true, "false"}));
    EXPECT_EQ(call("dictation_start"), (Reply{false, UNAVAILABLE}));
  }
  EXPECT_EQ(state.snapshot(), (chat::MicState::Snapshot{0, false}));
  EXPECT_TRUE(sink.seen().empty());
}

TEST_F(MicTest, AvailabilityFollowsWhatIsAtThePathEveryTime) {
  struct Case {
    const char* name;
    void (*arrange)(FakeDicto&);
    const char* want;
  };
  // Each row breaks a fresh helper's place; nothing is cached between calls.
  const Case cases[] = {
      {"nobody bound, file left", [](FakeDicto& h) { h.unbind(); }, "true"},
      {"missing", [](FakeDicto& h) { h.remove_socket(); }, "false"},
      {"regular file", [](FakeDicto& h) { h.replace_with_file(); }, "false"},
      {"symbolic link to the socket", [](FakeDicto& h) { h.replace_with_symlink(); }, "false"},
  };
  for (const Case& c : cases) {
    // Each row uses a fresh Silent helper. The first call confirms it is available, then arrange
    // breaks its socket place. Only the socket path itself counts: a leftover socket file with
    // nobody bound still reads true, while a missing path, a regular file or a symbolic link reads
    // false.
    FakeDicto other(FakeDicto::Mode::Silent);
    {
      std::lock_guard lock(mu);
      env.xdg_runtime_dir = other.runtime_dir().string();
    }
    EXPECT_EQ(call("dictation_available"), (Reply{true, "true"})) << c.name;
    c.arrange(other);
    EXPECT_EQ(call("dictation_available"), (Reply{true, c.want})) << c.name;
  }
}

// ---- Guard and arguments ----

TEST_F(MicTest, EveryCommandRefusesAnotherCallerAndDoesNothing) {
  // The same five commands from the "main" caller instead of "ui" are all refused with FORBIDDEN.
  for (const char* name : {"dictation_available", "dictation_start", "dictation_cancel",
                           "dictation_done", "dictation_finish"}) {
    EXPECT_EQ(call(name, "{}", "main"), (Reply{false, FORBIDDEN})) << name;
  }
  EXPECT_TRUE(helper.words().empty());
  EXPECT_TRUE(sink.seen().empty());
  EXPECT_EQ(state.snapshot(), (chat::MicState::Snapshot{0, false}));
}

// Arguments are parsed before the caller is checked, so even from "main" a bad session gets an
// invalid-args error, not FORBIDDEN. A negative number, a fraction and a quoted string are all
// rejected as a session.
TEST_F(MicTest, ABadSessionIsRefusedBeforeTheGuard) {
  for (const char* name : {"dictation_start", "dictation_cancel", "dictation_finish"}) {
    for (const char* bad : {"-1", "1.5", R"("3")"}) {
      const std::string args = std::string(R"({"session":)") + bad + "}";
      Reply r = call(name, args, "main");
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.json.find("invalid args `session` for command `" + std::string(name) + "`"),
                std::string::npos)
          << r.json;
    }
  }
  EXPECT_TRUE(helper.words().empty());
}

// ---- Dictations that end by themselves ----

TEST_F(MicTest, TypedTextEndsTheDictation) {
  start_ok();
  ASSERT_TRUE(helper.wait_for_words(1));
  EXPECT_EQ(helper.words(), std::vector<std::string>{"dictate"});
  EXPECT_EQ(state.snapshot(), (chat::MicState::Snapshot{1, true}));
  // Two checks pass with nothing typed. The text then shows up at the next check, so run_to_end
  // answers 1.
  step();
  step();
  helper.type_text("hola mundo");
  EXPECT_EQ(run_to_end(), 1);
  EXPECT_EQ(sink.seen(), (std::vector<std::string>{ui_event(LISTENING), ui_event(ended("typed"))}));
  // An end the watcher finds clears listening but keeps generation 1.
  EXPECT_EQ(state.snapshot(), (chat::MicState::Snapshot{1, false}));
}

TEST_F(MicRefusedTest, TheHelperRefuses) {
  start_ok();
  // The refusal is already in the helper's log, so the first check ends the dictation.
  EXPECT_EQ(run_to_end(), 1);
  EXPECT_EQ(sink.seen(),
            (std::vector<std::string>{ui_event(LISTENING), ui_event(ended("refused"))}));
}

TEST_F(MicCancelledTest, TheHelperCancelsOnItsOwn) {
  start_ok();
  EXPECT_EQ(run_to_end(), 1);
  EXPECT_EQ(sink.seen(),
            (std::vector<std::string>{ui_event(LISTENING), ui_event(ended("cancelled"))}));
}

TEST_F(MicTest, HeardButNothingTypedEndsAfterSixSeconds) {
  start_ok();
  // Heard at the first check (0.25 s); no text 6 s later, at the 25th check.
  EXPECT_EQ(run_to_end(), 25);
  EXPECT_EQ(sink.seen(),
            (std::vector<std::string>{ui_event(LISTENING), ui_event(ended("no_text"))}));
}

TEST_F(MicSilentTest, ASilentHelperTimesOutAtTwentyAndAHalfSeconds) {
  start_ok();
  // 82 checks of 0.25 s each come to the 20.5 s timeout.
  EXPECT_EQ(run_to_end(), 82);
  EXPECT_EQ(sink.seen(),
            (std::vector<std::string>{ui_event(LISTENING), ui_event(ended("timeout"))}));
  EXPECT_FALSE(state.snapshot().listening);
}

TEST_F(MicTest, WithoutALogTheOnlyEndIsTheTimeout) {
  {
    std::lock_guard lock(mu);
    // A relative base leaves the watcher no log to read, so even the heard helper's lines go
    // unseen and only the timeout ends it.
    env.dicto_base = "relative/dicto";  // no log path at all
  }
  start_ok();
  EXPECT_EQ(run_to_end(), 82);
  EXPECT_EQ(sink.seen().back(), ui_event(ended("timeout")));
}

// ---- Starts that fail ----

TEST_F(MicBusyTest, ABusyHelperFailsTheStartAndChangesNothing) {
  // A busy refusal changes nothing: the generation stays 0, no event is emitted and no watcher is
  // spawned.
  EXPECT_EQ(call("dictation_start"), (Reply{false, BUSY}));
  EXPECT_EQ(state.snapshot(), (chat::MicState::Snapshot{0, false}));
  EXPECT_TRUE(sink.seen().empty());
  EXPECT_TRUE(handles().empty());
}

TEST_F(MicTest, ABrokenSocketPlaceFailsTheStartAndLeavesARunningDictation) {
  start_ok();
  const auto before = state.snapshot();
  // Each broken form of the socket place refuses the new start but leaves the first dictation's
  // generation, listening flag and watcher as they were.
  helper.replace_with_symlink();
  EXPECT_EQ(call("dictation_start"), (Reply{false, UNAVAILABLE}));
  helper.replace_with_file();
  EXPECT_EQ(call("dictation_start"), (Reply{false, UNAVAILABLE}));
  helper.remove_socket();
  EXPECT_EQ(call("dictation_start"), (Reply{false, UNAVAILABLE}));
  EXPECT_EQ(state.snapshot(), before);
  EXPECT_EQ(sink.seen(), std::vector<std::string>{ui_event(LISTENING)});
  // The running dictation still ends on its own.
  EXPECT_EQ(run_to_end(), 25);
  EXPECT_EQ(sink.seen().back(), ui_event(ended("no_text")));
}

TEST_F(MicTest, ASocketNobodyReadsIsUnavailable) {
  // The socket file still exists, so availability reads true, but the start cannot deliver its
  // word and fails.
  helper.unbind();
  EXPECT_EQ(call("dictation_available"), (Reply{true, "true"}));
  EXPECT_EQ(call("dictation_start"), (Reply{false, UNAVAILABLE}));
  EXPECT_TRUE(sink.seen().empty());
}

// ---- Ends the user asks for ----

TEST_F(MicTest, CancelTellsTheHelperAndEndsWithoutAReason) {
  start_ok();
  step();
  // Cancel replies before the helper has read it, hence the wait for its word.
  EXPECT_EQ(call("dictation_cancel", R"({"session":4})"), (Reply{true, "null"}));
  ASSERT_TRUE(helper.wait_for_words(2));
  EXPECT_EQ(helper.words(), (std::vector<std::string>{"dictate", "cancel"}));
  // The helper logs its cancel; the watcher is no longer current and reports nothing.
  EXPECT_EQ(run_to_end(), 1);
  EXPECT_EQ(sink.seen(), (std::vector<std::string>{ui_event(LISTENING), ui_event(STOPPED)}));
  // The cancel itself emitted STOPPED and moved the generation to 2, so the watcher of generation
  // 1 stays quiet.
  EXPECT_EQ(state.snapshot(), (chat::MicState::Snapshot{2, false}));
}

TEST_F(MicTest, DoneSendsNothingAndEndsWithoutAReason) {
  start_ok();
  // Done emits STOPPED and moves the generation on, so the text typed afterwards is not reported
  // by the old watcher.
  EXPECT_EQ(call("dictation_done"), (Reply{true, "null"}));
  helper.type_text("typed anyway");
  EXPECT_EQ(run_to_end(), 1);
  EXPECT_EQ(sink.seen(), (std::vector<std::string>{ui_event(LISTENING), ui_event(STOPPED)}));
  // A cancel afterwards marks the end of what was sent: nothing came between.
  EXPECT_EQ(call("dictation_cancel"), (Reply{true, "null"}));
  ASSERT_TRUE(helper.wait_for_words(2));
  EXPECT_EQ(helper.words(), (std::vector<std::string>{"dictate", "cancel"}));
  EXPECT_EQ(sink.seen().size(), 2u);
}

TEST_F(MicTest, EndsWhileIdleOnlyAdvanceTheGeneration) {
  // With nothing listening, neither call emits an event, but each one moves the generation, giving
  // 2.
  EXPECT_EQ(call("dictation_done"), (Reply{true, "null"}));
  EXPECT_EQ(call("dictation_cancel"), (Reply{true, "null"}));
  ASSERT_TRUE(helper.wait_for_words(1));
  // Cancel is sent even while idle; done never is.
  EXPECT_EQ(helper.words(), std::vector<std::string>{"cancel"});
  EXPECT_TRUE(sink.seen().empty());
  EXPECT_EQ(state.snapshot(), (chat::MicState::Snapshot{2, false}));
}

TEST_F(MicBusyTest, ACancelThatCannotBeDeliveredStillEndsListening) {
  // Start through a helper that reads, then let the place turn busy.
  FakeDicto reader(FakeDicto::Mode::Silent);
  {
    // The Busy fixture helper refuses starts, so the start goes through a separate Silent reader.
    // env is then pointed back at the busy helper for the cancel.
    std::lock_guard lock(mu);
    env.xdg_runtime_dir = reader.runtime_dir().string();
  }
  start_ok(&reader);
  {
    std::lock_guard lock(mu);
    env.xdg_runtime_dir = helper.runtime_dir().string();
  }
  // The cancel still replies ok, emits STOPPED and clears listening, although the helper never
  // took it.
  EXPECT_EQ(call("dictation_cancel"), (Reply{true, "null"}));
  EXPECT_EQ(sink.seen(), (std::vector<std::string>{ui_event(LISTENING), ui_event(STOPPED)}));
  EXPECT_FALSE(state.snapshot().listening);
}

TEST_F(MicTest, ASecondStartSupersedesTheFirstWhoseWatcherEndsSilently) {
  start_ok();
  step();
  // A second start with locale and session fields is accepted while the first is still listening,
  // and it takes generation 2.
  EXPECT_EQ(call("dictation_start", R"({"locale":"es-ES","session":9})"), (Reply{true, "null"}));
  settle();
  ASSERT_TRUE(helper.wait_for_words(2));
  EXPECT_EQ(helper.words(), (std::vector<std::string>{"dictate", "dictate"}));
  EXPECT_EQ(state.snapshot(), (chat::MicState::Snapshot{2, true}));
  // The older watcher ends at its next check; the newer one reports the outcome.
  step();
  // At this check the older watcher finds it is no longer current and exits without emitting
  // anything.
  ASSERT_EQ(handles().size(), 2u);
  EXPECT_TRUE(handles()[0].is_finished());
  helper.type_text("segunda");
  EXPECT_EQ(run_to_end(), 1);
  EXPECT_EQ(sink.seen(), (std::vector<std::string>{ui_event(LISTENING), ui_event(LISTENING),
                                                   ui_event(ended("typed"))}));
}

TEST_F(MicTest, AStartBeforeTheStateIsManagedOnlyAsksTheHelper) {
  MicContext ctx = context();
  // With no state, a start only sends "dictate". There is no event and no watcher, and ending
  // emits nothing either.
  ctx.state = [] { return std::optional<chat::MicState>(); };
  EXPECT_TRUE(start_dictation(ctx));
  end_dictation(ctx, false);
  ASSERT_TRUE(helper.wait_for_words(1));
  EXPECT_TRUE(sink.seen().empty());
  EXPECT_TRUE(handles().empty());
}

// ---- The page's acknowledgement and shutdown ----

TEST_F(MicTest, FinishAndStopTouchOnlyTheProcessRecord) {
  start_ok();
  // voice_record is process-wide and separate from MicState.
  const VoiceRecord before = voice_record();
  // A finish without a session leaves the record unchanged. With sessions, finished keeps 12 even
  // after a later 5.
  EXPECT_EQ(call("dictation_finish"), (Reply{true, "null"}));
  EXPECT_EQ(voice_record(), before);
  EXPECT_EQ(call("dictation_finish", R"({"session":12})"), (Reply{true, "null"}));
  EXPECT_EQ(call("dictation_finish", R"({"session":5})"), (Reply{true, "null"}));
  EXPECT_EQ(voice_record().finished, std::optional<std::uint64_t>(12));

  // stop_dictation clears active and adds one to both epoch and stops.
  stop_dictation();
  const VoiceRecord after = voice_record();
  EXPECT_FALSE(after.active.has_value());
  EXPECT_EQ(after.epoch, before.epoch + 1);
  EXPECT_EQ(after.stops, before.stops + 1);

  // Neither told the helper anything nor changed the dictation being listened to.
  ASSERT_TRUE(helper.wait_for_words(1));
  EXPECT_EQ(helper.words(), std::vector<std::string>{"dictate"});
  EXPECT_EQ(state.snapshot(), (chat::MicState::Snapshot{1, true}));
  EXPECT_EQ(sink.seen(), std::vector<std::string>{ui_event(LISTENING)});
}

// ---- Wiring to the application state ----

TEST_F(MicTest, TheApplicationContextUsesTheStatesSlotAndTheHandlesRuntime) {
  app::testing::FakeAppHandle handle;
  // The context comes from mic_context over the fake handle, with the clock and env swapped for
  // the test's own, so the watcher sleeps on this clock and talks to this helper.
  MicContext ctx = mic_context(handle, &sink);
  ctx.clock = &clock;
  ctx.env = [this] { return env; };

  // Before the state is handed over: the helper is asked, nothing else happens.
  ASSERT_TRUE(start_dictation(ctx));
  // Until manage_state runs, a start only asks the helper, and nothing is emitted.
  ASSERT_TRUE(helper.wait_for_words(1));
  EXPECT_TRUE(sink.seen().empty());

  auto app = std::make_shared<AppState>();
  // Once the AppState is managed, a start writes its dictation_slot under dictation_lock: number
  // 1, listening.
  handle.manage_state(app);
  ASSERT_TRUE(start_dictation(ctx));
  ASSERT_TRUE(helper.wait_for_words(2));
  {
    std::lock_guard lock(app->dictation_lock);
    EXPECT_EQ(app->dictation_slot.number, 1u);
    EXPECT_TRUE(app->dictation_slot.listening);
  }
  // This watcher is spawned through mic_context's spawn, not the fixture's, so settle() cannot see
  // it; the test waits on the clock's sleeper count instead.
  ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
  helper.type_text("hola");
  // A single check finds the typed text and emits the ended event.
  clock.advance(chat::DICTATION_CHECK_EVERY);
  ASSERT_TRUE(support::wait_until([&] { return sink.seen().size() == 2; }));
  EXPECT_EQ(sink.seen().back(), ui_event(ended("typed")));
  std::lock_guard lock(app->dictation_lock);
  // The watcher's end keeps number 1 and clears listening, as MicState does in the fixture.
  EXPECT_EQ(app->dictation_slot.number, 1u);
  EXPECT_FALSE(app->dictation_slot.listening);
}

TEST_F(MicTest, RegisteringInstallsTheShutdownStep) {
  // Registration in the fixture's constructor installs this hook.
  ASSERT_TRUE(static_cast<bool>(shutdown_hooks().stop_dictation));
  const VoiceRecord before = voice_record();
  start_ok();
  // The hook only adds one to stops. The dictation stays listening, and done and cancel still work
  // afterwards, with cancel still sent to the helper.
  shutdown_hooks().stop_dictation();
  EXPECT_EQ(voice_record().stops, before.stops + 1);
  // Shutdown leaves a running dictation and the helper alone.
  EXPECT_EQ(state.snapshot(), (chat::MicState::Snapshot{1, true}));
  EXPECT_EQ(call("dictation_done"), (Reply{true, "null"}));
  EXPECT_EQ(call("dictation_cancel"), (Reply{true, "null"}));
  ASSERT_TRUE(helper.wait_for_words(2));
  EXPECT_EQ(helper.words(), (std::vector<std::string>{"dictate", "cancel"}));
}

}  // namespace
}  // namespace zovodevado::app
