/*
 * Decides which folder the agent may work in and maps file names inside it to real paths. Paths
 * are compared by their components as text, and through realpath where links matter.
 * check_workspace_folder is the gate for choosing a folder. It runs again whenever the current
 * workspace is looked up or a file is resolved, so a folder that has become unusable falls back to
 * the default or refuses files. The overloads without a home argument take it from home_dir.
 */
#include "core/base/workspace.h"

#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/base/paths.h"
#include "core/base/settings.h"
#include "core/base/text.h"

namespace zovodevado::base {

namespace {

namespace fs = std::filesystem;

// A path split into its components the way path comparison sees them: a leading "/" as its own
// component, then the names between slashes with empty names and inner "." left out (a "." is
// kept only as the first component of a relative path). ".." stays, it is never folded.
std::vector<std::string_view> components(std::string_view p) {
  // Example: "//a/./b/" gives "/", "a", "b"; "./a" gives ".", "a".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!p.empty() && p.front() == '/') {
    out.emplace_back("/");
    while (i < p.size() && p[i] == '/')
      ++i;
  }
  while (i < p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(i, end - i);
    if (!part.empty() && (part != "." || out.empty())) out.push_back(part);
    i = end;
    while (i < p.size() && p[i] == '/')
      ++i;
  }
  return out;
}

// A "/" part restarts the output at the root. Example: "/", "a", "b" gives "/a/b" and "a", "b"
// gives "a/b".
std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

// The path without its last component; nothing for the root alone and for an empty path.
std::optional<std::string> parent_of(std::string_view p) {
  // A single relative name such as "a" gives the empty text, not nothing; "/a" gives "/".
  auto parts = components(p);
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1 && parts.front() == "/") return std::nullopt;
  parts.pop_back();
  return join(parts);
}

// The system's real-path resolution: links, "." and ".." followed; nothing when any step fails.
std::optional<std::string> resolve(const std::string& p) {
  // A NUL byte would cut c_str short and resolve a different path, so such a path is refused.
  // realpath allocates its result, which the unique_ptr frees.
  if (p.empty() || p.find('\0') != std::string::npos) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `inner` equals `outer` or lies below it, compared component by component.
bool starts_with_components(std::string_view inner, std::string_view outer) {
  // Comparing whole components keeps "/home/u/w2" from counting as inside "/home/u/w".
  const auto a = components(inner);
  const auto b = components(outer);
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The length of the maximal invalid subpart starting at `i`: a lead byte and the continuation
// bytes that could still have completed it, so one broken character becomes one U+FFFD.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  // Example: a lead E2 followed only by 82 needs two continuations, finds one in range and returns
  // 2. Leads E0, ED, F0 and F4 narrow only the second byte's range. A byte that is no lead returns
  // 1.
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  std::size_t n = 1;
  while (n <= need && i + n < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++n;
  }
  return n;
}

}  // namespace

// The cheapest tests run first: identical text, then equal components (as for "/a//b/" and
// "/a/b"), then realpath on both. If either path cannot be resolved, the folders count as
// different.
bool same_folder(const fs::path& a, const fs::path& b) {
  const std::string& sa = a.native();
  const std::string& sb = b.native();
  if (sa == sb) return true;
  if (components(sa) == components(sb)) return true;
  const auto ra = resolve(sa);
  const auto rb = resolve(sb);
  if (!ra || !rb) return false;
  return *ra == *rb || components(*ra) == components(*rb);
}

// Example with home /home/u: /home/u and /home are TooBroad, and /home/u/proj is Usable. The root,
// whether given directly or reached through links, is always TooBroad. Every folder is TooBroad
// when there is no home.
WorkspaceCheck check_workspace_folder(const fs::path& candidate,
                                      const std::optional<fs::path>& home) {
  const std::string& p = candidate.native();
  if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) {
    return WorkspaceCheck::NotAFolder;
  }
  if (!is_dir(p)) return WorkspaceCheck::NotAFolder;
  if (!parent_of(p)) return WorkspaceCheck::TooBroad;
  if (const auto real = resolve(p); real && !parent_of(*real)) return WorkspaceCheck::TooBroad;
  if (!home) return WorkspaceCheck::TooBroad;

  // Home is checked both as given and as resolved, so a home reached through a link still rules
  // out itself and its parent.
  std::vector<std::string> homes{home->native()};
  if (auto real_home = resolve(home->native())) homes.push_back(std::move(*real_home));
  for (const std::string& h : homes) {
    if (same_folder(candidate, h)) return WorkspaceCheck::TooBroad;
    if (const auto up = parent_of(h); up && same_folder(candidate, *up)) {
      return WorkspaceCheck::TooBroad;
    }
  }
  return WorkspaceCheck::Usable;
}

fs::path current_workspace(const AppSettings& settings, const std::optional<fs::path>& home) {
  // The stored folder is checked again on every call, so a removed folder falls back without any
  // change to the settings.
  if (settings.agent_workspace &&
      check_workspace_folder(*settings.agent_workspace, home) == WorkspaceCheck::Usable) {
    return fs::path(*settings.agent_workspace);
  }
  return default_workspace_dir();
}

fs::path current_workspace(const AppSettings& settings) {
  return current_workspace(settings, home_dir());
}

expected<fs::path, WorkspaceCheck> set_agent_workspace(AppSettings& settings, const fs::path& path,
                                                       const std::optional<fs::path>& home) {
  // Only the record in memory changes, and the path is stored as given, not resolved. A name that
  // is not valid UTF-8 is refused as NotAFolder.
  const WorkspaceCheck verdict = check_workspace_folder(path, home);
  if (verdict != WorkspaceCheck::Usable) return unexpected(verdict);
  if (!is_valid_utf8(path.native())) return unexpected(WorkspaceCheck::NotAFolder);
  settings.agent_workspace = path.native();
  return path;
}

expected<fs::path, WorkspaceCheck> choose_workspace(AppSettings& settings, const fs::path& path) {
  return set_agent_workspace(settings, path, home_dir());
}

// Invalid bytes are replaced by maximal subpart, so a name ending in E2 82 gets one U+FFFD where
// decode_utf8 alone would give two.
std::string workspace_name(const fs::path& path) {
  const auto parts = components(path.native());
  if (parts.empty()) return std::string(kFallbackWorkspaceName);
  const std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::string(kFallbackWorkspaceName);
  std::string out;
  out.reserve(last.size());
  std::size_t i = 0;
  while (i < last.size()) {
    const Utf8Char c = decode_utf8(last, i);
    if (c.valid) {
      append_utf8(out, c.cp);
      i += c.len;
    } else {
      append_utf8(out, U'\uFFFD');
      i += invalid_run(last, i);
    }
  }
  return out;
}

std::optional<fs::path> resolve_in_workspace(const fs::path& workspace, std::string_view file,
                                             const std::optional<fs::path>& home) {
  // Only plain relative names pass; every check here runs before the disk is touched.
  if (file.empty() || file.find('\0') != std::string_view::npos || file.front() == '/') {
    return std::nullopt;
  }
  const auto parts = components(file);
  if (parts.empty()) return std::nullopt;
  for (const std::string_view part : parts) {
    if (part == ".." || part == ".") return std::nullopt;
  }
  const auto real_ws = resolve(workspace.native());
  if (!real_ws) return std::nullopt;
  if (check_workspace_folder(*real_ws, home) != WorkspaceCheck::Usable) return std::nullopt;
  std::string joined = *real_ws;
  if (joined.back() != '/') joined.push_back('/');
  joined.append(file);
  // Resolving requires the file to exist and follows its links. So if notes inside the workspace
  // links to /etc, "notes/x" resolves outside the workspace and the containment test below refuses
  // it.
  const auto real_file = resolve(joined);
  if (!real_file) return std::nullopt;
  if (!starts_with_components(*real_file, *real_ws)) return std::nullopt;
  return fs::path(*real_file);
}

std::optional<fs::path> workspace_file(const fs::path& workspace, std::string_view file) {
  return resolve_in_workspace(workspace, file, home_dir());
}

}  // namespace zovodevado::base
