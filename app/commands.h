#pragma once
// The small commands of the application itself: app_info (version, platform, the on-device
// model's name, whether an agent engine can be found, whether this is a self-test build),
// ui_set_language, the agent persona commands (agent_persona, agent_mark_onboarded,
// agent_set_name) and the self-test report e2e_report; with the choice of the agent engine
// program that app_info and the agent commands share.
//
// The dispatcher decodes the arguments and applies the "ui" guard before a handler runs; the
// handlers here reach AppState through the application handle. app_info, ui_set_language,
// agent_persona and agent_mark_onboarded run on the thread that delivers the page's requests;
// agent_set_name and e2e_report run as tasks on the shared runtime (the persona file is written
// on its blocking pool).
//
// Errors: a persona that cannot be saved is {"persona_save", "Could not save the agent's name."}
// (the change stays in memory). e2e_report is refused as the guard refuses ("forbidden") unless
// the self-test is built in (the ZOVODEVADO_E2E build option).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace zovodevado::shell {
class Dispatcher;
}

namespace zovodevado::app {

class AppHandle;
struct AppState;

inline constexpr std::string_view APP_VERSION = "0.3.12";
inline constexpr std::string_view APP_PLATFORM = "linux";
inline constexpr std::string_view LOCAL_MODEL_NAME = "Tovira Lite";

// Whether the self-test report is built into this program.
bool self_test_built_in();

// ---- The agent engine program -----------------------------------------------------------------

// The layout of one engine root: both programs exist under it (the web shell folder is not
// checked).
struct EnginePaths {
  std::filesystem::path cli;
  std::filesystem::path gateway;
  std::filesystem::path web_shell;
  friend bool operator==(const EnginePaths&, const EnginePaths&) = default;
};

// An engine found outside the runtime folder: its program as found and the gateway beside it.
struct InstalledAgentEngine {
  std::filesystem::path cli;
  std::filesystem::path gateway;
  friend bool operator==(const InstalledAgentEngine&, const InstalledAgentEngine&) = default;
};

enum class EngineChoice : std::uint8_t { Automatic, Bundled, Installed };

// The engine the program uses: the runtime folder's copy, an installed one, or none.
struct AgentEngine {
  enum class Kind : std::uint8_t { Bundled, Installed };
  Kind kind = Kind::Bundled;
  std::optional<EnginePaths> bundled;
  std::optional<InstalledAgentEngine> installed;
};

struct EngineSearchDirs {
  std::vector<std::filesystem::path> known;
  std::vector<std::filesystem::path> path;
  std::optional<std::filesystem::path> home;
};

// root/bin/tovira and root/bin/tovira-gateway when both exist (links followed).
std::optional<EnginePaths> engine_install_paths(const std::filesystem::path& root);
// ZOVODEVADO_AGENT_ENGINE, trimmed and lowered: "bundled", "installed", else automatic.
EngineChoice engine_choice_from_env();
EngineChoice engine_choice_from(std::optional<std::string_view> value);
// The fixed package folders, the entries of PATH and the home folder.
EngineSearchDirs engine_search_dirs();
// A regular file (links followed) with at least one execute bit.
bool is_executable_file(const std::filesystem::path& path);
// The first "tovira" program with a gateway beside it, skipping programs inside `excluded`.
std::optional<InstalledAgentEngine> find_installed_engine(
    const EngineSearchDirs& dirs, const std::vector<std::filesystem::path>& excluded);
std::optional<AgentEngine> choose_agent_engine(std::optional<InstalledAgentEngine> installed,
                                               std::optional<EnginePaths> own, EngineChoice choice);
// The engine chosen for the state's runtime folder, asked anew each time.
std::optional<AgentEngine> resolve_agent_engine(const AppState& state);

// ---- Persona ---------------------------------------------------------------------------------

// Writes a copy of the persona to "agent.json"; saves never overlap.
Status save_agent_persona(AppState& state);

// Registers the handlers of app_info, ui_set_language, agent_persona, agent_mark_onboarded,
// agent_set_name and e2e_report. The handle must outlive the dispatcher.
void register_app_commands(shell::Dispatcher& dispatcher, AppHandle& handle);

}  // namespace zovodevado::app
