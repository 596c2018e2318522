#include "core/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/platform/race.h"

extern char** environ;

namespace zovodevado::platform {

namespace {

using asio::posix::stream_descriptor;

// Closes a descriptor at scope end unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

std::error_code last_error() {
  return {errno, std::generic_category()};
}

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Everything the forked child does runs here and must be async-signal-safe: no allocation, no
// locks, only system calls. Failures are written to `err_fd` as an errno before _exit.
[[noreturn]] void child_after_fork(const char* program, char* const* argv, char* const* envp,
                                   const char* cwd, int in_fd, int out_fd, int err_fd_std,
                                   int report_fd, pid_t parent) {
  auto fail = [report_fd] {
    const int e = errno;
    [[maybe_unused]] const ssize_t w = ::write(report_fd, &e, sizeof e);
    ::_exit(127);
  };

  // Default dispositions and an empty mask: an ignored SIGPIPE or SIGTERM of ours must not leak
  // into the child through exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setpgid(0, 0) != 0) fail();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
  // The parent may have died between fork and prctl; then nobody would send the signal.
  if (::getppid() != parent) ::_exit(127);

  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd_std, 2) < 0) fail();
  if (cwd != nullptr && ::chdir(cwd) != 0) fail();

  // Nothing above 2 survives exec: mark every descriptor close-on-exec (the report pipe already
  // is, and must stay open until exec succeeds).
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    struct rlimit rl {};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < top) {
      top = rl.rlim_cur;
    }
    for (int fd = 3; fd < static_cast<int>(top); ++fd)
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execve(program, argv, envp);
  fail();
  ::_exit(127);
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct LineReader {
  std::optional<stream_descriptor> sd;
  std::string buf;
  std::array<char, 16 * 1024> chunk{};
  bool eof = false;
  bool skipping = false;  // dropping the rest of an overlong line
};

std::string finish_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return lossy_utf8(line);
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  Executor ex;
  std::optional<stream_descriptor> in;
  LineReader out;
  LineReader err;
  std::optional<stream_descriptor> pidfd;  // readable once the child has exited
  std::mutex mu;
  std::optional<ExitStatus> status;  // set once reaped; no signal is sent after that

  // Reaps the child when it has exited: first kills what is left of its group (while the zombie
  // keeps the group id from being reused), then collects the status.
  std::optional<ExitStatus> reap_if_exited() {
    std::lock_guard lock(mu);
    if (status) return status;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid) {
      return std::nullopt;
    }
    ::kill(-pid, SIGKILL);
    int st = 0;
    pid_t r = -1;
    for (int i = 0; i < 100; ++i) {
      r = ::waitpid(pid, &st, 0);
      if (r == pid || errno != EINTR) break;
    }
    status = r == pid ? decode_status(st) : ExitStatus{};
    return status;
  }

  Task<std::optional<std::string>> read_line(LineReader& r) {
    if (!r.sd) co_return std::nullopt;
    // Each pass consumes input or ends the stream; the loop runs as long as the child writes
    // one endless line, which the caller bounds by its own stop or deadline.
    for (;;) {
      const std::size_t nl = r.buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = r.buf.substr(0, nl);
        r.buf.erase(0, nl + 1);
        if (r.skipping) {
          r.skipping = false;
          continue;
        }
        co_return finish_line(std::move(line));
      }
      if (r.skipping) {
        r.buf.clear();
      } else if (r.buf.size() >= kMaxLineBytes) {
        std::string line = r.buf.substr(0, kMaxLineBytes);
        r.buf.erase(0, kMaxLineBytes);
        r.skipping = true;
        co_return lossy_utf8(line);
      }
      if (r.eof) {
        if (r.buf.empty() || r.skipping) co_return std::nullopt;
        std::string line = std::move(r.buf);
        r.buf.clear();
        co_return finish_line(std::move(line));
      }
      auto [ec, n] = co_await r.sd->async_read_some(asio::buffer(r.chunk),
                                                    asio::as_tuple(asio::use_awaitable));
      r.buf.append(r.chunk.data(), n);
      if (ec == asio::error::operation_aborted) co_return std::nullopt;
      if (ec) r.eof = true;
    }
  }

  // Completes when the child has exited (not reaped yet).
  Task<void> exited() {
    if (pidfd) {
      auto [ec] = co_await pidfd->async_wait(stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) detail::throw_aborted();
      co_return;
    }
    // Without pidfd: look every 10 ms (an internal poll, not a deadline).
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        co_return;
      }
      const bool slept = co_await system_clock().sleep_for(std::chrono::milliseconds(10));
      if (!slept) detail::throw_aborted();
    }
  }
};

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    out.emplace_back(*e);
  return out;
}

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      const unsigned char c = byte(i + k);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;  // the lead and its valid continuation bytes form one bad sequence
    }
    i += k;
  }
  return out;
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (impl_) kill_now();
}

pid_t Child::pid() const {
  return impl_->pid;
}

expected<std::unique_ptr<Child>, std::error_code> Child::spawn(const Executor& ex,
                                                               const SpawnOptions& o) {
  ignore_sigpipe();
  if (!o.program.is_absolute())
    return unexpected(std::make_error_code(std::errc::invalid_argument));

  // Everything the child needs is prepared before fork: it may not allocate afterwards.
  const std::string program = o.program.string();
  std::vector<std::string> arg_store;
  arg_store.reserve(o.args.size() + 1);
  arg_store.push_back(program);
  arg_store.insert(arg_store.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = o.env;
  std::vector<char*> envp;
  for (auto& e : env_store)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = o.cwd.string();

  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.fd < 0) return unexpected(last_error());

  // [0] is the read end, [1] the write end; every end is close-on-exec.
  auto make_pipe = [](Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = Fd(p[0]);
    w = Fd(p[1]);
    return true;
  };
  Fd in_r, in_w, out_r, out_w, err_r, err_w, rep_r, rep_w;
  if ((o.in == Stdio::Pipe && !make_pipe(in_r, in_w)) ||
      (o.out == Stdio::Pipe && !make_pipe(out_r, out_w)) ||
      (o.err == Stdio::Pipe && !make_pipe(err_r, err_w)) || !make_pipe(rep_r, rep_w)) {
    return unexpected(last_error());
  }
  const int child_in = o.in == Stdio::Pipe ? in_r.fd : o.in == Stdio::Null ? null_fd.fd : 0;
  const int child_out = o.out == Stdio::Pipe ? out_w.fd : o.out == Stdio::Null ? null_fd.fd : 1;
  const int child_err = o.err == Stdio::Pipe ? err_w.fd : o.err == Stdio::Null ? null_fd.fd : 2;

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return unexpected(last_error());
  if (pid == 0) {
    child_after_fork(program.c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
                     child_in, child_out, child_err, rep_w.fd, parent);
  }
  // Also from this side, so the group exists before anyone signals it.
  ::setpgid(pid, pid);

  in_r.reset();
  out_w.reset();
  err_w.reset();
  rep_w.reset();
  int child_errno = 0;
  ssize_t got = -1;
  for (int i = 0; i < 100; ++i) {
    got = ::read(rep_r.fd, &child_errno, sizeof child_errno);
    if (got >= 0 || errno != EINTR) break;
  }
  if (got > 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return unexpected(std::error_code(child_errno, std::generic_category()));
  }

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->ex = ex;
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    impl->pidfd.emplace(ex, pfd);
  }
  if (in_w.fd >= 0 && set_nonblocking(in_w.fd)) impl->in.emplace(ex, in_w.release());
  if (out_r.fd >= 0 && set_nonblocking(out_r.fd)) impl->out.sd.emplace(ex, out_r.release());
  if (err_r.fd >= 0 && set_nonblocking(err_r.fd)) impl->err.sd.emplace(ex, err_r.release());
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

Task<std::optional<std::string>> Child::read_stdout_line() {
  std::optional<std::string> line = co_await impl_->read_line(impl_->out);
  co_return line;
}

Task<std::optional<std::string>> Child::read_stderr_line() {
  std::optional<std::string> line = co_await impl_->read_line(impl_->err);
  co_return line;
}

Task<bool> Child::write_stdin(std::string bytes) {
  if (!impl_->in) co_return false;
  auto [ec, n] = co_await asio::async_write(*impl_->in, asio::buffer(bytes),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

void Child::close_stdin() {
  impl_->in.reset();
}

std::optional<ExitStatus> Child::try_wait() {
  return impl_->reap_if_exited();
}

Task<std::optional<ExitStatus>> Child::wait(Clock& clock, Clock::Duration timeout) {
  if (auto s = impl_->reap_if_exited()) co_return s;
  Task<void> exited = impl_->exited();
  const bool done = co_await with_timeout(clock, timeout, std::move(exited));
  if (!done) co_return std::nullopt;
  co_return impl_->reap_if_exited();
}

bool Child::signal(int sig) {
  std::lock_guard lock(impl_->mu);
  if (impl_->status) return false;
  const bool group = ::kill(-impl_->pid, sig) == 0;
  const bool leader = ::kill(impl_->pid, sig) == 0;
  return group || leader;
}

Task<ExitStatus> Child::stop(Clock& clock, Clock::Duration grace) {
  if (auto s = impl_->reap_if_exited()) co_return *s;
  signal(SIGTERM);
  std::optional<ExitStatus> s = co_await wait(clock, grace);
  if (s) co_return *s;
  signal(SIGKILL);
  // A killed process exits at once; the real clock bounds the wait even when `clock` is a
  // manual one that nobody advances.
  s = co_await wait(system_clock(), std::chrono::seconds(5));
  if (s) co_return *s;
  co_return kill_now();
}

ExitStatus Child::kill_now() {
  std::lock_guard lock(impl_->mu);
  if (impl_->status) return *impl_->status;
  ::kill(-impl_->pid, SIGKILL);
  ::kill(impl_->pid, SIGKILL);
  int st = 0;
  pid_t r = -1;
  for (int i = 0; i < 100; ++i) {
    r = ::waitpid(impl_->pid, &st, 0);
    if (r == impl_->pid || errno != EINTR) break;
  }
  impl_->status = r == impl_->pid ? decode_status(st) : ExitStatus{};
  return *impl_->status;
}

}  // namespace zovodevado::platform
