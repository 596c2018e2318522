#include "core/base/workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/paths.h"
#include "core/base/settings.h"
#include "tests/support/test_support.h"

namespace zovodevado::base {
namespace {

namespace fs = std::filesystem;
using zovodevado::testing::run_in_child;
using zovodevado::testing::TempDir;
using zovodevado::testing::write_file;

// A small tree: <tmp>/home/u is the home folder with a project, <tmp>/home/v another user's
// folder, <tmp>/outside a folder beside home, and links pointing at each of them.
class WorkspaceTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(tmp.path());
    home = root / "home" / "u";
    proj = home / "proj";
    fs::create_directories(proj / "src");
    fs::create_directories(root / "home" / "v");
    fs::create_directories(root / "outside");
    write_file(proj / "src" / "main.rs", "fn main() {}");
    write_file(root / "outside" / "secret.txt", "no");
    write_file(root / "plain-file", "x");
    fs::create_directory_symlink(home, root / "h");
    fs::create_directory_symlink(proj, root / "proj-link");
    fs::create_symlink(root / "outside" / "secret.txt", proj / "leak");
    fs::create_directory_symlink(root / "outside", proj / "leak-dir");
    fs::create_symlink(proj / "src" / "main.rs", proj / "inner-link");
  }

  TempDir tmp;
  fs::path root, home, proj;
};

TEST_F(WorkspaceTree, JudgesCandidateFolders) {
  struct Case {
    std::string path;
    WorkspaceCheck want;
  };
  const Case cases[] = {
      {"/", WorkspaceCheck::TooBroad},
      {"//", WorkspaceCheck::TooBroad},
      {"///", WorkspaceCheck::TooBroad},
      {"", WorkspaceCheck::NotAFolder},
      {"proj", WorkspaceCheck::NotAFolder},
      {"./proj", WorkspaceCheck::NotAFolder},
      {(root / "missing").string(), WorkspaceCheck::NotAFolder},
      {(root / "plain-file").string(), WorkspaceCheck::NotAFolder},
      {home.string(), WorkspaceCheck::TooBroad},
      {home.string() + "/", WorkspaceCheck::TooBroad},
      {home.string() + "//.", WorkspaceCheck::TooBroad},
      {(root / "home").string(), WorkspaceCheck::TooBroad},
      {(root / "h").string(), WorkspaceCheck::TooBroad},   // link to the home folder
      {(home / "..").string(), WorkspaceCheck::TooBroad},  // the home's parent, unresolved
      {root.string() + "/..",
       (root.parent_path() == "/" ? WorkspaceCheck::TooBroad : WorkspaceCheck::Usable)},
      {"/tmp/..", WorkspaceCheck::TooBroad},  // resolves to the root
      {proj.string(), WorkspaceCheck::Usable},
      {(root / "proj-link").string(), WorkspaceCheck::Usable},
      {(root / "home" / "v").string(), WorkspaceCheck::Usable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_workspace_folder(c.path, home), c.want) << c.path;
  }
}

TEST_F(WorkspaceTree, HomeGivenThroughALinkIsCheckedResolvedToo) {
  // The home folder is known only by a link; the real folder and its parent are still refused.
  const fs::path linked_home = root / "h";
  EXPECT_EQ(check_workspace_folder(home, linked_home), WorkspaceCheck::TooBroad);
  EXPECT_EQ(check_workspace_folder(root / "home", linked_home), WorkspaceCheck::TooBroad);
  EXPECT_EQ(check_workspace_folder(proj, linked_home), WorkspaceCheck::Usable);
}

TEST_F(WorkspaceTree, WithoutAHomeEveryFolderIsTooBroad) {
  EXPECT_EQ(check_workspace_folder(proj, std::nullopt), WorkspaceCheck::TooBroad);
  EXPECT_EQ(check_workspace_folder(root / "missing", std::nullopt), WorkspaceCheck::NotAFolder);
}

TEST_F(WorkspaceTree, SameFolder) {
  struct Case {
    fs::path a, b;
    bool want;
  };
  const Case cases[] = {
      {"/x/y", "/x/y", true},           // same bytes, need not exist
      {"/x/y/", "/x//y", true},         // components
      {"/x/./y", "/x/y", true},         // inner "." ignored
      {"/x/y/..", "/x", false},         // ".." is never folded without resolving
      {home / ".." / "u", home, true},  // resolved
      {root / "h", home, true},         // link resolved
      {root / "missing", root / "missing2", false},
      {root / "missing", home, false},
      {proj, home, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_folder(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST_F(WorkspaceTree, StoresOnlyUsableFolders) {
  AppSettings s;
  auto chosen = set_agent_workspace(s, proj, home);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, proj);
  EXPECT_EQ(s.agent_workspace, proj.string());

  // A refusal leaves the earlier choice in place.
  auto refused = set_agent_workspace(s, home, home);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), WorkspaceCheck::TooBroad);
  EXPECT_EQ(s.agent_workspace, proj.string());

  // A folder whose name is not valid UTF-8 cannot be stored as text.
  const fs::path odd = root / "home" / "v" / std::string("bad\xff name");
  fs::create_directory(odd);
  auto not_text = set_agent_workspace(s, odd, home);
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error(), WorkspaceCheck::NotAFolder);
  EXPECT_EQ(s.agent_workspace, proj.string());
}

TEST_F(WorkspaceTree, CurrentWorkspaceFallsBackToTheDefault) {
  AppSettings s;
  EXPECT_EQ(current_workspace(s, home), default_workspace_dir());
  s.agent_workspace = proj.string();
  EXPECT_EQ(current_workspace(s, home), proj);
  // Without a home folder nothing is usable.
  EXPECT_EQ(current_workspace(s, std::nullopt), default_workspace_dir());
  // A stored folder deleted since is no longer used.
  const fs::path gone = root / "home" / "v" / "gone";
  fs::create_directory(gone);
  s.agent_workspace = gone.string();
  EXPECT_EQ(current_workspace(s, home), gone);
  fs::remove(gone);
  EXPECT_EQ(current_workspace(s, home), default_workspace_dir());
}

TEST(WorkspaceName, LastPlainComponentOrTheFallback) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/home/u/proj", "proj"},
      {"/home/u/proj/", "proj"},
      {"/home/u/proj/.", "proj"},
      {"/", "Tovira"},
      {"//", "Tovira"},
      {"", "Tovira"},
      {"/home/..", "Tovira"},
      {".", "Tovira"},
      {"proj", "proj"},
      {"/x/caf\xc3\xa9", "caf\xc3\xa9"},
      {"/x/a\xffz", "a\xef\xbf\xbdz"},
      // A truncated three-byte character is one replacement, not two.
      {"/x/a\xe2\x82z", "a\xef\xbf\xbdz"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(workspace_name(c.path), c.want) << c.path;
}

TEST_F(WorkspaceTree, FilesResolveOnlyInsideTheWorkspace) {
  const auto main_rs = (proj / "src" / "main.rs").string();
  struct Case {
    std::string file;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"src/main.rs", main_rs},
      {"src//main.rs", main_rs},
      {"src/./main.rs", main_rs},
      {"inner-link", main_rs},  // a link that stays inside
      {"src", (proj / "src").string()},
      {"src/missing.rs", std::nullopt},
      {"../x", std::nullopt},
      {"src/../src/main.rs", std::nullopt},
      {"./src/main.rs", std::nullopt},
      {".", std::nullopt},
      {"/etc/hosts", std::nullopt},
      {"", std::nullopt},
      {std::string("src/main.rs\0x", 13), std::nullopt},
      {"leak", std::nullopt},                 // a link out of the project
      {"leak-dir/secret.txt", std::nullopt},  // through a linked folder out of the project
  };
  for (const Case& c : cases) {
    const auto got = resolve_in_workspace(proj, c.file, home);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.file;
      EXPECT_EQ(got->string(), *c.want) << c.file;
    } else {
      EXPECT_FALSE(got.has_value()) << c.file << " -> " << got.value_or("");
    }
  }
}

TEST_F(WorkspaceTree, FilesNeedAUsableWorkspace) {
  // The workspace is resolved first, so a link to the project works and a link to home does not.
  EXPECT_TRUE(resolve_in_workspace(root / "proj-link", "src/main.rs", home).has_value());
  write_file(home / "notes.txt", "x");
  EXPECT_FALSE(resolve_in_workspace(home, "notes.txt", home).has_value());
  EXPECT_FALSE(resolve_in_workspace(root / "h", "notes.txt", home).has_value());
  EXPECT_FALSE(resolve_in_workspace(root / "missing", "x", home).has_value());
  EXPECT_FALSE(resolve_in_workspace(proj, "src/main.rs", std::nullopt).has_value());
}

TEST_F(WorkspaceTree, ChoiceAndFilesUseTheCurrentHomeFolder) {
  const fs::path h = home;
  const fs::path p = proj;
  EXPECT_EQ(run_in_child([&] {
              ::setenv("HOME", h.c_str(), 1);
              AppSettings s;
              if (choose_workspace(s, h).has_value()) return 1;
              if (!choose_workspace(s, p).has_value()) return 2;
              if (s.agent_workspace != p.string()) return 3;
              if (current_workspace(s) != p) return 4;
              if (!workspace_file(p, "src/main.rs").has_value()) return 5;
              if (workspace_file(p, "leak").has_value()) return 6;
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace zovodevado::base
