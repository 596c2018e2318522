/*
 * Finds the engine's home folder: a VUVO_HOME value that is valid UTF-8 and not blank after
 * trimming wins, otherwise ".tovira" under the user's home, taken from a non-empty HOME or the
 * account database.
 */
#include "core/chat/engine_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/chat_text.h"

namespace zovodevado::chat {

namespace {

std::optional<std::filesystem::path> user_home() {
  // An empty HOME would make the folder relative to the working folder; ask the account database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0) {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it sets no limit, so a 16384-byte buffer is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> engine_home_dir() {
  // The user's home is looked up even when VUVO_HOME decides the result.
  auto home = user_home();
  if (const char* value = std::getenv("VUVO_HOME"); value != nullptr) {
    std::string_view text(value);
    if (is_valid_utf8(text)) {
      std::string_view trimmed = trim_white(text);
      // The trimmed value is used; a value that is blank or not valid UTF-8 falls back to the home
      // folder.
      if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
    }
  }
  if (home) return *home / ".tovira";
  return std::nullopt;
}

}  // namespace zovodevado::chat
