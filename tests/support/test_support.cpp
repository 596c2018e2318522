/*
 * Implements the shared test helpers on POSIX calls and std::filesystem: a uniquely named temp
 * folder that restores owner permissions before removing itself, file reads, writes and stats,
 * golden-file comparison under the source tree, a forked child runner and a polling wait with a
 * deadline.
 */
#include "tests/support/test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zovodevado::testing {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in place with a unique suffix; failure throws.
TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "zvtest-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests take permissions away).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Adds owner read, write and execute to each entry so folders stripped by a test can be
    // entered and emptied; errors are ignored.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat, so a dangling symbolic link still counts as existing.
bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

void write_file(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type: mode 0100644
// gives 0644.
unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

fs::path source_dir() {
  // A non-empty ZV_SOURCE_DIR overrides the compiled-in fallback.
  if (const char* s = std::getenv("ZV_SOURCE_DIR"); s != nullptr && *s != 0) return s;
  return ZV_SOURCE_DIR_FALLBACK;
}

fs::path golden_path(std::string_view relative) { return source_dir() / "tests/golden" / relative; }

std::string compare_golden(std::string_view relative, std::string_view actual) {
  fs::path p = golden_path(relative);
  // Only the exact value "1" rewrites the golden file, which then counts as a match.
  if (const char* u = std::getenv("ZV_UPDATE_GOLDEN"); u != nullptr && std::string_view(u) == "1") {
    write_file(p, actual);
    return {};
  }
  if (!file_exists(p)) return "golden file missing: " + p.string();
  std::string expected = read_file(p);
  if (expected == actual) return {};
  // Index of the first differing byte; when one text is a prefix of the other it is the shorter
  // length: "abc" against "abd" gives 2, "ab" against "abc" gives 2.
  std::size_t i = 0;
  while (i < expected.size() && i < actual.size() && expected[i] == actual[i]) ++i;
  std::ostringstream ss;
  ss << "differs from " << p << " at byte " << i << " (golden " << expected.size()
     << " bytes, actual " << actual.size() << " bytes)\n--- actual ---\n"
     << actual;
  return ss.str();
}

int run_in_child(const std::function<int()>& body) {
  // Flushing before fork keeps buffered output from being written by both processes.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 1;
    try {
      // An exception from the body yields exit code 2; output is flushed because _exit does not
      // flush stdio.
      rc = body();
    } catch (...) {
      rc = 2;
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal yields 128 plus its number (SIGABRT, 6, gives 134); fork failure
  // yields -1.
  return 128 + WTERMSIG(status);
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Checked once more after the deadline so a condition that became true during the last sleep
  // still counts.
  return cond();
}

}  // namespace zovodevado::testing
