/*
 * Implements the entry's steps with POSIX calls. Only run_on_big_stack creates a thread: it passes
 * the work by address to run_work and joins before returning, so the function object outlives the
 * thread.
 */
#include "app/modes/entry.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace zovodevado::app {

namespace fs = std::filesystem;

// argv[0] is the program's name; a missing or null first argument means the desktop.
EntryMode entry_mode(std::span<const char* const> argv) {
  if (argv.size() < 2 || argv[1] == nullptr) return EntryMode::Desktop;
  const std::string_view first = argv[1];
  if (first == "--pdf-text") return EntryMode::PdfText;
  if (first == "--ostra-host") return EntryMode::OstraHost;
  return EntryMode::Desktop;
}

bool prepare_webkit_environment(const fs::path& nvidia_path) {
  // The getenv check and setenv's overwrite flag of 0 both keep a value already present, even an
  // empty one.
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return false;
  struct stat st {};
  if (::stat(nvidia_path.c_str(), &st) != 0) return false;
  return ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0) == 0;
}

std::optional<fs::path> find_runtime_dir(const fs::path& program) {
  if (!program.has_parent_path()) return std::nullopt;
  const fs::path dir = program.parent_path();
  // Tried in order, for example /opt/zv/bin/zovodevado gives /opt/zv/bin/runtime, then
  // /opt/zv/bin/resources/runtime, then /opt/zv/bin/../lib/ZovodeVado/runtime; a filesystem error
  // counts as not found.
  const fs::path candidates[] = {dir / "runtime", dir / "resources" / "runtime",
                                 dir / ".." / "lib" / "ZovodeVado" / "runtime"};
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_directory(c / "varodo-vira", ec)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> default_runtime_dir(std::optional<std::string> from_env) {
  if (from_env) return fs::path(std::move(*from_env));
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return find_runtime_dir(self);
}

namespace {

void* run_work(void* arg) {
  auto* work = static_cast<std::function<void()>*>(arg);
  (*work)();
  return nullptr;
}

}  // namespace

expected<void, std::string> run_on_big_stack(std::function<void()> work, std::size_t stack_size) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    return unexpected(std::string("unable to create thread with 8MiB stack"));
  }
  pthread_t thread{};
  int rc = ::pthread_attr_setstacksize(&attr, stack_size);
  // The thread is created only if the stack size was accepted; the attributes are destroyed either
  // way.
  if (rc == 0) rc = ::pthread_create(&thread, &attr, &run_work, &work);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return unexpected(std::string("unable to create thread with 8MiB stack"));
  ::pthread_join(thread, nullptr);
  return {};
}

// stdout is flushed first so its buffered output comes before the message; _Exit then skips atexit
// handlers and destructors.
void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace zovodevado::app
