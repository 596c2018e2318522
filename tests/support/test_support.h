#pragma once
// Shared helpers for the GoogleTest suites: a fresh data folder per test, file reads and writes,
// golden-file comparison, environment-dependent code run in a child process, and waiting on a
// condition with a deadline (never a sleep).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zovodevado::testing {

// A fresh folder under the system temp folder, removed (recursively) at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);  // empty when missing
bool file_exists(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);
unsigned file_mode(const std::filesystem::path& p);  // permission bits, 0 when missing

// The source tree (for golden files under tests/) and the shared folder beside the project.
std::filesystem::path source_dir();
std::filesystem::path golden_path(std::string_view relative);  // tests/golden/<relative>
// Compares bytes with a golden file. With ZV_UPDATE_GOLDEN=1 in the environment the golden file
// is (re)written instead. Returns an empty string on a match, else a description of the first
// difference.
std::string compare_golden(std::string_view relative, std::string_view actual);

// Runs `body` in a forked child (so it may change its environment freely) and answers its exit
// status; the body returns the status (0 = pass). Output of gtest assertions inside the child is
// not collected: return a non-zero code and print what differs.
int run_in_child(const std::function<int()>& body);

// Polls `cond` until it holds or the deadline passes; answers whether it held.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace zovodevado::testing
