#pragma once
// Where the program keeps the user's files: the data folder and a few per-user lookups.
//
// data_dir tries, in order: ZOVODEVADO_DATA_DIR (when set, valid UTF-8 and not blank; used
// exactly as written), the per-user data folder "zovodevado" inside the XDG data home (only when
// a home folder is known), and last the private folder "zovodevado-<uid>" inside TMPDIR (or /tmp).
//
// That last folder lives in a place every user can write, so another user could create it first.
// It is trusted only while it is absent or lstat shows a directory owned by this user. When it is
// not, data_dir still answers its path (it never fails, and every caller joins file names onto
// it), logs one warning, and every write and read through core/base/files.h refuses the folder
// (permission denied): loaders then fall back to their defaults and every save reports a
// failure, so nothing is read from or written into a folder someone else controls.
//
// Nothing here creates a folder or a file. Every call reads the environment afresh; free
// functions with no shared state, safe on any thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace zovodevado::base {

std::filesystem::path data_dir();
// data_dir() joined with "secrets.json".
std::filesystem::path secrets_path();
// "Tovira" inside the home folder, else inside the data folder.
std::filesystem::path default_workspace_dir();
// The PICTURES entry of the XDG user directories, else "Pictures" in the home folder; none
// without a home folder.
std::optional<std::filesystem::path> pictures_dir();
// This computer's host name, trimmed; empty when it cannot be read.
std::string host_name();

// HOME when set and not empty, else the current user's entry in the user database.
std::optional<std::filesystem::path> home_dir();

// "zovodevado-<uid>" inside TMPDIR (whatever it holds when set) or "/tmp".
std::filesystem::path temp_fallback_dir();
// True when `p` lies in the temporary fallback folder (or is it) and that folder exists but is
// not a directory owned by this user. Writers and readers refuse such paths.
bool in_refused_temp_fallback(const std::filesystem::path& p);

namespace detail {
// data_dir with the home folder given, so the fallback can be tested on a machine that has one.
std::filesystem::path resolve_data_dir(const std::optional<std::filesystem::path>& home);
// pictures_dir with the home folder given.
std::optional<std::filesystem::path> resolve_pictures_dir(
    const std::optional<std::filesystem::path>& home);
// host_name reading the given files in order.
std::string host_name_from(std::span<const std::filesystem::path> files);
}  // namespace detail

}  // namespace zovodevado::base
