/*
 * Tests where the program places its data folder, secrets file, default workspace, pictures folder
 * and host name, resolved from environment variables and files. Each environment-dependent case
 * runs in a child process so setenv changes stay local; expect_path_in_child sets the variables,
 * calls the resolver and returns 0 only on an exact path match. The detail:: entry points take the
 * home folder as an argument, so a missing home is tested without touching HOME. Fallback folders
 * in the temporary directory go through in_refused_temp_fallback, which the tests expect to refuse
 * a symlink or a folder owned by another user.
 */
#include "core/base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zovodevado::base {
namespace {

namespace fs = std::filesystem;
using testing::run_in_child;
using testing::TempDir;
using testing::write_file;

// set=false lets a case unset a variable explicitly; otherwise the value is set even when empty,
// which is what separates the empty_passed_over row from an unset variable.
struct EnvVar {
  const char* name;
  std::string value;
  bool set = true;
};

// Clears the four variables the resolvers read so only the case's own values apply; HOME is not
// cleared and stays inherited unless a case sets it.
void set_env(const std::vector<EnvVar>& vars) {
  for (const char* n : {"ZOVODEVADO_DATA_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
    ::unsetenv(n);
  }
  for (const EnvVar& v : vars) {
    if (v.set) {
      ::setenv(v.name, v.value.c_str(), 1);
    } else {
      ::unsetenv(v.name);
    }
  }
}

// Runs `check` in a child with the environment set; prints and fails on a mismatch.
int expect_path_in_child(const std::vector<EnvVar>& env, const std::function<fs::path()>& get,
                         const fs::path& expected) {
  return run_in_child([&] {
    set_env(env);
    fs::path got = get();
    if (got == expected) return 0;
    std::fprintf(stderr, "got '%s', expected '%s'\n", got.c_str(), expected.c_str());
    return 1;
  });
}

// Name of the per-user fallback folder, built from the effective user id.
std::string uid_name() {
  return "zovodevado-" + std::to_string(::geteuid());
}

struct DataDirCase {
  const char* name;
  std::vector<EnvVar> env;
  const char* expected;
};

class DataDirTable : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDirTable, Resolves) {
  const DataDirCase& c = GetParam();
  EXPECT_EQ(expect_path_in_child(c.env, data_dir, c.expected), 0) << c.name;
}

// ZOVODEVADO_DATA_DIR wins when it has visible, valid UTF-8 content and is used verbatim,
// surrounding blanks and relative paths included; otherwise XDG_DATA_HOME is used only when
// absolute, and the last choice is $HOME/.local/share/zovodevado.
INSTANTIATE_TEST_SUITE_P(
    Env, DataDirTable,
    ::testing::Values(
        DataDirCase{"variable", {{"ZOVODEVADO_DATA_DIR", "/srv/tc"}}, "/srv/tc"},
        DataDirCase{"blanks_passed_over",
                    {{"ZOVODEVADO_DATA_DIR", "   "}, {"HOME", "/home/u"}},
                    "/home/u/.local/share/zovodevado"},
        DataDirCase{"empty_passed_over",
                    {{"ZOVODEVADO_DATA_DIR", ""}, {"HOME", "/home/u"}},
                    "/home/u/.local/share/zovodevado"},
        DataDirCase{"unicode_blank_passed_over",
                    {{"ZOVODEVADO_DATA_DIR", "\u00a0\u2003"}, {"HOME", "/home/u"}},
                    "/home/u/.local/share/zovodevado"},
        DataDirCase{"kept_with_blanks", {{"ZOVODEVADO_DATA_DIR", " /srv/tc "}}, " /srv/tc "},
        DataDirCase{"relative_kept", {{"ZOVODEVADO_DATA_DIR", "data"}}, "data"},
        DataDirCase{"invalid_utf8_passed_over",
                    {{"ZOVODEVADO_DATA_DIR", "/srv/\xff"}, {"HOME", "/home/u"}},
                    "/home/u/.local/share/zovodevado"},
        DataDirCase{
            "xdg_data_home", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x"}}, "/x/zovodevado"},
        DataDirCase{"relative_xdg_ignored",
                    {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel/x"}},
                    "/home/u/.local/share/zovodevado"},
        DataDirCase{"empty_xdg_ignored",
                    {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}},
                    "/home/u/.local/share/zovodevado"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DataDir, SecretsPathJoinsTheFolder) {
  EXPECT_EQ(expect_path_in_child({{"ZOVODEVADO_DATA_DIR", "/srv/tc"}}, secrets_path,
                                 "/srv/tc/secrets.json"),
            0);
}

// Without a home folder the private folder in the temporary directory is used.
TEST(DataDir, TemporaryFallbackWithoutHome) {
  // With no home, the folder is TMPDIR joined with the per-user name, or /tmp when TMPDIR is
  // unset.
  auto no_home = [] { return detail::resolve_data_dir(std::nullopt); };
  EXPECT_EQ(expect_path_in_child({}, no_home, fs::path("/tmp") / uid_name()), 0);
  EXPECT_EQ(
      expect_path_in_child({{"TMPDIR", "/var/tmp"}}, no_home, fs::path("/var/tmp") / uid_name()),
      0);
}

// A fallback folder that is not a directory of this user is still named, but refused by the
// file layer, so nothing is read from or written into it.
TEST(DataDir, ForeignFallbackIsRefused) {
  TempDir tmp;
  int rc = run_in_child([&] {
    set_env({{"TMPDIR", tmp.path().string()}});
    const fs::path fallback = tmp.path() / uid_name();
    // An absent folder is not refused, and once created by this user with mode 0700 it is not
    // refused either.
    if (in_refused_temp_fallback(fallback / "app-settings.json")) return 1;  // absent: fine
    ::mkdir(fallback.c_str(), 0700);
    if (in_refused_temp_fallback(fallback / "app-settings.json")) return 2;  // ours: fine
    ::rmdir(fallback.c_str());
    // A link in its place, even to a folder of ours, is refused.
    fs::create_directory(tmp.path() / "elsewhere");
    // A symlink in its place keeps the resolved path the same (code 3 checks that) but makes the
    // folder and files under it refused, while a sibling path in TMPDIR is unaffected.
    fs::create_directory_symlink(tmp.path() / "elsewhere", fallback);
    if (detail::resolve_data_dir(std::nullopt) != fallback) return 3;
    if (!in_refused_temp_fallback(fallback / "app-settings.json")) return 4;
    if (!in_refused_temp_fallback(fallback)) return 5;
    if (in_refused_temp_fallback(tmp.path() / "other")) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(DataDir, FallbackOwnedBySomeoneElseIsRefused) {
  // Only root can hand the folder to another user id with chown, so otherwise the test is skipped;
  // even mode 0777 leaves it refused.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a folder owned by another user";
  TempDir tmp;
  int rc = run_in_child([&] {
    set_env({{"TMPDIR", tmp.path().string()}});
    const fs::path fallback = tmp.path() / uid_name();
    ::mkdir(fallback.c_str(), 0777);
    if (::chown(fallback.c_str(), 65534, 65534) != 0) return 10;
    return in_refused_temp_fallback(fallback / "secrets.json") ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(DefaultWorkspace, HomeOrDataFolder) {
  // With HOME set, the default workspace is a fixed-named folder directly under it.
  EXPECT_EQ(expect_path_in_child({{"HOME", "/home/u"}}, default_workspace_dir, "/home/u/Tovira"),
            0);
}

// resolve_pictures_dir reads XDG_PICTURES_DIR from user-dirs.dirs in XDG_CONFIG_HOME, expanding
// $HOME to the given home; without the file it falls back to home/Pictures, and without a home it
// yields nullopt.
TEST(PicturesDir, UserDirsOrHome) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path config = tmp.path() / "config";
  auto pictures = [&] { return detail::resolve_pictures_dir(home).value_or("none"); };
  // No user-directories file.
  EXPECT_EQ(
      expect_path_in_child({{"XDG_CONFIG_HOME", config.string()}}, pictures, home / "Pictures"), 0);
  EXPECT_EQ(run_in_child([] { return detail::resolve_pictures_dir(std::nullopt) ? 1 : 0; }), 0);

  write_file(config / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  EXPECT_EQ(expect_path_in_child({{"XDG_CONFIG_HOME", config.string()}}, pictures, home / "Bilder"),
            0);
  write_file(config / "user-dirs.dirs", "XDG_PICTURES_DIR=\"/media/pics\"\n");
  EXPECT_EQ(expect_path_in_child({{"XDG_CONFIG_HOME", config.string()}}, pictures, "/media/pics"),
            0);
  // The default configuration folder is ".config" in the home folder.
  write_file(home / ".config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Fotos\"\n");
  // An empty list leaves XDG_CONFIG_HOME unset in the child, so home/.config is searched instead.
  EXPECT_EQ(expect_path_in_child({}, pictures, home / "Fotos"), 0);
}

// host_name_from returns the trimmed content of the first file that exists and is valid UTF-8,
// skipping missing and invalid ones, and an empty string when none qualifies; the real host_name
// must hold no line feed.
TEST(HostName, TrimmedFirstReadableFile) {
  TempDir tmp;
  write_file(tmp / "a", "box-7\n");
  write_file(tmp / "bad", "box\xff\n");
  write_file(tmp / "b", "  other  \n");
  const std::vector<fs::path> first = {tmp / "a", tmp / "b"};
  EXPECT_EQ(detail::host_name_from(first), "box-7");
  const std::vector<fs::path> missing_then_b = {tmp / "missing", tmp / "b"};
  EXPECT_EQ(detail::host_name_from(missing_then_b), "other");
  const std::vector<fs::path> invalid_then_b = {tmp / "bad", tmp / "b"};
  EXPECT_EQ(detail::host_name_from(invalid_then_b), "other");
  const std::vector<fs::path> none = {tmp / "missing", tmp / "missing2"};
  EXPECT_EQ(detail::host_name_from(none), "");
  EXPECT_EQ(host_name().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace zovodevado::base
