// The real executable, run as the desktop, the service manager and the application run it.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  bool exited = false;  // ended by exit(), not by a signal
  int status = -1;      // exit status, or the signal number
  std::string out;
  std::string err;
};

// Runs `program` with exactly `env` as its environment and `input` on standard input (empty: an
// empty input), collecting both outputs. The child is killed when it outlives the deadline.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& input = {},
            std::chrono::seconds deadline = std::chrono::seconds(30)) {
  // Each pipe is made close-on-exec so the parent's ends do not survive into the program, while
  // dup2 in the child gives descriptors 0, 1 and 2 without that flag, so only those three reach
  // it.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  // Both vectors are built before fork so the child only has to call dup2, execve and _exit;
  // argv_s and env_s own the strings that argv and envp point into, so they must outlive execve.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env)
    env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  // A child whose execve fails exits with 127, which the caller sees as an ordinary exit status.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::signal(SIGPIPE, SIG_IGN);

  Outcome o;
  std::size_t written = 0;
  int in_fd = in[1];
  // An empty input closes standard input at once so the program reads end of input; otherwise the
  // pipe is made non-blocking so a large input can never stall the loop while the outputs also
  // need draining.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // The deadline is fixed once, and each poll waits at most the time left, so a silent child is
  // still killed on time.
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool out_open = true, err_open = true;
  // Only the two outputs keep the loop going: it ends when both report end of file or an error,
  // whether or not all the input was taken.
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "the program outlived its deadline";
      break;
    }
    // poll skips negative descriptors, so a closed output or a finished input is passed as -1
    // rather than removed from the array.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {in_fd, POLLOUT, 0}};
    // A failed poll other than an interruption gives up reading; waitpid below still collects the
    // child.
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are read too, so the final read returns 0 or fails and marks that
      // output closed.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    // Partial writes move `written` forward; a failed write (SIGPIPE is ignored, so a closed
    // reader shows up here as an error) or a complete one closes standard input so the program
    // sees end of input.
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);  // the child's outputs closed or it was killed: it is ending
  o.exited = WIFEXITED(status);
  // An exit gives its status; a kill gives the signal number, as SIGABRT for the probe's cap test
  // or SIGKILL after the deadline.
  o.status = o.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return o;
}

const std::string BINARY = ZV_BINARY;
const std::string PROBE = ZV_ALLOC_PROBE;

// The children get only these two variables, so nothing else from the test's own environment
// reaches them.
std::map<std::string, std::string> base_env() {
  const char* path = std::getenv("PATH");
  return {{"PATH", path != nullptr ? path : "/usr/bin:/bin"}, {"HOME", "/nonexistent"}};
}

TEST(PdfTextMode, EmptyInputEndsWithStatus3AndPrintsNothing) {
  // The second list shows that words after --pdf-text, even another mode word, do not change the
  // outcome.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--pdf-text"}, {"--pdf-text", "extra", "--ostra-host"}}) {
    auto env = base_env();
    env["SPDLOG_LEVEL"] = "trace";  // no logging is installed in this mode, whatever the filter
    const Outcome o = run(BINARY, args, env);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

TEST(PdfTextMode, InputPastSixteenMebibytesFails) {
  // One byte past sixteen mebibytes, the smallest input over that size.
  const std::string input(16 * 1024 * 1024 + 1, '%');
  const Outcome o = run(BINARY, {"--pdf-text"}, base_env(), input);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, "");
}

TEST(OstraHostMode, EndsWithTheStubStatusAndLogsOnlyToStandardError) {
  // No SPDLOG_LEVEL here, so the default filter decides what is shown.
  const Outcome o = run(BINARY, {"--ostra-host"}, base_env());
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr(" info zovodevado::ostra_host: "));
  EXPECT_THAT(o.err, Not(HasSubstr("debug"))) << "the default filter shows info, not debug";
}

TEST(OstraHostMode, LogFilterDirectives) {
  struct Case {
    const char* filter;
    bool info_shown;
    bool debug_shown;
  };
  const Case cases[] = {
      {"info,zovodevado=loud,[[bad", true, false},  // bad directives are skipped, not fatal
      {"warn", false, false},
      {"zovodevado=debug", true, true},
      {"error,zovodevado::ostra_host=debug", true, true},
      {"debug,zovodevado=warn", false, false},  // the more specific directive wins
      {"", false, false},                       // no directive at all: errors only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto env = base_env();
    env["SPDLOG_LEVEL"] = c.filter;
    const Outcome o = run(BINARY, {"--ostra-host"}, env);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    // A line at info level is found by " info " and one at debug level by "debug ", the forms the
    // log lines are expected to take.
    EXPECT_EQ(o.err.find(" info ") != std::string::npos, c.info_shown) << o.err;
    EXPECT_EQ(o.err.find("debug ") != std::string::npos, c.debug_shown) << o.err;
  }
}

TEST(OstraHostMode, RuntimeFolderFromTheEnvironmentPassesUnchanged) {
  auto env = base_env();
  env["SPDLOG_LEVEL"] = "zovodevado=debug";
  env["ZOVODEVADO_RUNTIME_DIR"] = "/does/not/exist";
  const Outcome o = run(BINARY, {"--ostra-host"}, env);
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("runtime folder: /does/not/exist\n"));

  // Without the variable the program looks beside itself, and the build folder holds no runtime,
  // so it reports none.
  env.erase("ZOVODEVADO_RUNTIME_DIR");
  const Outcome beside = run(BINARY, {"--ostra-host"}, env);
  EXPECT_THAT(beside.err, HasSubstr("runtime folder: none\n"))
      << "the build folder has no runtime beside the program";
}

TEST(DesktopMode, NearMissesOfTheModeWordsStartTheDesktop) {
  // None of these is exactly a mode word in first place; base_env sets no display, so the desktop
  // start fails with status 101 and its message, which shows the desktop path was the one taken.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--pdf-text=1"}, {"--PDF-TEXT"}, {"other", "--pdf-text"}, {"--ostra-hostx"}}) {
    const Outcome o = run(BINARY, args, base_env());
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 101);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("ZovodeVado failed to start"));
  }
}

TEST(CountingOperators, BalanceOverAProcess) {
  const Outcome o = run(PROBE, {"count"}, base_env());
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0) << o.out;
}

// 1048576 is the probe's 1 << 20 block, so the line names the request the cap refused.
TEST(CountingOperators, TheCapEndsTheProcessWithOneLine) {
  const Outcome o = run(PROBE, {"exceed-new"}, base_env());
  EXPECT_FALSE(o.exited) << "status " << o.status;
  EXPECT_EQ(o.status, SIGABRT);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "memory allocation of 1048576 bytes failed\n");
}

// The probe exits 0 only when malloc returned null before 2 GiB and printed how far it got.
TEST(CountingOperators, TheAddressSpaceLimitBoundsMalloc) {
  const Outcome o = run(PROBE, {"exceed-malloc"}, base_env());
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, HasSubstr("malloc refused after"));
}

}  // namespace
