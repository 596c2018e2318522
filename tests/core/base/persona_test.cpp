/*
 * Tests the persona record: clean_persona_name normalises a display name, save_persona writes
 * pretty JSON through a temporary file, and load_persona_checked reads it back with a flag for
 * damaged content. Loading never rewrites the file; for a damaged file a .bad file appears beside
 * it only on the next save. A missing file gives the default persona and is not counted as
 * damaged.
 */
#include "core/base/persona.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace zovodevado::base {
namespace {

namespace fs = std::filesystem;
using testing::compare_golden;
using testing::file_exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// CR and LF each become a space, tabs and other controls are dropped, the result is trimmed
// (Unicode blanks too), cut to 20 characters and trimmed again, and an empty result becomes
// "Ostra". Example: 19 letters, a space and "tuv" cut to 20 end in that space, which the second
// trim removes.
TEST(CleanPersonaName, Table) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"  Nova  ", "Nova"},
      {"Ada\nLove", "Ada Love"},
      {"Ada\r\nLove", "Ada  Love"},
      {"Ad\ta", "Ada"},
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},
      {"abcdefghijklmnopqrs tuv", "abcdefghijklmnopqrs"},
      {" \t\r\n ", "Ostra"},
      {"", "Ostra"},
      {"\x01\x7f\xc2\x85", "Ostra"},
      {"\U0001F600\U0001F601\U0001F602", "\U0001F600\U0001F601\U0001F602"},
      {"\u00a0Luz\u3000", "Luz"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(clean_persona_name(row.in), row.out) << row.in;
}

// The limit counts code points: 25 four-byte emoji keep 20 of them, not 20 bytes.
TEST(CleanPersonaName, CountsCharactersNotBytes) {
  std::string robots;
  for (int i = 0; i < 25; ++i)
    robots += "\U0001F916";
  std::string twenty;
  for (int i = 0; i < 20; ++i)
    twenty += "\U0001F916";
  EXPECT_EQ(clean_persona_name(robots), twenty);
}

// Saving creates missing parent folders, leaves no .tmp file behind, and must match the golden
// bytes exactly.
TEST(PersonaFile, SaveWritesPrettyRecordAndCreatesFolder) {
  TempDir tmp;
  const fs::path path = tmp / "new/data/agent.json";
  ASSERT_TRUE(save_persona(path, Persona{"Nova", true}));
  EXPECT_EQ(compare_golden("base/persona.json", read_file(path)), "");
  EXPECT_FALSE(file_exists(tmp / "new/data/agent.json.tmp"));
  EXPECT_EQ(load_persona(path), (Persona{"Nova", true}));
}

struct LoadCase {
  const char* name;
  std::string content;
  Persona expected;
  bool damaged;
};
class PersonaLoadTable : public ::testing::TestWithParam<LoadCase> {};

TEST_P(PersonaLoadTable, Loads) {
  const LoadCase& c = GetParam();
  TempDir tmp;
  write_file(tmp / "agent.json", c.content);
  PersonaLoad loaded = load_persona_checked(tmp / "agent.json");
  EXPECT_EQ(loaded.persona, c.expected);
  EXPECT_EQ(loaded.damaged, c.damaged);
  // The name is cleaned on reading but not written back.
  EXPECT_EQ(read_file(tmp / "agent.json"), c.content);
  ASSERT_TRUE(save_persona(tmp / "agent.json", loaded.persona));
  EXPECT_EQ(file_exists(tmp / "agent.json.bad"), c.damaged);
}

// Damaged covers a missing or non-string name, a null onboarded, a repeated key, broken syntax,
// invalid UTF-8 and an empty file; extra keys are allowed.
INSTANTIATE_TEST_SUITE_P(
    Content, PersonaLoadTable,
    ::testing::Values(
        LoadCase{"name_only", R"({"name": "Nova"})", {"Nova", false}, false},
        LoadCase{"both", R"({"onboarded": true, "name": "Nova", "x": 1})", {"Nova", true}, false},
        LoadCase{"name_cleaned", R"({"name": "  a\nb  "})", {"a b", false}, false},
        LoadCase{"blank_name", R"({"name": " "})", {"Ostra", false}, false},
        LoadCase{"empty_object", "{}", {}, true},
        LoadCase{"name_not_string", R"({"name": 5})", {}, true},
        LoadCase{"onboarded_null", R"({"name": "N", "onboarded": null})", {}, true},
        LoadCase{"repeated_key", R"({"name": "A", "name": "B"})", {}, true},
        LoadCase{"broken", R"({"name": )", {}, true},
        LoadCase{"not_utf8", "{\"name\": \"\xff\"}", {}, true},
        LoadCase{"empty_file", "", {}, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PersonaFile, MissingFileIsDefaultNotDamaged) {
  TempDir tmp;
  PersonaLoad loaded = load_persona_checked(tmp / "agent.json");
  EXPECT_EQ(loaded.persona, (Persona{"Ostra", false}));
  EXPECT_FALSE(loaded.damaged);
}

// The folder is opened to all so a child with lowered rights can write there; as root the child
// switches user because root would still read a mode-0 file. An unreadable file loads as damaged,
// and the next save still succeeds and leaves a .bad file.
TEST(PersonaFile, UnreadableFileIsDefaultAndKeptAside) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0777);
  int rc = testing::run_in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    const fs::path path = tmp / "agent.json";
    write_file(path, R"({"name": "Nova"})");
    ::chmod(path.c_str(), 0);
    PersonaLoad loaded = load_persona_checked(path);
    if (!loaded.damaged || loaded.persona != Persona{}) return 1;
    if (!save_persona(path, Persona{"Luz", true})) return 2;
    if (!file_exists(tmp / "agent.json.bad")) return 3;
    return load_persona(path) == Persona{"Luz", true} ? 0 : 4;
  });
  EXPECT_EQ(rc, 0);
}

// A directory in the temporary file's place makes the save fail, and the previous file keeps its
// old content.
TEST(PersonaFile, SaveFailureLeavesPreviousFile) {
  TempDir tmp;
  ASSERT_TRUE(save_persona(tmp / "agent.json", Persona{"A", false}));
  fs::create_directory(tmp / "agent.json.tmp");
  EXPECT_FALSE(save_persona(tmp / "agent.json", Persona{"B", true}));
  EXPECT_EQ(load_persona(tmp / "agent.json"), (Persona{"A", false}));
}

}  // namespace
}  // namespace zovodevado::base
