#include "core/attach/pdf_helper.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "core/base/text.h"
#include "core/platform/process.h"
#include "core/platform/runtime.h"

namespace zovodevado::attach {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The forked child, up to exec: async-signal-safe calls only.
[[noreturn]] void exec_helper(const char* program, char* const* argv, char* const* envp, int in_fd,
                              int out_fd, int null_fd, pid_t parent) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) != 0) ::_exit(127);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) ::_exit(127);
  if (::getppid() != parent) ::_exit(127);
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) ::_exit(127);
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 65536; ++fd)
      ::close(fd);
  }
  ::execve(program, argv, envp);
  ::_exit(127);
}

// Owns the started helper. Dropping it: kill the helper's group unless its end was already
// collected, then reap it. (Our end of its input belongs to the "pdf-in" thread, which closes it
// when it is done or the write fails.) Errors of these steps are ignored.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() { finish(); }

  // Whether the helper has ended, without waiting and without reaping it (so its process group
  // id cannot be reused before finish() kills what is left of the group). None when the check
  // itself failed.
  std::optional<bool> ended() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return false;
      return std::nullopt;
    }
    return info.si_pid == pid_;
  }

  // Kills the helper's whole group (also a grandchild that might hold the output pipe), then
  // reaps the helper; answers its wait status. Idempotent.
  std::optional<int> finish() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int st = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &st, 0);
      } while (r < 0 && errno == EINTR);
      pid_ = -1;
      if (r > 0) status_ = st;
    }
    return status_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// A named thread that is always joined.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread() { join(); }

  bool start(const char* name, std::function<void()> body) {
    try {
      thread_ = std::thread([name, body = std::move(body)] {
        ::pthread_setname_np(::pthread_self(), name);
        body();
      });
      return true;
    } catch (...) {
      return false;
    }
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

void write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  // Each turn writes at least one byte or ends: bounded by the input size.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the helper is gone or stopped reading: the error is ignored
    done += static_cast<std::size_t>(n);
  }
}

std::string read_capped(int fd, std::size_t cap) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  // Each turn reads at least one byte or ends; the total is capped.
  while (out.size() < cap) {
    const std::size_t want = std::min(buf.size(), cap - out.size());
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace

bool PdfHelperSlots::try_take() {
  int now = taken_.load(std::memory_order_acquire);
  // Each failed exchange re-reads the count; with at most a handful of contenders this ends.
  while (now < max_) {
    if (taken_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

PdfHelperSlots& PdfHelperSlots::global() {
  static PdfHelperSlots slots;
  return slots;
}

std::optional<std::string> run_pdf_text_child(std::string_view pdf,
                                              std::chrono::milliseconds deadline,
                                              const PdfHelperOptions& options) {
  platform::ignore_sigpipe();
  std::filesystem::path program = options.program;
  if (program.empty()) {
    auto own = own_executable();
    if (!own) return std::nullopt;
    program = std::move(*own);
  }

  // Everything the forked child needs is made before the fork.
  std::string program_s = program.string();
  std::string arg1 = "--pdf-text";
  std::vector<char*> argv{program_s.data(), arg1.data(), nullptr};
  std::vector<std::string> env = platform::current_environment();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto start = Clock::now();
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    return std::nullopt;
  }
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto close_all = [&] {
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(null_fd);
  };
  if (null_fd < 0) {
    close_all();
    return std::nullopt;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_helper(program_s.c_str(), argv.data(), envp.data(), in_pipe[0], out_pipe[1], null_fd,
                parent);
  }
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(null_fd);
  if (pid < 0) {
    close_all();
    return std::nullopt;
  }

  // Destroyed in reverse order on every way out: the guard kills and reaps the helper first (the
  // kill is what ends a thread blocked on a pipe), then the threads are joined, and only then is
  // the output pipe closed, so no thread ever reads a descriptor that was closed under it.
  std::string output;
  struct FdCloser {
    int fd;
    ~FdCloser() { close_fd(fd); }
  } out_end{std::exchange(out_pipe[0], -1)};
  const int in_fd = std::exchange(in_pipe[1], -1);
  NamedThread writer;
  NamedThread reader;
  ChildGuard guard(pid);

  std::string copy(pdf);
  if (!writer.start("pdf-in", [in_fd, copy = std::move(copy)]() mutable {
        write_all(in_fd, copy);
        ::close(in_fd);
      })) {
    ::close(in_fd);
    return std::nullopt;
  }
  const int out_fd = out_end.fd;
  if (!reader.start("pdf-out",
                    [out_fd, &output] { output = read_capped(out_fd, PDF_HELPER_OUTPUT_CAP); })) {
    return std::nullopt;
  }

  // Polls are bounded by the deadline: every turn either returns or sleeps one interval.
  bool ended = false;
  while (Clock::now() - start < deadline) {
    const auto state = guard.ended();
    if (!state) break;
    if (*state) {
      ended = true;
      break;
    }
    if (Clock::now() - start >= deadline) break;
    std::this_thread::sleep_for(PDF_HELPER_POLL);
  }

  const std::optional<int> status = guard.finish();
  writer.join();
  reader.join();
  if (!ended || !status) return std::nullopt;
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  if (!base::is_valid_utf8(output)) return std::nullopt;
  return output;
}

}  // namespace zovodevado::attach
