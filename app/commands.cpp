/*
 * Implements the application's small commands and the search for the agent engine program.
 * resolve_agent_engine takes the bundled root under the runtime folder and looks for an installed
 * "tovira" with a gateway beside it, skipping anything inside that root; choose_agent_engine then
 * picks one by the environment's choice. The persona commands change AppState.persona under
 * persona_lock and then write it through save_agent_persona, which runs one save at a time under
 * persona_save_lock. register_app_commands binds each handler through a raw pointer to the handle;
 * agent_set_name and e2e_report are spawned as tasks on the handle's runtime.
 */
#include "app/commands.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "app/logging.h"
#include "app/shell/dispatcher.h"
#include "app/shell/replies.h"
#include "app/state.h"
#include "core/base/locale.h"
#include "core/base/paths.h"
#include "core/base/persona.h"
#include "core/base/text.h"

namespace zovodevado::app {

namespace fs = std::filesystem;

// Fixed at build time by ZOVODEVADO_E2E; app_info reports it and e2e_report refuses every call
// without it.
bool self_test_built_in() {
#if defined(ZOVODEVADO_E2E)
  return true;
#else
  return false;
#endif
}

// ---- The agent engine program -----------------------------------------------------------------

namespace {

constexpr std::string_view ENGINE_PROGRAM = "tovira";
constexpr std::string_view GATEWAY_PROGRAM = "tovira-gateway";
constexpr std::string_view BUNDLED_ENGINE_FOLDER = "varodo-vira";

// Any entry that stat can reach counts, whatever its kind or mode; stat follows links, so a
// dangling link counts as missing.
bool has_status(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A path that cannot be resolved, for example a missing one, comes back unchanged, so later
// comparisons still work on it as written.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// `inner` starts with every component of `outer`.
bool inside(const fs::path& inner, const fs::path& outer) {
  // Purely lexical and whole-component: "/usr/local/bin/tovira" is inside "/usr/local", but
  // "/usr/localx" is not; inner may run on past outer's end.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Equal component lists; links are not followed here, so callers pass resolved paths for two
// routes to one file to match.
bool same_components(const fs::path& a, const fs::path& b) {
  return inside(a, b) && inside(b, a);
}

}  // namespace

// Only existence is checked, with no execute bits, unlike the stricter is_executable_file used for
// installed engines.
std::optional<EnginePaths> engine_install_paths(const fs::path& root) {
  EnginePaths paths{root / "bin" / ENGINE_PROGRAM, root / "bin" / GATEWAY_PROGRAM,
                    root / "share" / "tovira" / "web-shell"};
  if (!has_status(paths.cli) || !has_status(paths.gateway)) return std::nullopt;
  return paths;
}

EngineChoice engine_choice_from(std::optional<std::string_view> value) {
  // Unset or invalid UTF-8 gives Automatic; " Bundled\n" trims and lowers to "bundled"; any other
  // word, empty included, also gives Automatic.
  if (!value || !base::is_valid_utf8(*value)) return EngineChoice::Automatic;
  const std::string word = base::ascii_lower(base::trim_unicode_space(*value));
  if (word == "bundled") return EngineChoice::Bundled;
  if (word == "installed") return EngineChoice::Installed;
  return EngineChoice::Automatic;
}

EngineChoice engine_choice_from_env() {
  const char* raw = std::getenv("ZOVODEVADO_AGENT_ENGINE");
  if (!raw) return engine_choice_from(std::nullopt);
  return engine_choice_from(std::string_view(raw));
}

EngineSearchDirs engine_search_dirs() {
  EngineSearchDirs dirs;
  // The known folders go in this order: the system linuxbrew prefix, the home's .linuxbrew/bin,
  // /usr/local/bin, /usr/bin.
  dirs.home = base::home_dir();
  dirs.known.emplace_back("/home/linuxbrew/.linuxbrew/bin");
  if (dirs.home) dirs.known.push_back(*dirs.home / ".linuxbrew" / "bin");
  dirs.known.emplace_back("/usr/local/bin");
  dirs.known.emplace_back("/usr/bin");
  if (const char* path = std::getenv("PATH")) {
    const std::string_view all(path);
    std::size_t start = 0;
    while (true) {
      const std::size_t end = all.find(':', start);
      // Splits on ':' and keeps empty entries: "/a::/b" gives "/a", "" and "/b"; an empty entry
      // joined with the program name is a path relative to the working directory.
      dirs.path.emplace_back(all.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return dirs;
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories and devices fail even with an execute bit; one bit among user, group and other is
  // enough.
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<InstalledAgentEngine> find_installed_engine(const EngineSearchDirs& dirs,
                                                          const std::vector<fs::path>& excluded) {
  // Excluded roots are resolved once, so a link into the bundled folder still matches by its
  // target.
  std::vector<fs::path> skip;
  for (const fs::path& e : excluded)
    skip.push_back(canonical_or_same(e));

  // Search order is the home's .tovira/bin, then the known folders, then PATH; the first program
  // with a gateway wins.
  std::vector<fs::path> candidates;
  if (dirs.home) candidates.push_back(*dirs.home / ".tovira" / "bin");
  candidates.insert(candidates.end(), dirs.known.begin(), dirs.known.end());
  candidates.insert(candidates.end(), dirs.path.begin(), dirs.path.end());

  std::vector<fs::path> seen;
  for (const fs::path& folder : candidates) {
    const fs::path program = folder / ENGINE_PROGRAM;
    if (!is_executable_file(program)) continue;
    const fs::path resolved = canonical_or_same(program);
    bool skipped = false;
    // A program reached twice, as /usr/bin from both the known list and PATH, or through a link,
    // is tried once, compared after resolving.
    for (const fs::path& s : seen)
      skipped = skipped || same_components(resolved, s);
    for (const fs::path& s : skip)
      skipped = skipped || inside(resolved, s);
    if (skipped) continue;
    // Recorded before the gateway search, so a program whose gateway is missing is not tried again
    // under another folder.
    seen.push_back(resolved);

    // The gateway is looked for beside the resolved program, then in the folder where the program
    // was found, then in the home's .tovira/bin; the returned program path is the one as found,
    // not resolved.
    std::vector<fs::path> gateway_dirs{resolved.parent_path(), folder};
    if (dirs.home) gateway_dirs.push_back(*dirs.home / ".tovira" / "bin");
    for (const fs::path& g : gateway_dirs) {
      if (is_executable_file(g / GATEWAY_PROGRAM)) {
        return InstalledAgentEngine{program, g / GATEWAY_PROGRAM};
      }
    }
  }
  return std::nullopt;
}

// An explicit choice is strict: Bundled without a bundled root gives no engine even when an
// installed one exists; Automatic prefers the installed one.
std::optional<AgentEngine> choose_agent_engine(std::optional<InstalledAgentEngine> installed,
                                               std::optional<EnginePaths> own,
                                               EngineChoice choice) {
  auto as_installed = [&] {
    return AgentEngine{AgentEngine::Kind::Installed, std::nullopt, std::move(installed)};
  };
  auto as_bundled = [&] {
    return AgentEngine{AgentEngine::Kind::Bundled, std::move(own), std::nullopt};
  };
  switch (choice) {
    case EngineChoice::Bundled:
      if (own) return as_bundled();
      return std::nullopt;
    case EngineChoice::Installed:
      if (installed) return as_installed();
      return std::nullopt;
    case EngineChoice::Automatic:
      break;
  }
  if (installed) return as_installed();
  if (own) return as_bundled();
  return std::nullopt;
}

// Without a runtime folder nothing is excluded and no bundled root exists, so only an installed
// engine can be chosen; the whole search runs again on each call.
std::optional<AgentEngine> resolve_agent_engine(const AppState& state) {
  std::optional<fs::path> engine_folder;
  if (state.runtime_folder) engine_folder = *state.runtime_folder / BUNDLED_ENGINE_FOLDER;
  std::vector<fs::path> excluded;
  if (engine_folder) excluded.push_back(*engine_folder);
  auto installed = find_installed_engine(engine_search_dirs(), excluded);
  std::optional<EnginePaths> own;
  if (engine_folder) own = engine_install_paths(*engine_folder);
  return choose_agent_engine(std::move(installed), std::move(own), engine_choice_from_env());
}

// ---- Persona ---------------------------------------------------------------------------------

namespace {

PublicError persona_save_error() {
  return PublicError("persona_save", "Could not save the agent's name.");
}

// Copied under the lock so the caller can write or serialise it without holding persona_lock.
base::Persona persona_copy(AppState& state) {
  std::lock_guard lock(state.persona_lock);
  return state.persona;
}

// The state is managed before the page can call a command that needs it; the dispatcher refuses
// such commands until then, so a missing state here is an internal fault.
Result<std::shared_ptr<AppState>> state_of(const AppHandle& handle) {
  std::shared_ptr<AppState> state = handle.state();
  if (!state) return unexpected(shell::internal_error());
  return state;
}

}  // namespace

Status save_agent_persona(AppState& state) {
  // One save at a time: both commands write through the same temporary file beside the target.
  std::lock_guard save(state.persona_save_lock);
  // Copied only after the save lock is held, so a save that waits behind another writes a persona
  // that includes both changes.
  const base::Persona copy = persona_copy(state);
  if (!base::save_persona(state.data_dir / "agent.json", copy)) {
    return unexpected(persona_save_error());
  }
  return {};
}

// ---- Handlers ----------------------------------------------------------------------------------

namespace {

Result<std::string> app_info(AppHandle& handle) {
  ZV_TRY(auto state, state_of(handle));
  shell::AppInfo info;
  info.version = std::string(APP_VERSION);
  info.platform = std::string(APP_PLATFORM);
  info.model_name = std::string(LOCAL_MODEL_NAME);
  info.agent_available = resolve_agent_engine(*state).has_value();
  info.e2e = self_test_built_in();
  return shell::reply_record(info);
}

Result<std::string> ui_set_language(AppHandle& handle, const std::string& lang) {
  ZV_TRY(auto state, state_of(handle));
  // Any value that is_spanish rejects, the empty string included, selects English.
  state->set_ui_language(base::is_spanish(lang) ? base::UiLanguage::Spanish
                                                : base::UiLanguage::English);
  return shell::reply_null();
}

Result<std::string> agent_persona(AppHandle& handle) {
  ZV_TRY(auto state, state_of(handle));
  return shell::reply_record(persona_copy(*state));
}

Result<std::string> agent_mark_onboarded(AppHandle& handle) {
  ZV_TRY(auto state, state_of(handle));
  {
    std::lock_guard lock(state->persona_lock);
    // Set in memory first; it stays set even when the save below fails.
    state->persona.onboarded = true;
  }
  ZV_CHECK(save_agent_persona(*state));
  return shell::reply_null();
}

Result<std::string> set_name_blocking(AppState& state, const std::string& typed) {
  // The cleaned name, not the typed text, is stored, saved and returned.
  const std::string name = base::clean_persona_name(typed);
  {
    std::lock_guard lock(state.persona_lock);
    state.persona.name = name;
  }
  ZV_CHECK(save_agent_persona(state));
  // The reply carries only the name and the onboarded flag as read now; other fields keep their
  // defaults.
  base::Persona reply;
  reply.name = name;
  {
    std::lock_guard lock(state.persona_lock);
    reply.onboarded = state.persona.onboarded;
  }
  return shell::reply_record(reply);
}

platform::Task<void> agent_set_name(AppHandle& handle, std::string typed, shell::Completion done) {
  auto state = state_of(handle);
  if (!state) {
    done.fail(state.error());
    co_return;
  }
  // The job holds its own shared pointer, so the state stays alive while the blocking pool writes
  // the file.
  std::shared_ptr<AppState> s = *state;
  auto job = [s, typed = std::move(typed)] { return set_name_blocking(*s, typed); };
  // The file write runs on the runtime's blocking pool, keeping it off the runtime's task threads.
  Result<std::string> result = co_await handle.runtime().run_blocking(std::move(job));
  done(std::move(result));
}

platform::Task<void> e2e_report(AppHandle& handle, std::string step, bool ok, std::string detail,
                                bool last, shell::Completion done) {
  if (!self_test_built_in()) {
    done.fail(shell::forbidden_error());
    co_return;
  }
  logger("zovodevado::e2e")
      ->info("self-test step={} ok={} detail={} done={}", step, ok, redact_text(detail), last);
  // Steps before the last are only logged and answered.
  if (!last) {
    done(shell::reply_null());
    co_return;
  }
  // The state is shut down before exit; the exit status is 0 only when the last step passed.
  co_await AppState::shutdown(handle);
  const int status = ok ? 0 : 1;
  // When the handle refuses the exit request the process ends at once with _Exit, running no
  // atexit handlers or static destructors, so done is called only after an accepted request.
  if (!handle.request_exit(status)) std::_Exit(status);
  done(shell::reply_null());
}

}  // namespace

void register_app_commands(shell::Dispatcher& d, AppHandle& handle) {
  // The handle is captured by raw pointer, so it must outlive the dispatcher.
  AppHandle* h = &handle;
  d.on_sync("app_info", [h](shell::Args&) { return app_info(*h); });
  d.on_sync("ui_set_language", [h](shell::Args& a) { return ui_set_language(*h, a.text(0)); });
  d.on_sync("agent_persona", [h](shell::Args&) { return agent_persona(*h); });
  d.on_sync("agent_mark_onboarded", [h](shell::Args&) { return agent_mark_onboarded(*h); });
  d.on_async("agent_set_name", [h](shell::Args&& a, shell::Completion done) {
    h->runtime().spawn("agent_set_name", agent_set_name(*h, a.take_text(0), std::move(done)));
  });
  d.on_async("e2e_report", [h](shell::Args&& a, shell::Completion done) {
    // Argument positions: step name, passed flag, detail text, last-step flag.
    h->runtime().spawn("e2e_report", e2e_report(*h, a.take_text(0), a.flag(1), a.take_text(2),
                                                a.flag(3), std::move(done)));
  });
}

}  // namespace zovodevado::app
