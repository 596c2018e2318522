#pragma once
// The coding-agent engine's home folder: VUVO_HOME when it is set to a usable value, else
// ".tovira" in the user's home folder. Both the engine start and the reading of the engine's
// settings derive their paths from here. Reads the environment and the account database; call it
// from any thread while nothing changes the environment.

#include <filesystem>
#include <optional>

namespace zovodevado::chat {

// None when neither VUVO_HOME nor a home folder is known; the callers decide what that means.
std::optional<std::filesystem::path> engine_home_dir();

}  // namespace zovodevado::chat
