#pragma once
// Child processes: spawn with an options struct, read their output as lines, wait with a
// deadline, stop them politely and then by force, and always reap them.
//
// Every child gets: the program by absolute path (no PATH search), exactly the argv and
// environment given, its own process group, death with the parent (SIGTERM when the spawning
// thread's process goes away), no descriptor of ours but the three standard ones, and default
// signal dispositions and mask. Output lines have invalid UTF-8 replaced by U+FFFD and are capped
// at 64 KiB (the rest of an overlong line is read and dropped, so the child never blocks on a
// full pipe and the reader never stops). When the child exits, whatever is left of its process
// group (grandchildren holding our pipes) is killed before the child is reaped, so no zombie and
// no stray process stays behind.
//
// Threads: a Child is used by one task at a time (reads of stdout and stderr may run in two
// tasks of the same strand); signal() and pid() are safe from any thread. Destroying a Child
// that still runs kills its group and reaps it (blocking briefly).
//
// Errors: spawn() answers the errno of the failing step (fork, pipe, exec of the program: an
// exec failure is reported back from the child through a close-on-exec pipe, never as a child
// that exits 127).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/result.h"
#include "core/platform/clock.h"
#include "core/platform/runtime.h"

namespace zovodevado::platform {

enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe to us
  Inherit,  // our own descriptor (tests and the terminal only)
};

struct SpawnOptions {
  std::filesystem::path program;  // absolute path; a relative one is refused (EINVAL)
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
  // The complete environment as "NAME=value" texts; nothing is inherited unless listed. Use
  // current_environment() to start from ours.
  std::vector<std::string> env;
  std::filesystem::path cwd;  // empty: our working folder
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code when it exited, else -1
  int signal = 0;  // the terminating signal, else 0
  bool exited() const { return signal == 0 && code >= 0; }
  bool success() const { return code == 0 && signal == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Our own environment as "NAME=value" texts (a snapshot).
std::vector<std::string> current_environment();

// Replaces each invalid UTF-8 sequence (maximal subpart) with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

class Child {
 public:
  // Starts the child. Its pipes are driven by `ex` (the awaiting task's executor or strand).
  static expected<std::unique_ptr<Child>, std::error_code> spawn(const Executor& ex,
                                                                 const SpawnOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;

  // The next line of stdout or stderr without its "\n" (and a "\r" before it), lossy UTF-8,
  // at most kMaxLineBytes long; nothing at the end of the stream (a last line without "\n" is
  // still answered first). Also nothing when the stream is not a pipe or the task is cancelled.
  Task<std::optional<std::string>> read_stdout_line();
  Task<std::optional<std::string>> read_stderr_line();

  // Writes all bytes to stdin (a pipe); false when it is closed or the child stopped reading.
  Task<bool> write_stdin(std::string bytes);
  void close_stdin();

  // The exit status once the child has exited (and been reaped), without waiting.
  std::optional<ExitStatus> try_wait();
  // Waits until the child exits or the deadline on `clock` passes (nothing then).
  Task<std::optional<ExitStatus>> wait(Clock& clock, Clock::Duration timeout);
  // Sends `sig` to the child's whole process group; false when it has already been reaped.
  bool signal(int sig);
  // Polite stop: SIGTERM to the group, up to `grace` for it to exit, then SIGKILL and reap.
  Task<ExitStatus> stop(Clock& clock, Clock::Duration grace);
  // Immediate: SIGKILL to the group and reap (blocks the calling thread briefly).
  ExitStatus kill_now();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zovodevado::platform
