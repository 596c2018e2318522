/*
 * Drives a virtual X session for end-to-end tests by running child programs and command-line X
 * tools. Child spawns a program in a new process group, with standard output and error sent to
 * files and standard input either a pipe or /dev/null. run_program builds on Child to run a tool
 * to its end and read its output file back. VirtualDisplay starts Xvfb and learns its display
 * number through a pipe handed over as descriptor 3. Desk runs xdotool, import and xclip against
 * one display through run_program, reusing run.out and run.err in its scratch directory on every
 * call, and uses Xlib directly only to close a window; Picture holds a parsed screenshot for pixel
 * checks.
 */
#include "tests/e2e/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/support/test_support.h"

// Last: Xlib defines macros (Status, None, Bool) that would clash with names in other headers.
#include <X11/Xlib.h>

extern char** environ;

namespace zovodevado::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Entries whose name is a key of changes are dropped first, then each non-empty change is
// appended; so {DISPLAY: ":5", WAYLAND_DISPLAY: ""} removes both old entries and adds only
// DISPLAY=:5. An entry without '=' counts as a name in full.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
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

Child::Child(const ChildOptions& options) {
  // With empty argv nothing is spawned and pid_ stays -1, so started() is false.
  if (options.argv.empty()) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in[2] = {-1, -1};
  // Both pipe ends are close-on-exec; the dup2 onto descriptor 0 gives the child a copy without
  // that flag, so the child keeps only its standard input and never holds the write end. If the
  // pipe cannot be made, input falls back to /dev/null and stdin_fd_ stays -1.
  if (options.stdin_pipe && ::pipe2(in, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, options.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, options.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // dup2 clears close-on-exec on descriptor 3, so a close-on-exec pass_fd still reaches the child.
  if (options.pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.pass_fd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so that the web view's helper processes go with it; default signal handling,
  // since the test runner may ignore some.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  // Group id 0 makes the child lead a new group whose id is its pid, which is what kill(-pid_) in
  // stop and the destructor targets.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : options.argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, options.argv[0].c_str(), &actions, &attr, args.data(), envp.data()) !=
      0) {
    // Reset so that started() reports the failure.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its read end so the child sees end of input once stdin_fd_ is closed.
  if (in[0] >= 0) ::close(in[0]);
  stdin_fd_ = in[1];
  if (pid_ <= 0 && stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

Child::~Child() {
  // Closing standard input first lets a reading child see end of input; a child not yet reaped has
  // its whole group killed, then only the leader is reaped.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

bool Child::send_line(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  const std::string text = line + "\n";
  // A short write counts as failure; nothing retries the rest.
  return ::write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool Child::ended() {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int st = 0;
  // WNOHANG makes this a poll; the status is kept once reaped, since a second waitpid on the same
  // pid would fail.
  if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
  return status_.has_value();
}

std::optional<int> Child::wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return std::nullopt;
  wait_until([&] { return ended(); }, deadline);
  if (!status_) return std::nullopt;
  // A signal death maps to 128 plus its number: SIGKILL (9) gives 137.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

void Child::stop() {
  // Only asks; ended or wait must still be called to reap the child.
  if (pid_ > 0 && !status_) ::kill(-pid_, SIGTERM);
}

std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env,
                                       const fs::path& scratch) {
  const fs::path out = scratch / "run.out";
  // Each call truncates the same run.out and run.err in scratch, so output must be read before the
  // next call.
  Child c({.argv = argv, .env = env, .out = out, .err = scratch / "run.err"});
  if (!c.started()) return std::nullopt;
  const auto status = c.wait(10s);
  // A timeout leaves status empty, which also differs from 0; the Child destructor then kills the
  // still-running program.
  if (status != 0) return std::nullopt;
  return read_file(out);
}

VirtualDisplay::VirtualDisplay(const fs::path& scratch) {
  int fds[2];
  // Close-on-exec keeps Xvfb from inheriting the read end; the write end reaches it as descriptor
  // 3 through dup2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  server_.emplace(ChildOptions{.argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                                        "1280x1024x24", "-nolisten", "tcp"},
                               .env = environment_with({}),
                               .out = scratch / "xvfb.out",
                               .err = scratch / "xvfb.err",
                               .pass_fd = fds[1]});
  ::close(fds[1]);
  // With the parent's write end closed, Xvfb is the pipe's only writer, so its exit makes read
  // return 0 and ends the loop early; it writes its display number followed by a newline.
  std::string number;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    // Short polls let the 20 s deadline be rechecked when nothing arrives.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Without a complete line name_ stays empty; the server Child is still held and is killed when
  // this object is dropped.
  if (auto nl = number.find('\n'); nl != std::string::npos) name_ = ":" + number.substr(0, nl);
}

std::size_t Picture::dark_in(int x, int y, int w, int h, int below) const {
  // Clips the rectangle to the picture, with negative x or y starting at 0; samples are row-major
  // RGB, so pixel (col 5, row 2) in a 1280-wide picture starts at (2*1280+5)*3 = 7695.
  std::size_t dark = 0;
  const int x1 = std::min(width, x + w);
  const int y1 = std::min(height, y + h);
  for (int row = std::max(0, y); row < y1; ++row) {
    for (int col = std::max(0, x); col < x1; ++col) {
      const std::size_t at = (static_cast<std::size_t>(row) * width + col) * 3;
      if (rgb[at] < below && rgb[at + 1] < below && rgb[at + 2] < below) ++dark;
    }
  }
  return dark;
}

bool Picture::same_in(const Picture& other, int x, int y, int w, int h) const {
  // Pictures of different sizes never match. Each clipped row is compared as one run of (x1-x0)*3
  // bytes at the same offset in both buffers; a rectangle empty after clipping matches trivially.
  if (other.width != width || other.height != height) return false;
  const int x0 = std::max(0, x);
  const int x1 = std::min(width, x + w);
  if (x1 <= x0) return true;
  for (int row = std::max(0, y); row < std::min(height, y + h); ++row) {
    const std::size_t at = (static_cast<std::size_t>(row) * width + x0) * 3;
    const std::size_t n = static_cast<std::size_t>(x1 - x0) * 3;
    if (!std::equal(rgb.begin() + static_cast<std::ptrdiff_t>(at),
                    rgb.begin() + static_cast<std::ptrdiff_t>(at + n),
                    other.rgb.begin() + static_cast<std::ptrdiff_t>(at)))
      return false;
  }
  return true;
}

Desk::Desk(std::string display, fs::path scratch)
    : display_(std::move(display)), scratch_(std::move(scratch)) {
  // Made up front because every run writes its output files here.
  fs::create_directories(scratch_);
}

std::vector<std::string> Desk::env() const {
  // Removing WAYLAND_DISPLAY leaves DISPLAY as the only display the tools can reach.
  return environment_with({{"DISPLAY", display_}, {"WAYLAND_DISPLAY", ""}});
}

std::optional<std::string> Desk::run(std::vector<std::string> argv) {
  return run_program(argv, env(), scratch_);
}

std::optional<std::string> Desk::find_window(const std::string& title,
                                             std::chrono::milliseconds deadline) {
  std::string found;
  wait_until(
      [&] {
        // The anchors make the pattern match the whole title; xdotool may list several windows,
        // one per line, and only the first is kept.
        auto out = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name",
                        "^" + title + "$"});
        // A failed or timed-out run counts as not yet found and is retried until the deadline.
        if (!out) return false;
        std::istringstream lines(*out);
        std::getline(lines, found);
        return !found.empty();
      },
      deadline);
  if (found.empty()) return std::nullopt;
  return found;
}

std::optional<Desk::Box> Desk::geometry(const std::string& window) {
  // --shell prints KEY=value lines such as WIDTH=1180; other keys are ignored and a missing key
  // leaves its field 0.
  auto out = run({"/usr/bin/xdotool", "getwindowgeometry", "--shell", window});
  if (!out) return std::nullopt;
  Box box;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    // atoi gives 0 for a value that is not a number.
    const int value = std::atoi(line.c_str() + eq + 1);
    if (name == "X") box.x = value;
    if (name == "Y") box.y = value;
    if (name == "WIDTH") box.width = value;
    if (name == "HEIGHT") box.height = value;
  }
  return box;
}

bool Desk::focus(const std::string& window) {
  return run({"/usr/bin/xdotool", "windowfocus", "--sync", window}).has_value();
}

bool Desk::type(const std::string& text) {
  // -- ends xdotool's options, so text starting with '-' is typed rather than parsed; the delay is
  // in milliseconds between keystrokes.
  return run({"/usr/bin/xdotool", "type", "--delay", "40", "--", text}).has_value();
}

bool Desk::key(const std::string& keys) {
  return run({"/usr/bin/xdotool", "key", "--delay", "60", keys}).has_value();
}

bool Desk::click(int x, int y) {
  // --sync waits until the pointer reaches (x, y) before button 1 is clicked.
  return run({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y),
              "click", "1"})
      .has_value();
}

namespace {
// Xlib's own handler ends the process on any error; a window that is already gone is only a
// failed close here.
bool g_x_error = false;
int note_x_error(Display*, XErrorEvent*) {
  // Returning 0 lets Xlib carry on; the flag is read after XSync in close_window.
  g_x_error = true;
  return 0;
}
}  // namespace

bool Desk::close_window(const std::string& window) {
  Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return false;
  // Reset on each call, since the flag is shared by every use of the handler.
  g_x_error = false;
  auto* previous = XSetErrorHandler(note_x_error);
  // Window ids come from xdotool as decimal text; unparsable text gives id 0.
  const auto id = static_cast<Window>(std::strtoul(window.c_str(), nullptr, 10));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  // A WM_PROTOCOLS client message with WM_DELETE_WINDOW in its first data word is the standard
  // request that a window close itself.
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, id, False, NoEventMask, &event);
  // XSendEvent only queues the request; XSync waits for the server to process it, so a BadWindow
  // for a vanished window reaches note_x_error before the flag is read.
  XSync(display, False);
  XCloseDisplay(display);
  // Put back only after the connection closes, so errors during XCloseDisplay are also just noted.
  XSetErrorHandler(previous);
  return sent != 0 && !g_x_error;
}

bool Desk::save_png(const fs::path& file) {
  // A zero exit is not taken alone; the file must also exist.
  return run({"/usr/bin/import", "-window", "root", file.string()}).has_value() &&
         fs::exists(file);
}

std::optional<Picture> Desk::capture() {
  // -depth 8 with ppm:- asks for a binary PPM on standard output, which run returns as a string.
  auto out = run({"/usr/bin/import", "-window", "root", "-depth", "8", "ppm:-"});
  if (!out) return std::nullopt;
  // Binary PPM: "P6", width, height, maximum value, one white-space byte, then the samples.
  std::istringstream head(*out);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  head >> magic >> width >> height >> maximum;
  if (magic != "P6" || width <= 0 || height <= 0 || maximum != 255) return std::nullopt;
  // After the maximum, tellg sits on the single white-space byte, so +1 skips it; for the header
  // "P6\n1280 1024\n255\n" that gives 17, and the samples take 1280*1024*3 = 3932160 bytes.
  const auto at = static_cast<std::size_t>(head.tellg()) + 1;
  const std::size_t size = static_cast<std::size_t>(width) * height * 3;
  // Too few bytes for the declared size rejects the screenshot instead of copying past the data.
  if (out->size() < at + size) return std::nullopt;
  Picture p{width, height, {}};
  p.rgb.assign(out->begin() + static_cast<std::ptrdiff_t>(at),
               out->begin() + static_cast<std::ptrdiff_t>(at + size));
  return p;
}

std::optional<std::string> Desk::clipboard() {
  // xclip's exit status decides: a failure gives no text.
  return run({"/usr/bin/xclip", "-o", "-selection", "clipboard"});
}

}  // namespace zovodevado::testing
