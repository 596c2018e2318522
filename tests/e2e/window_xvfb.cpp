// The window under a virtual X display: the probe program (the real window shell on a test page)
// runs its page checks, and the real binary opens its window with the right title and size and
// connects its page.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace zovodevado {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment with some variables replaced or removed (an empty value removes).
std::vector<std::string> environment(const std::map<std::string, std::string>& changes) {
  // Entries named in changes are dropped, then non-empty changes appended; env() in the fixture
  // relies on an empty value to delete the locale overrides.
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

// A child in its own process group (so the web view's helper processes go with it), with its
// output in files. Killed with its group when dropped.
class Child {
 public:
  // Standard input is inherited from the test, since no action touches descriptor 0; argv[0] is
  // the program path.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const fs::path& out, const fs::path& err, int keep_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // keep_fd becomes descriptor 3 in the child, where Xvfb's -displayfd 3 writes.
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group id 0 makes the child lead a group numbered by its pid, the group that kill(-pid_)
    // targets.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    // Kills the whole group only when no exit was seen; waitpid reaps only the leader.
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit status once it has ended within the deadline; none otherwise.
  std::optional<int> wait(std::chrono::milliseconds deadline) {
    // Polls with WNOHANG until the child is reaped or the deadline passes; the status is kept
    // because a reaped pid cannot be waited for again.
    testing::wait_until(
        [&] {
          if (status_) return true;
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        deadline);
    if (!status_) return std::nullopt;
    // A signal death becomes 128 plus its number, so SIGTERM (15) gives 143.
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  void stop() {
    // Only sends SIGTERM; wait must follow to reap.
    if (pid_ > 0 && !status_) ::kill(-pid_, SIGTERM);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A virtual X display of 1280 by 1024 on a display number the server picks itself.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    server_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                                             "1280x1024x24", "-nolisten", "tcp"},
                    environment({}), dir / "xvfb.out", dir / "xvfb.err", fds[1]);
    ::close(fds[1]);
    // The parent's write end is closed so an exiting Xvfb makes read return 0; Xvfb writes its
    // chosen display number and a newline, read until the newline or 20 s.
    std::string number;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      // Polling 200 ms at a time keeps the deadline checked.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Left empty without a full line, which SetUp treats as a failed start.
    if (auto nl = number.find('\n'); nl != std::string::npos) name_ = ":" + number.substr(0, nl);
  }
  ~VirtualDisplay() {
    // SIGTERM first; the server_ member's own destructor, running after this body, then still
    // kills the group with SIGKILL and reaps it, because no status was recorded.
    if (server_) server_->stop();
  }
  const std::string& name() const { return name_; }

 private:
  std::optional<Child> server_;
  std::string name_;
};

std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const fs::path& dir) {
  Child c(argv, env, dir / "capture.out", dir / "capture.err");
  // Empty output for a program that could not start or did not end in 10 s; a failing exit status
  // still returns its output. Every call truncates the same capture files.
  if (!c.started() || !c.wait(10s)) return {};
  return testing::read_file(dir / "capture.out");
}

class WindowUnderXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without Xvfb the test is skipped rather than failed; each test gets its own display in its
    // own temporary directory.
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    display_.emplace(tmp_.path());
    // The server's error file explains a missing display name.
    ASSERT_FALSE(display_->name().empty()) << testing::read_file(tmp_ / "xvfb.err");
  }

  std::vector<std::string> env(std::map<std::string, std::string> more) {
    // These keys override anything passed in: DISPLAY points at this test's server,
    // WAYLAND_DISPLAY and the locale overrides are removed so LANG alone sets Spanish, and
    // XDG_RUNTIME_DIR is a fresh directory.
    more["DISPLAY"] = display_->name();
    more["WAYLAND_DISPLAY"] = "";
    more["LC_ALL"] = "";
    more["LC_MESSAGES"] = "";
    more["LANGUAGE"] = "";
    more["LANG"] = "es_ES.UTF-8";
    // GTK and WebKit keep caches for the life of the process; only our own leaks matter here.
    more["ASAN_OPTIONS"] = "detect_leaks=0";
    more["XDG_RUNTIME_DIR"] = (tmp_ / "run").string();
    fs::create_directories(tmp_ / "run");
    // owner_all gives mode 0700, owner only.
    fs::permissions(tmp_ / "run", fs::perms::owner_all);
    return environment(more);
  }

  testing::TempDir tmp_;
  std::optional<VirtualDisplay> display_;
};

TEST_F(WindowUnderXvfb, ProbePageChecksPass) {
  Child probe({ZV_WINDOW_PROBE}, env({}), tmp_ / "probe.out", tmp_ / "probe.err");
  ASSERT_TRUE(probe.started());
  // 120 s allows the page to run all its checks before the last report closes the window.
  const auto status = probe.wait(120s);
  const std::string out = testing::read_file(tmp_ / "probe.out");
  const std::string err = testing::read_file(tmp_ / "probe.err");
  ASSERT_EQ(status, 0) << out << err;

  std::map<std::string, std::string> reports;  // step -> "1 detail" or "0 detail"
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("REPORT ")) continue;
    const std::string rest = line.substr(7);
    // rest is "<ok> <step> <detail>": ok is one character and the step starts at 2. "REPORT 1 lang
    // es" gives rest "1 lang es", space 6, step "lang" and value "1 es"; without a detail the step
    // runs to the end and the value is just "1".
    const auto space = rest.find(' ', 2);
    // A step reported twice keeps its last report.
    reports[rest.substr(2, space - 2)] =
        rest.substr(0, 1) + (space == std::string::npos ? "" : rest.substr(space));
  }
  for (const char* step :
       {"origin", "lang", "app-info", "unknown-command", "argument-failure", "builtin-refused",
        "listening", "event", "inline-script-blocked", "remote-image-blocked", "fetch-blocked",
        "data-image-shown", "iframe-refused", "new-window-refused", "navigation-refused", "done"}) {
    ASSERT_TRUE(reports.count(step)) << "missing " << step << "\n" << out << err;
    EXPECT_TRUE(reports[step].starts_with("1")) << step << ": " << reports[step];
  }
  EXPECT_FALSE(reports.count("exception")) << reports["exception"];
  // The probe prints width, height, minimum width and minimum height.
  EXPECT_NE(out.find("SIZE 1180 780 860 560"), std::string::npos) << out;
  EXPECT_NE(out.find("DESTROYED"), std::string::npos) << out;
  // A script moving the page away is refused and opens nothing.
  EXPECT_EQ(out.find("BROWSER"), std::string::npos) << out;
  EXPECT_NE(err.find("refused a navigation away from the app's page"), std::string::npos) << err;
  EXPECT_NE(err.find("refused a page message that did not come from the app's page"),
            std::string::npos)
      << err;
}

TEST_F(WindowUnderXvfb, BinaryOpensItsWindowAndConnectsThePage) {
  fs::create_directories(tmp_ / "data");
  Child app({ZV_BINARY},
            env({{"ZOVODEVADO_DATA_DIR", (tmp_ / "data").string()},
                 {"SPDLOG_LEVEL", "info,zovodevado::shell=debug"},
                 {"ZOVODEVADO_NO_UPDATE_CHECK", "1"}}),
            tmp_ / "app.out", tmp_ / "app.err");
  ASSERT_TRUE(app.started());
  std::string tree;
  const bool shown = testing::wait_until(
      [&] {
        // xwininfo -root -tree prints each window on one line with its quoted title and
        // WIDTHxHEIGHT geometry, so the size is looked for only on the line holding the title.
        tree = run_capture({"/usr/bin/xwininfo", "-root", "-tree"}, env({}), tmp_.path());
        const auto at = tree.find("\"ZovodeVado\"");
        if (at == std::string::npos) return false;
        // With no newline after the title, npos minus at still takes the rest of the text.
        const auto line_end = tree.find('\n', at);
        return tree.substr(at, line_end - at).find("1180x780") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(shown) << tree << testing::read_file(tmp_ / "app.err");
  const bool connected = testing::wait_until(
      [&] {
        // Polls the app's log on standard error until it shows the page's first message.
        return testing::read_file(tmp_ / "app.err").find("first page message") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(connected) << testing::read_file(tmp_ / "app.err");
  app.stop();
  // An engaged optional means the app ended within 20 s of SIGTERM, whatever its status.
  EXPECT_TRUE(app.wait(20s));
}

}  // namespace
}  // namespace zovodevado
