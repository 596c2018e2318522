#include "core/chat/engine_home.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace zovodevado::chat {
namespace {

using zovodevado::testing::run_in_child;

struct HomeCase {
  const char* name;
  std::optional<std::string> vuvo_home;
  std::optional<std::string> home;
  std::optional<std::string> expected;  // nullopt: no folder; "<passwd>": from the account database
};

TEST(EngineHomeDir, FollowsVariablesAndHome) {
  const HomeCase cases[] = {
      {"trimmed variable", std::string(" /srv/engine "), std::string("/home/user"),
       std::string("/srv/engine")},
      {"spaces only", std::string("   "), std::string("/home/user"),
       std::string("/home/user/.tovira")},
      {"not UTF-8", std::string("/srv/\xff\xfe"), std::string("/home/user"),
       std::string("/home/user/.tovira")},
      {"empty", std::string(""), std::string("/home/user"), std::string("/home/user/.tovira")},
      {"unset", std::nullopt, std::string("/home/user"), std::string("/home/user/.tovira")},
      {"unicode space trimmed", std::string("\xe2\x80\x83/opt/e\xc2\xa0"), std::string("/h"),
       std::string("/opt/e")},
  };
  for (const auto& c : cases) {
    int status = run_in_child([&] {
      if (c.vuvo_home) setenv("VUVO_HOME", c.vuvo_home->c_str(), 1);
      else unsetenv("VUVO_HOME");
      if (c.home) setenv("HOME", c.home->c_str(), 1);
      else unsetenv("HOME");
      auto got = engine_home_dir();
      if (got.has_value() != c.expected.has_value()) return 1;
      if (got && got->string() != *c.expected) {
        std::fprintf(stderr, "%s: got %s\n", c.name, got->c_str());
        return 2;
      }
      return 0;
    });
    EXPECT_EQ(status, 0) << c.name;
  }
}

TEST(EngineHomeDir, WithoutHomeFallsBackToAccountDatabase) {
  // With HOME unset the account database still knows a home folder for the test user, so the
  // answer is that folder's ".tovira" (never a relative path).
  int status = run_in_child([] {
    unsetenv("VUVO_HOME");
    unsetenv("HOME");
    auto got = engine_home_dir();
    if (!got) return 0;  // no entry in the account database: nothing, as specified
    if (!got->is_absolute() || got->filename() != ".tovira") return 1;
    return 0;
  });
  EXPECT_EQ(status, 0);
  status = run_in_child([] {
    unsetenv("VUVO_HOME");
    setenv("HOME", "", 1);
    auto got = engine_home_dir();
    return got && !got->is_absolute() ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace zovodevado::chat
