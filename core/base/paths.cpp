/*
 * Finds per-user folders and the host name from the environment, the user database and a few small
 * files. home_dir prefers HOME over passwd_home, and data_dir and pictures_dir feed its answer
 * into the detail resolvers, so a test can pass its own home. temp_fallback_dir and
 * in_refused_temp_fallback decide whether the shared temporary folder may be used.
 * g_warned_refused limits the refusal warning to one per process.
 */
#include "core/base/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/base/text.h"

namespace zovodevado::base {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("zovodevado::paths");
  return l ? l : spdlog::default_logger();
}

const char* env_raw(const char* name) {
  return std::getenv(name);
}

// Reads a small file whole; none on any failure. The files read here are tiny, so the loop is
// bounded by a generous cap.
std::optional<std::string> read_small_file(const fs::path& p) {
  // The cap is checked before each read, so a file larger than 1 MiB is cut short, and the result
  // can exceed the cap by less than one 4096-byte buffer.
  constexpr std::size_t kCap = 1 << 20;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  while (out.size() < kCap) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than counted as a failure; a read of zero
    // bytes marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<fs::path> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when no size is known, and 4096 is the starting size then. Doubling from
  // there tries 8192, 16384 and so on up to 1 MiB.
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 4096;
  // ERANGE asks for a bigger buffer; stop at 1 MiB.
  while (size <= (1u << 20)) {
    std::vector<char> buf(size);
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    // A missing entry, any other error and an empty home field all count as no home folder.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// Undoes the shell quoting of a user-dirs value: the outer double quotes and backslash escapes.
std::string unquote_user_dir(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash keeps the next character as it stands; a lone backslash at the very end has no
    // next character and is kept literally.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// Trims only blanks, tabs and carriage returns. The carriage return lets lines that end in CRLF
// still match the key.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The PICTURES entry of "user-dirs.dirs": "$HOME/..." or an absolute path. As in the shell that
// normally reads the file, a later assignment wins.
std::optional<fs::path> user_dirs_pictures(const fs::path& home) {
  fs::path config;
  const char* xdg = env_raw("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is absolute; a relative or empty value falls back to
  // ".config" in the home folder.
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    config = home / ".config";
  }
  std::optional<std::string> text = read_small_file(config / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::optional<fs::path> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = trim_ascii(rest.substr(0, nl));
    // The last line may have no newline; rest then becomes empty and the loop ends after it.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string value = unquote_user_dir(line.substr(kKey.size()));
    // Each match overwrites found, which gives the later-assignment rule. A value that starts with
    // neither $HOME nor "/" is ignored and leaves an earlier match in place. With home "/home/u",
    // "$HOME/Bilder" gives "/home/u/Bilder", since substr(6) drops "$HOME/".
    if (value == "$HOME") {
      found = home;
    } else if (value.starts_with("$HOME/")) {
      found = home / value.substr(6);
    } else if (value.starts_with("/")) {
      found = fs::path(value);
    }
  }
  return found;
}

// exchange returns the old value, so of several concurrent refused lookups only the one that flips
// the flag logs.
std::atomic<bool> g_warned_refused{false};

}  // namespace

std::optional<fs::path> home_dir() {
  // An empty HOME is treated as unset.
  if (const char* h = env_raw("HOME"); h != nullptr && h[0] != '\0') return fs::path(h);
  return passwd_home();
}

fs::path temp_fallback_dir() {
  const char* tmp = env_raw("TMPDIR");
  fs::path base = tmp != nullptr ? fs::path(tmp) : fs::path("/tmp");
  // With euid 1000 and TMPDIR unset this is "/tmp/zovodevado-1000".
  return base / ("zovodevado-" + std::to_string(::geteuid()));
}

bool in_refused_temp_fallback(const fs::path& p) {
  const fs::path fallback = temp_fallback_dir().lexically_normal();
  const fs::path target = p.lexically_normal();
  auto fi = fallback.begin();
  auto ti = target.begin();
  // Whole path elements are compared after lexical normalisation, with no links followed. So
  // "/tmp/zovodevado-1000/x" lies inside the folder, while "/tmp/zovodevado-10000" does not.
  for (; fi != fallback.end(); ++fi, ++ti) {
    // An empty last element stands for a trailing separator.
    if (fi->empty()) continue;
    if (ti == target.end() || *fi != *ti) return false;
  }
  struct stat st {};
  if (::lstat(fallback.c_str(), &st) != 0) return false;  // absent: it will be created as ours
  // lstat does not follow a symbolic link, so a link at that place counts as not a directory and
  // is refused. A directory owned by another uid is refused too.
  return !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid();
}

namespace detail {

fs::path resolve_data_dir(const std::optional<fs::path>& home) {
  if (const char* v = env_raw("ZOVODEVADO_DATA_DIR"); v != nullptr) {
    std::string_view value(v);
    // A set but blank or non-UTF-8 value falls through to the next choice rather than failing.
    if (is_valid_utf8(value) && !is_blank(value)) return fs::path(std::string(value));
  }
  if (home) {
    const char* xdg = env_raw("XDG_DATA_HOME");
    fs::path data_home =
        (xdg != nullptr && xdg[0] == '/') ? fs::path(xdg) : *home / ".local" / "share";
    return data_home / "zovodevado";
  }
  fs::path fallback = temp_fallback_dir();
  // The && runs exchange only when the folder is refused, so the flag is set only once a refusal
  // is seen. The path is returned either way.
  if (in_refused_temp_fallback(fallback) && !g_warned_refused.exchange(true)) {
    log()->warn("the temporary data folder is not a folder of this user; nothing is kept in it");
  }
  return fallback;
}

std::optional<fs::path> resolve_pictures_dir(const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  // An entry from user-dirs.dirs wins even when its folder does not exist; nothing here checks the
  // disk.
  if (auto p = user_dirs_pictures(*home)) return p;
  return *home / "Pictures";
}

std::string host_name_from(std::span<const fs::path> files) {
  for (const fs::path& f : files) {
    std::optional<std::string> text = read_small_file(f);
    // The first file that reads as valid UTF-8 wins, even if it is empty after trimming.
    // Unreadable or non-UTF-8 files pass on to the next file.
    if (text && is_valid_utf8(*text)) return std::string(trim_unicode_space(*text));
  }
  return {};
}

}  // namespace detail

fs::path data_dir() {
  return detail::resolve_data_dir(home_dir());
}

fs::path secrets_path() {
  return data_dir() / "secrets.json";
}

fs::path default_workspace_dir() {
  // Without a home folder this lands in the data folder, which may be the temporary fallback.
  if (auto home = home_dir()) return *home / "Tovira";
  return data_dir() / "Tovira";
}

std::optional<fs::path> pictures_dir() {
  return detail::resolve_pictures_dir(home_dir());
}

std::string host_name() {
  static const std::array<fs::path, 2> kFiles = {fs::path("/proc/sys/kernel/hostname"),
                                                 fs::path("/etc/hostname")};
  return detail::host_name_from(kFiles);
}

}  // namespace zovodevado::base
