/*
 * Tests the glue to an external dictation helper, from finding its socket and log through the
 * environment to reporting one result per dictation. Command words go as single datagrams on a
 * Unix socket and fail as unavailable or busy. The helper's log is read from a saved offset and
 * each complete line gives at most one status. `MicState` holds a generation number and a
 * listening flag under a lock. A `DictationSession` polls the log on a hand-moved clock and
 * reports one `DictationEnd` through a callback, but only while its generation is still current.
 */
#include "core/chat/win_speech.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/clock.h"
#include "core/platform/runtime.h"
#include "tests/fakes/dicto/fake_dicto.h"
#include "tests/support/test_support.h"

namespace zovodevado::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeDicto;
using testing::TempDir;
using Statuses = std::vector<DictoStatus>;

// Single-letter names keep the status tables short.
constexpr auto T = DictoStatus::Typed;
constexpr auto C = DictoStatus::Cancelled;
constexpr auto R = DictoStatus::Refused;
constexpr auto H = DictoStatus::Heard;

// An unset variable, typed as an optional string for the case tables.
std::optional<std::string> none() {
  return std::nullopt;
}

// ---- Paths ----

TEST(DictoPaths, SocketPathNeedsAnAbsoluteRuntimeFolder) {
  // Unset, empty, relative or space-led values all give no path; only an absolute folder gets
  // "dicto.sock" appended, so "/" gives "/dicto.sock".
  struct Case {
    std::optional<std::string> xdg;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {none(), std::nullopt},
      {"", std::nullopt},
      {"run/user/1000", std::nullopt},
      {" /run/user/1000", std::nullopt},
      {"/run/user/1000", fs::path("/run/user/1000/dicto.sock")},
      {"/", fs::path("/dicto.sock")},
  };
  for (const Case& c : cases) {
    // Only the runtime folder varies here; the other two values are fixed and absolute.
    EXPECT_EQ(dicto_socket_path(DictoEnv{c.xdg, "/base", "/home/u"}), c.want)
        << (c.xdg ? *c.xdg : "<unset>");
  }
}

TEST(DictoPaths, LogPathPrefersDictoBaseAndNeverFallsBackFromARelativeOne) {
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> home;
    std::optional<fs::path> want;
  };
  // An absolute DICTO_BASE gives base/dicto.log. A relative or blank one gives no log, even with a
  // usable HOME. An empty or unset one falls back to HOME/.local/share/dicto, which must itself be
  // absolute.
  const Case cases[] = {
      {"/srv/dicto", "/home/u", fs::path("/srv/dicto/dicto.log")},
      // A relative DICTO_BASE means no log, even with a usable HOME.
      {"dicto", "/home/u", std::nullopt},
      {"  ", "/home/u", std::nullopt},
      // An empty DICTO_BASE counts as unset: HOME decides.
      {"", "/home/u", fs::path("/home/u/.local/share/dicto/dicto.log")},
      {none(), "/home/u", fs::path("/home/u/.local/share/dicto/dicto.log")},
      {none(), "home/u", std::nullopt},
      {none(), "", std::nullopt},
      {none(), none(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dicto_log_path(DictoEnv{"/run", c.base, c.home}), c.want)
        << (c.base ? *c.base : "<unset>") << " | " << (c.home ? *c.home : "<unset>");
  }
}

TEST(DictoPaths, ProcessEnvironmentTreatsEmptyAndInvalidTextAsUnset) {
  // Runs in a child process, so setenv and unsetenv never change the test runner's own
  // environment; each return code names the check that failed.
  const int rc = testing::run_in_child([] {
    ::setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    ::setenv("DICTO_BASE", "", 1);
    ::setenv("HOME", "/home/seven", 1);
    if (dicto_socket_path() != fs::path("/run/user/7/dicto.sock")) return 1;
    if (dicto_log_path() != fs::path("/home/seven/.local/share/dicto/dicto.log")) return 2;
    ::setenv("DICTO_BASE", "/srv/\xff\xfe", 1);
    // A DICTO_BASE with invalid bytes reads as unset.
    if (dicto_env_from_process().dicto_base.has_value()) return 3;
    ::setenv("DICTO_BASE", "/srv/d", 1);
    if (dicto_log_path() != fs::path("/srv/d/dicto.log")) return 4;
    ::unsetenv("XDG_RUNTIME_DIR");
    if (dicto_socket_path().has_value()) return 5;
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    if (dicto_socket_path().has_value()) return 6;
    // With no socket path the commands fail before making a socket.
    auto sent = send_dictate();
    // Expects the unavailable error code, not a socket error.
    if (sent || sent.error().code() != "dictation_unavailable") return 7;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Only a socket at the path itself counts: a missing path, a folder, a regular file, a symbolic
// link to the real socket and a relative path are all rejected.
TEST(DictoPaths, OnlyASocketItselfCounts) {
  FakeDicto helper(FakeDicto::Mode::Silent);
  TempDir dir;
  EXPECT_TRUE(is_dicto_socket(helper.socket_path()));
  EXPECT_FALSE(is_dicto_socket(dir / "missing.sock"));
  EXPECT_FALSE(is_dicto_socket(dir.path()));
  testing::write_file(dir / "file.sock", "x");
  EXPECT_FALSE(is_dicto_socket(dir / "file.sock"));
  fs::create_symlink(helper.socket_path(), dir / "link.sock");
  EXPECT_FALSE(is_dicto_socket(dir / "link.sock"));
  EXPECT_FALSE(is_dicto_socket(fs::path("relative/nothing")));
}

// ---- Sending ----

TEST(DictoSend, TheWordIsTheWholeDatagram) {
  FakeDicto helper(FakeDicto::Mode::Silent);
  // Each call sends one command word.
  ASSERT_TRUE(send_dicto_command(helper.socket_path(), DICTATE_WORD));
  ASSERT_TRUE(send_dicto_command(helper.socket_path(), CANCEL_WORD));
  // Waits for delivery, because the helper receives on its own.
  ASSERT_TRUE(helper.wait_for_words(2));
  // Each datagram is exactly the word, with nothing added.
  EXPECT_EQ(helper.words(), (std::vector<std::string>{"dictate", "cancel"}));
}

TEST(DictoSend, EveryBrokenPlaceIsUnavailable) {
  struct Case {
    const char* name;
    // A plain function pointer works because none of the lambdas captures anything.
    void (*breakit)(FakeDicto&);
  };
  // Each way leaves no bound socket at the path.
  const Case cases[] = {
      {"missing", [](FakeDicto& h) { h.remove_socket(); }},
      {"regular file", [](FakeDicto& h) { h.replace_with_file(); }},
      {"symbolic link to the socket", [](FakeDicto& h) { h.replace_with_symlink(); }},
      {"nobody bound", [](FakeDicto& h) { h.unbind(); }},
  };
  for (const Case& c : cases) {
    FakeDicto helper(FakeDicto::Mode::Silent);
    c.breakit(helper);
    auto sent = send_dicto_command(helper.socket_path(), DICTATE_WORD);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error(), dictation_unavailable_error()) << c.name;
    EXPECT_EQ(sent.error().message(), "Voice typing is not available right now.");
    // Nothing may reach the helper in any broken case.
    EXPECT_TRUE(helper.words().empty()) << c.name;
  }
  // With no path at all, the same unavailable error comes back without any socket.
  auto none_path = send_dicto_command(std::nullopt, DICTATE_WORD);
  ASSERT_FALSE(none_path);
  EXPECT_EQ(none_path.error().code(), "dictation_unavailable");
}

TEST(DictoSend, AHelperThatDoesNotDrainItsQueueIsBusy) {
  FakeDicto helper(FakeDicto::Mode::Busy);
  // A short limit keeps the test quick; the next test waits the real one once.
  auto sent = send_dicto_command(helper.socket_path(), DICTATE_WORD, 20ms);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), dictation_busy_error());
  EXPECT_EQ(sent.error().message(), "Voice typing is busy. Try again in a moment.");
}

TEST(DictoSend, TheDefaultLimitAlsoEndsInBusy) {
  FakeDicto helper(FakeDicto::Mode::Busy);
  auto sent = send_dicto_command(helper.socket_path(), CANCEL_WORD);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), "dictation_busy");
}

TEST(DictoSend, APathTooLongForASocketAddressIsUnavailable) {
  // A socket can live at a path longer than a socket address holds (bound through a folder
  // descriptor); the sender must refuse it rather than cut it.
  TempDir dir;
  // Two 60-character folders below the temporary folder make the full socket path longer than a
  // socket address can hold.
  fs::path deep = dir.path() / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  const int dirfd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  // A short path through the open folder descriptor, which fits in the address where the full path
  // does not.
  const std::string via = "/proc/self/fd/" + std::to_string(dirfd) + "/dicto.sock";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // No terminator is copied; the zeroed address supplies it.
  std::memcpy(addr.sun_path, via.c_str(), via.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const fs::path full = deep / "dicto.sock";
  // Longer than 107 bytes, so the full path cannot fit in the address with its terminator.
  ASSERT_GT(full.native().size(), 107u);
  // The socket really exists, so the send can fail only because of the path's length.
  ASSERT_TRUE(is_dicto_socket(full));
  // The expected outcome is a refusal, not a cut path that could reach some other socket.
  auto sent = send_dicto_command(full, DICTATE_WORD);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code(), "dictation_unavailable");
  ::close(fd);
  ::close(dirfd);
}

// ---- The log ----

TEST(DictoLog, LinesAreClassifiedByMarkerOrderNotPosition) {
  struct Case {
    std::string_view text;
    Statuses want;
  };
  // Lines split on LF or CRLF, and each gives at most one status. "OK escribe" beats REFUSED and
  // "DICTATE cancelled" beats HEARD. Markers are case-sensitive, and "HEARD" needs a space after
  // it, so "HEARD\r\n" gives nothing.
  const Case cases[] = {
      {"10:00 OK escribe hola", {T}},
      {"DICTATE cancelled by user", {C}},
      {"REFUSED: mic busy", {R}},
      {"HEARD hola", {H}},
      // Tested in the fixed order: OK escribe wins over an earlier REFUSED in the same line.
      {"REFUSED then OK escribe hola", {T}},
      {"HEARD x DICTATE cancelled", {C}},
      // "HEARD" needs its trailing space.
      {"nothing HEARD", {}},
      {"HEARD\r\nHEARD\t", {}},
      {"OK escrib", {}},
      {"ok escribe", {}},
      {"", {}},
      {"a\nHEARD b\r\nc\nOK escribe d\r\nREFUSED", {H, T, R}},
      {"\n\n\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_dictation_statuses(c.text), c.want) << c.text;
  }
}

class LogTailTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path log = dir / "dicto.log";
  // Rewrites the whole file with the added bytes at its end, so the file grows the way an
  // appending writer's would.
  void append(std::string_view bytes) {
    testing::write_file(log, testing::read_file(log) + std::string(bytes));
  }
};

TEST_F(LogTailTest, StartsAtTheCurrentEndSoOlderLinesNeverCount) {
  // "HEARD old\n" is 10 bytes and "OK escribe old\n" is 15, so the tail opens at offset 25 and
  // these lines never count.
  testing::write_file(log, "HEARD old\nOK escribe old\n");
  LogTail tail = open_log_tail(log);
  EXPECT_EQ(tail.offset, 25u);
  EXPECT_TRUE(read_dicto_statuses(tail).empty());
  append("REFUSED\n");
  EXPECT_EQ(read_dicto_statuses(tail), Statuses{R});
  // The 8 bytes of "REFUSED\n" move the offset from 25 to 33.
  EXPECT_EQ(tail.offset, 33u);
  EXPECT_TRUE(read_dicto_statuses(tail).empty());
}

TEST_F(LogTailTest, AMissingLogStartsAtZeroAndReadsNothingUntilItAppears) {
  LogTail tail = open_log_tail(log);
  EXPECT_EQ(tail.offset, 0u);
  EXPECT_TRUE(read_dicto_statuses(tail).empty());
  // Reading a missing file does not move the offset.
  EXPECT_EQ(tail.offset, 0u);
  append("HEARD hi\n");
  EXPECT_EQ(read_dicto_statuses(tail), Statuses{H});
}

TEST_F(LogTailTest, AHalfWrittenLineWaitsForItsNewline) {
  LogTail tail = open_log_tail(log);
  append("HEARD hal");
  EXPECT_TRUE(read_dicto_statuses(tail).empty());
  // Without a newline nothing is taken, so the offset stays at 0.
  EXPECT_EQ(tail.offset, 0u);
  append("f\nOK escri");
  EXPECT_EQ(read_dicto_statuses(tail), Statuses{H});
  // "HEARD half\n" is 11 bytes; the unfinished "OK escri" stays unread until its newline arrives.
  EXPECT_EQ(tail.offset, 11u);
  append("be done\n");
  EXPECT_EQ(read_dicto_statuses(tail), Statuses{T});
}

TEST_F(LogTailTest, ATruncatedLogIsReadAgainFromItsStart) {
  testing::write_file(log, std::string(100, 'x') + "\n");
  LogTail tail = open_log_tail(log);
  // The 8-byte file is shorter than the 101-byte offset, so reading starts again from the
  // beginning and ends at offset 8.
  testing::write_file(log, "HEARD a\n");  // shorter than the offset
  EXPECT_EQ(read_dicto_statuses(tail), Statuses{H});
  EXPECT_EQ(tail.offset, 8u);
}

TEST_F(LogTailTest, InvalidUtf8DoesNotStopTheReading) {
  LogTail tail = open_log_tail(log);
  // Invalid bytes around the markers still let both lines match, in order.
  append("\xff\xfe HEARD \xc3 x\n\xe2\x82 OK escribe \xed\xa0\x80\n");
  EXPECT_EQ(read_dicto_statuses(tail), (Statuses{H, T}));
}

TEST_F(LogTailTest, AFolderOrUnreadableLogReadsNothingAndKeepsTheOffset) {
  // A folder at offset 3 reads nothing and leaves the offset at 3.
  LogTail folder{dir.path(), 3};
  EXPECT_TRUE(read_dicto_statuses(folder).empty());
  EXPECT_EQ(folder.offset, 3u);
  testing::write_file(log, "HEARD a\n");
  ::chmod(log.c_str(), 0);
  LogTail locked{log, 0};
  // Checked only when the file really is unreadable, because root can read it anyway.
  if (::access(log.c_str(), R_OK) != 0) {  // root reads it anyway
    EXPECT_TRUE(read_dicto_statuses(locked).empty());
    EXPECT_EQ(locked.offset, 0u);
  }
}

// ---- The record ----

TEST(MicStateTest, GenerationsAndTheFinishThatLosesToTheUser) {
  // Every begin and every end_by_user moves the generation; begin sets listening and answers the
  // new number. finish(g) succeeds only for the current generation while listening, and it clears
  // listening without moving the number. Trace: 0, end gives 1, begin gives 2, begin gives 3, end
  // gives 4, begin gives 5, finish leaves 5.
  MicState s;
  EXPECT_EQ(s.snapshot(), (MicState::Snapshot{0, false}));
  // End while idle: the generation moves, nothing was listening.
  EXPECT_FALSE(s.end_by_user());
  EXPECT_EQ(s.snapshot(), (MicState::Snapshot{1, false}));
  const auto g = s.begin();
  EXPECT_EQ(g, 2u);
  EXPECT_TRUE(s.is_current(g));
  // A second start makes the first one stale.
  const auto g2 = s.begin();
  EXPECT_FALSE(s.is_current(g));
  EXPECT_FALSE(s.finish(g));
  // The user ends it between the watcher's check and its finish: the watcher announces nothing.
  EXPECT_TRUE(s.end_by_user());
  EXPECT_FALSE(s.finish(g2));
  EXPECT_EQ(s.snapshot(), (MicState::Snapshot{4, false}));
  // The watcher's own end keeps the generation.
  const auto g3 = s.begin();
  EXPECT_TRUE(s.finish(g3));
  EXPECT_FALSE(s.finish(g3));
  EXPECT_EQ(s.snapshot(), (MicState::Snapshot{5, false}));
}

// The view uses a lock, number and flag owned by another object, and holds its owner; copies of
// the view share the same record.
TEST(MicStateTest, AViewWorksOnARecordThatLivesElsewhereAndCopiesShareIt) {
  struct Outer {
    std::mutex lock;
    std::uint64_t number = 41;
    bool listening = false;
  };
  auto outer = std::make_shared<Outer>();
  MicState view(outer, outer->lock, outer->number, outer->listening);
  const MicState copy = view;
  // The generation moves from 41 to 42, and the flag changes in the outer record.
  EXPECT_EQ(copy.begin(), 42u);
  EXPECT_TRUE(outer->listening);
  EXPECT_TRUE(view.is_current(42));
  // The view keeps the record alive on its own.
  std::weak_ptr<Outer> gone = outer;
  outer.reset();
  EXPECT_TRUE(view.end_by_user());
  // The end through the view shows in the copy: 43 and not listening.
  EXPECT_EQ(copy.snapshot(), (MicState::Snapshot{43, false}));
  // The view alone keeps the outer record alive.
  EXPECT_FALSE(gone.expired());
}

// ---- The watcher on a hand-moved clock ----

class SessionTest : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  MicState state;
  TempDir dir;
  fs::path log = dir / "dicto.log";
  std::mutex mu;
  // Filled by the callback on a runtime thread, so it is read and written only under mu.
  std::vector<DictationEnd> ends;
  // The generation of the latest start.
  std::uint64_t g = 0;
  // After what its tasks use, so it stops first; task handles must not outlive it.
  platform::Runtime rt{platform::Runtime::Options{2, 1}};
  platform::TaskHandle task;

  // A line written before the watcher starts; the tail opens after it, so it must never count.
  void SetUp() override { testing::write_file(log, "HEARD before the start\n"); }
  // A watcher still asleep on the hand-moved clock is stopped before the clock and the runtime go.
  void TearDown() override {
    task.abort();
    EXPECT_TRUE(task.wait_for(std::chrono::seconds(10)));
  }

  // Begins a new generation, builds a session that records each end, and spawns the watcher. It
  // then waits until the watcher sleeps on the clock, so the first step cannot come before that
  // sleep.
  void start(bool with_tail = true) {
    g = state.begin();
    DictationSession s{state, &clock, std::nullopt, g, [this](DictationEnd e) {
                         std::lock_guard lock(mu);
                         ends.push_back(e);
                       }};
    // Without a tail the watcher never reads the log.
    if (with_tail) s.tail = open_log_tail(log);
    task = rt.spawn("session", run_dictation_session(std::move(s)));
    ASSERT_TRUE(testing::wait_until([&] { return clock.sleepers() == 1; }));
  }
  void append(std::string_view line) {
    testing::write_file(log, testing::read_file(log) + std::string(line) + "\n");
  }
  // Moves the clock one check forward and waits until the watcher has done that check.
  void step() {
    clock.advance(DICTATION_CHECK_EVERY);
    // The check is done once the watcher sleeps again or has ended.
    ASSERT_TRUE(testing::wait_until([&] { return clock.sleepers() == 1 || task.is_finished(); }));
  }
  // Steps until the watcher ends; answers the number of checks it took.
  int run_to_end(int max_checks = 200) {
    for (int i = 1; i <= max_checks; ++i) {
      step();
      if (task.is_finished()) return i;
    }
    // The watcher did not end within max_checks.
    return -1;
  }
  std::vector<DictationEnd> seen() {
    std::lock_guard lock(mu);
    return ends;
  }
};

TEST_F(SessionTest, AFinalStatusEndsAtTheNextCheck) {
  struct Case {
    std::vector<std::string_view> lines;
    DictationEnd want;
  };
  // The first final line in log order decides: REFUSED before "OK escribe" ends as Refused, and a
  // HEARD before a final line does not matter.
  const Case cases[] = {
      {{"HEARD hola", "OK escribe hola"}, DictationEnd::Typed},
      {{"REFUSED", "OK escribe hola"}, DictationEnd::Refused},
      {{"DICTATE cancelled"}, DictationEnd::Cancelled},
      {{"noise", "HEARD a", "REFUSED"}, DictationEnd::Refused},
  };
  for (const Case& c : cases) {
    // Each case starts a new generation; the previous watcher has already ended.
    ends.clear();
    start();
    for (auto line : c.lines)
      append(line);
    // A final status ends the watcher at the first check.
    EXPECT_EQ(run_to_end(), 1);
    EXPECT_EQ(seen(), std::vector<DictationEnd>{c.want});
    EXPECT_FALSE(state.snapshot().listening);
    // The watcher's own end clears listening but keeps the generation.
    EXPECT_EQ(state.snapshot().generation, g);
  }
}

TEST_F(SessionTest, HeardWithoutTextEndsSixSecondsAfterTheCheckThatSawIt) {
  start();
  step();  // t = 0.25 s: nothing yet
  append("HEARD hola");
  step();  // t = 0.5 s: heard
  // Due at 6.5 s, the 26th check.
  EXPECT_EQ(run_to_end(), 24);
  EXPECT_EQ(seen(), std::vector<DictationEnd>{DictationEnd::NoText});
}

TEST_F(SessionTest, ALaterHeardDoesNotMoveTheFirst) {
  start();
  append("HEARD a");
  step();  // heard at 0.25 s
  for (int i = 0; i < 10; ++i) {
    append("HEARD again");
    step();
  }
  // 11 checks done; no_text due at 6.25 s, the 25th.
  EXPECT_EQ(run_to_end(), 14);
  EXPECT_EQ(seen(), std::vector<DictationEnd>{DictationEnd::NoText});
}

TEST_F(SessionTest, SilenceEndsInTimeoutAtTwentyAndAHalfSeconds) {
  start();
  // 20.5 s / 0.25 s = the 82nd check.
  EXPECT_EQ(run_to_end(), 82);
  EXPECT_EQ(seen(), std::vector<DictationEnd>{DictationEnd::Timeout});
}

TEST_F(SessionTest, WithoutALogOnlyTheTimeoutRemains) {
  start(false);
  // Ignored because no tail was opened for the log.
  append("OK escribe ignored");
  EXPECT_EQ(run_to_end(), 82);
  EXPECT_EQ(seen(), std::vector<DictationEnd>{DictationEnd::Timeout});
}

TEST_F(SessionTest, NoTextWinsWhenItFallsDueWithTheTimeout) {
  start();
  for (int i = 0; i < 57; ++i)
    step();  // t = 14.25 s
  append("HEARD late");
  step();  // heard at 14.5 s: no_text due at 20.5 s, with the timeout
  // HEARD at the 58th check, 14.5 s, makes no-text due at 20.5 s, the 82nd check and the same
  // check as the timeout; 24 remain, and NoText is what gets reported.
  EXPECT_EQ(run_to_end(), 24);
  EXPECT_EQ(seen(), std::vector<DictationEnd>{DictationEnd::NoText});
}

TEST_F(SessionTest, AnEndByTheUserOrANewerStartStopsItSilently) {
  start();
  step();
  EXPECT_TRUE(state.end_by_user());
  append("OK escribe too late");
  // The watcher sees the user's end at its next check and stops without reporting anything.
  EXPECT_EQ(run_to_end(), 1);
  EXPECT_TRUE(seen().empty());

  start();
  // A copy that refers to the same running task.
  const auto first = task;
  state.begin();  // a newer dictation
  append("OK escribe for the newer one");
  EXPECT_EQ(run_to_end(), 1);
  EXPECT_TRUE(first.is_finished());
  EXPECT_TRUE(seen().empty());
  // The newer dictation is still listening; the stale watcher left it untouched.
  EXPECT_TRUE(state.snapshot().listening);
}

TEST_F(SessionTest, CancellingTheTaskEndsItSilently) {
  start();
  task.abort();
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(seen().empty());
  // An abort reports nothing and does not clear listening.
  EXPECT_TRUE(state.snapshot().listening);
}

}  // namespace
}  // namespace zovodevado::chat
