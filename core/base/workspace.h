#pragma once
// The coding agent's project folder (the workspace): which folders may serve as one, which one is
// in use, what it is called on screen, and whether a file path sent by the page lies inside it.
//
// A workspace may never be the system root, the home folder or the folder that holds the home
// folder, judged both on the path as given and with symbolic links resolved. File paths from the
// page are resolved on the real file system (links followed) and must end up inside the resolved
// workspace, so a link that points out of the project never lets the page reach a file outside.
//
// Nothing here reports an error of its own: a refused folder is a WorkspaceCheck value and a
// rejected file is nothing. Free functions without state; they read the disk, so callers on the
// async runtime run them on the blocking pool. The settings passed in are guarded by their owner.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zovodevado::base {

struct AppSettings;

enum class WorkspaceCheck : std::uint8_t {
  NotAFolder,  // not an absolute path of an existing folder (or not storable as UTF-8 text)
  TooBroad,    // the root, the home folder or its parent; every folder when no home is known
  Usable,
};

// The name shown when a path has no plain last component.
inline constexpr std::string_view kFallbackWorkspaceName = "Tovira";

// True when both paths name the same folder: same bytes, same components (trailing and doubled
// slashes and inner "." ignored), or the same path once both are resolved.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// The verdict on a candidate workspace, given the home folder (none: every folder is too broad).
WorkspaceCheck check_workspace_folder(const std::filesystem::path& candidate,
                                      const std::optional<std::filesystem::path>& home);

// The stored workspace when it is still usable against the current home folder, otherwise the
// default folder (which need not exist).
std::filesystem::path current_workspace(const AppSettings& settings);
// As above with the home folder given.
std::filesystem::path current_workspace(const AppSettings& settings,
                                        const std::optional<std::filesystem::path>& home);

// Stores `path` as the workspace in `settings` (memory only; the caller saves) and answers it,
// or answers the refusal. Uses the current home folder.
expected<std::filesystem::path, WorkspaceCheck> choose_workspace(AppSettings& settings,
                                                                 const std::filesystem::path& path);
// As choose_workspace with the home folder given.
expected<std::filesystem::path, WorkspaceCheck> set_agent_workspace(
    AppSettings& settings, const std::filesystem::path& path,
    const std::optional<std::filesystem::path>& home);

// The last component when it is a plain name (invalid UTF-8 replaced by U+FFFD), else "Tovira".
std::string workspace_name(const std::filesystem::path& path);

// The resolved path of `file` (relative, plain names only) inside the workspace; nothing when the
// name is refused, the file does not exist, the workspace is not usable or the file resolves to
// a place outside the workspace. Uses the current home folder.
std::optional<std::filesystem::path> workspace_file(const std::filesystem::path& workspace,
                                                    std::string_view file);
// As workspace_file with the home folder given.
std::optional<std::filesystem::path> resolve_in_workspace(
    const std::filesystem::path& workspace, std::string_view file,
    const std::optional<std::filesystem::path>& home);

}  // namespace zovodevado::base
