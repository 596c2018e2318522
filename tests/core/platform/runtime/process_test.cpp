/*
 * Tests process spawning: passing of argv, environment and working folder, exit and signal
 * reporting, deadlines on an injected clock, cleanup of a child's whole process group, death when
 * the parent dies, stdin piping, and the lossy UTF-8 decoding applied to output lines. Most tests
 * build a small Runtime and run their body as a coroutine task through run_task, which fails the
 * test if the task does not end within 30 seconds or ends other than Finished. The helpers read
 * /proc to list the live members of a process group and a process's open descriptors.
 */
#include "core/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/runtime.h"
#include "tests/support/test_support.h"

namespace zovodevado::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs `body` as a task on a small runtime and waits (with a deadline) for it to end.
void run_task(Runtime& rt, std::function<Task<void>()> body) {
  TaskHandle h = rt.spawn("test", std::move(body));
  // An ASSERT in a void helper returns only from the helper, but the failure is still recorded
  // against the calling test.
  ASSERT_TRUE(h.wait_for(seconds(30)));
  ASSERT_EQ(h.end(), TaskEnd::Finished);
}

// Every process whose process group is `pgid` and that is not a zombie.
std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the numeric entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name sits in parentheses and may itself contain spaces or ')', so parsing starts
    // after the last ')'; the fields that follow are state, parent pid and process group.
    const auto close = stat.rfind(')');
    // A process that exits between the listing and the open leaves stat empty, so it is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // Zombies are excluded because they have already exited and are only waiting to be reaped.
    if (pgrp == pgid && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::set<std::string> fd_names(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  // The error_code overload turns a process that has already gone into an empty set instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

fs::path fake(std::string_view name) {
  // The fake programs are scripts kept under tests/fakes in the source tree.
  return testing::source_dir() / "tests/fakes" / name;
}

TEST(LossyUtf8, ReplacesEachBadSequenceOnce) {
  struct Case {
    std::string in;
    std::string out;
  };
  // r is the replacement sequence that each bad input sequence must turn into.
  const std::string r = "\xEF\xBF\xBD";
  // A truncated prefix that is valid so far yields one replacement in total, while each byte that
  // can neither start nor continue a valid sequence yields a replacement of its own.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},      // cut short at the end
      {"\xE2\x82", r},  // lead plus one valid continuation: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xED\xA0\x80", r + r + r},          // a surrogate: the lead alone is a bad sequence
      {"\xC0\xAF", r + r},                  // overlong form
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
  }
}

TEST(Child, RefusesARelativeProgramAndReportsAFailedExec) {
  Runtime rt(Runtime::Options{1, 1});
  SpawnOptions o;
  // A bare program name is refused with invalid_argument, so the program must be given as an
  // absolute path.
  o.program = "sh";
  auto rel = Child::spawn(rt.executor(), o);
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error(), std::make_error_code(std::errc::invalid_argument));

  // A failed exec surfaces as a spawn error carrying the exec errno, here
  // no_such_file_or_directory.
  o.program = "/nonexistent/program";
  auto missing = Child::spawn(rt.executor(), o);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(Child, PassesExactlyTheGivenArgvEnvironmentAndFolder) {
  Runtime rt(Runtime::Options{2, 1});
  testing::TempDir dir;
  run_task(rt, [&]() -> Task<void> {
    SpawnOptions o;
    o.program = "/bin/sh";
    // With sh -c, the word after the script becomes $0 and the next one $1, so "one two" must
    // arrive as a single argument with its space kept.
    o.args = {"-c", "printf '%s|' \"$0\" \"$1\"; echo; env | sort; pwd", "zero", "one two"};
    // env | sort must print only these two variables plus PWD, which the shell sets itself, so
    // nothing of the test's own environment may reach the child.
    o.env = {"ONLY=this", "PATH=/usr/bin:/bin"};
    o.cwd = dir.path();
    auto child = Child::spawn(co_await asio::this_coro::executor, o);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    std::vector<std::string> lines;
    // The loop is capped at 20 reads so a runaway child cannot hang it, and nullopt marks the end
    // of output.
    for (int i = 0; i < 20; ++i) {
      std::optional<std::string> l = co_await (*child)->read_stdout_line();
      if (!l) break;
      lines.push_back(*l);
    }
    // wait takes a clock and a deadline and returns nullopt if the deadline passes first.
    const std::optional<ExitStatus> st = co_await (*child)->wait(system_clock(), seconds(10));
    EXPECT_TRUE(st && st->success());
    std::vector<std::string> want = {"zero|one two|", "ONLY=this", "PATH=/usr/bin:/bin",
                                     "PWD=" + dir.path().string(), dir.path().string()};
    EXPECT_EQ(lines, want);
  });
}

TEST(Child, ReportsExitCodesAndSignals) {
  Runtime rt(Runtime::Options{2, 1});
  run_task(rt, [&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "exit 3"};
    auto a = Child::spawn(ex, o);
    EXPECT_TRUE(a.has_value());
    if (!a) co_return;
    std::optional<ExitStatus> sa = co_await (*a)->wait(system_clock(), seconds(10));
    // ExitStatus holds the exit code, then the signal, which is 0 for a normal exit.
    EXPECT_EQ(sa, (ExitStatus{3, 0}));

    o.args = {"-c", "kill -USR1 $$"};
    auto b = Child::spawn(ex, o);
    EXPECT_TRUE(b.has_value());
    if (!b) co_return;
    std::optional<ExitStatus> sb = co_await (*b)->wait(system_clock(), seconds(10));
    // Death by a signal reports code -1 together with the signal number.
    EXPECT_EQ(sb, (ExitStatus{-1, SIGUSR1}));
  });
}

TEST(Child, WaitGivesUpAtTheDeadlineOfAnInjectedClock) {
  Runtime rt(Runtime::Options{2, 1});
  // ManualClock moves only when advanced, so the 30-second deadline can pass at once and at a
  // known moment.
  ManualClock clock;
  std::atomic<bool> gave_up{false};
  std::atomic<pid_t> pid{0};
  TaskHandle h = rt.spawn("wait", [&]() -> Task<void> {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"1000"};
    auto child = Child::spawn(co_await asio::this_coro::executor, o);
    if (!child) co_return;
    pid = (*child)->pid();
    std::optional<ExitStatus> st = co_await (*child)->wait(clock, seconds(30));
    gave_up = !st.has_value();
  });
  // The clock is advanced only once wait is asleep on it, so the advance is sure to reach that
  // sleep.
  ASSERT_TRUE(testing::wait_until([&] { return clock.sleepers() == 1; }));
  clock.advance(seconds(30));
  ASSERT_TRUE(h.wait_for(seconds(30)));
  EXPECT_TRUE(gave_up);
  // The Child went out of scope: killed and reaped.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Child, SurvivesAnUnrulyChildAndLeavesNothingBehind) {
  // A descriptor of ours without close-on-exec: the child must not receive it.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Runtime rt(Runtime::Options{2, 1});
  pid_t pid = 0;
  std::vector<std::string> lines;
  std::set<std::string> fds;
  ExitStatus status;
  std::optional<std::string> after_stop = "not read";
  run_task(rt, [&]() -> Task<void> {
    SpawnOptions o;
    // The script runs with only PATH in its environment.
    o.program = fake("unruly_child.sh");
    o.env = {"PATH=/usr/bin:/bin"};
    auto child = Child::spawn(co_await asio::this_coro::executor, o);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    Child& c = **child;
    pid = c.pid();
    // Read until the grandchild's endless line shows up (capped at 64 KiB).
    for (int i = 0; i < 10; ++i) {
      std::optional<std::string> l = co_await c.read_stdout_line();
      if (!l) break;
      // Long lines are summarized as first character, colon and length; the 65536 in the expected
      // list shows that a line is capped at 64 KiB.
      lines.push_back(l->size() > 100 ? l->substr(0, 1) + ":" + std::to_string(l->size()) : *l);
      if (!l->empty() && (*l)[0] == 'y') break;
    }
    // stderr arrives through its own pipe and is read separately from stdout.
    std::optional<std::string> err = co_await c.read_stderr_line();
    EXPECT_EQ(err, "grandchild next");
    // The hanging process is now "sleep": wait until exec has replaced the shell.
    EXPECT_TRUE(testing::wait_until([&] {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      return name == "sleep";
    }));
    // The descriptors are taken while the hanging process still runs, to check that it holds only
    // 0 to 2 and not the leaky one.
    fds = fd_names(pid);
    // stop is given a 200 ms grace period; the expected SIGKILL status shows it went past the
    // ignored SIGTERM.
    status = co_await c.stop(system_clock(), milliseconds(200));
    // With the whole group gone, the pipe ends: the reader drains and stops.
    for (int i = 0; i < 1000 && after_stop; ++i)
      after_stop = co_await c.read_stdout_line();
  });
  ::close(leaky);

  // The line after the first capped one shows that reading resumes normally once a line has been
  // cut.
  const std::vector<std::string> want = {
      "hello", "bad \xEF\xBF\xBD utf8 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end", "x:65536",
      "after long", "y:65536"};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(status, (ExitStatus{-1, SIGKILL}));  // SIGTERM was ignored
  EXPECT_FALSE(after_stop.has_value());
  // Reaped: not our child any more, and nothing of its group still runs.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Members die asynchronously, so the check polls; passing pid as the group id relies on the
  // child leading its own process group.
  EXPECT_TRUE(testing::wait_until([&] { return live_members(pid).empty(); }));
}

TEST(Child, DiesWithItsParent) {
  testing::TempDir dir;
  const fs::path pid_file = dir / "pid";
  // An intermediate process spawns a long sleeper, writes its pid down and exits.
  const int rc = testing::run_in_child([&] {
    Runtime rt(Runtime::Options{1, 1});
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"1000"};
    auto child = Child::spawn(rt.executor(), o);
    if (!child) return 1;
    testing::write_file(pid_file, std::to_string((*child)->pid()));
    ::_exit(0);  // no destructors: only the parent-death signal can end the sleeper
  });
  ASSERT_EQ(rc, 0);
  const pid_t sleeper = static_cast<pid_t>(std::stol(testing::read_file(pid_file)));
  // The sleeper was never a child of this process, so only /proc can show that it is gone.
  EXPECT_TRUE(testing::wait_until([&] { return live_members(sleeper).empty(); }));
}

TEST(Child, WritesToStdinAndReadsTheEcho) {
  Runtime rt(Runtime::Options{2, 1});
  run_task(rt, [&]() -> Task<void> {
    SpawnOptions o;
    o.program = "/bin/cat";
    // stdin is a pipe only when asked for.
    o.in = Stdio::Pipe;
    auto child = Child::spawn(co_await asio::this_coro::executor, o);
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    const bool wrote = co_await (*child)->write_stdin("one\r\ntwo");
    EXPECT_TRUE(wrote);
    (*child)->close_stdin();
    std::optional<std::string> a = co_await (*child)->read_stdout_line();
    std::optional<std::string> b = co_await (*child)->read_stdout_line();
    std::optional<std::string> c = co_await (*child)->read_stdout_line();
    // The \r before the \n is removed together with it.
    EXPECT_EQ(a, "one");
    EXPECT_EQ(b, "two");  // a last line without "\n" still counts
    EXPECT_EQ(c, std::nullopt);
    std::optional<ExitStatus> st = co_await (*child)->wait(system_clock(), seconds(10));
    EXPECT_TRUE(st && st->success());
  });
}

}  // namespace
}  // namespace zovodevado::platform
