/*
 * Tests the settings file: save_settings writes AppSettings as pretty JSON inside private folders,
 * and load_settings_checked reads it back and reports whether the content was damaged. A save
 * after a damaged load moves the old bytes to a .bad file. A parameterized table fixes which
 * contents are accepted and which fall back to the defaults. Golden files pin the on-disk form and
 * json::to_compact pins the one-line form. SettingsPatch parsing, settings_path and has_app_data
 * are covered as well.
 */
#include "core/base/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/base/json/writer.h"
#include "tests/support/test_support.h"

namespace zovodevado::base {
namespace {

namespace fs = std::filesystem;
using testing::compare_golden;
using testing::file_exists;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every field of the model is filled, and the size is the largest unsigned 64-bit value, so a
// round trip must keep all 64 bits.
ChosenModel sample_model() {
  return ChosenModel{
      "tovira-lite-q4",        "tovira-lite",        "Tovira Lite",
      "maker/tovira-lite",     std::string(40, 'a'), "tovira-lite-q4.gguf",
      18446744073709551615ull, std::string(64, 'f'), "https://models.example/tovira-lite-q4.gguf"};
}

// Mixes true, false and present optional values, including a string with quotes, so the full
// golden file covers escaping and non-null optionals.
AppSettings full_settings() {
  AppSettings s;
  s.developer_tools = true;
  s.cloud_consent = true;
  s.remote_control = false;
  s.ask_before_running = true;
  s.local_variant = "tovira-lite-q4";
  s.local_model = sample_model();
  s.velka_server = VelkaServer{"srv-1", "qwen \"7b\""};
  s.agent_workspace = "/home/u/Tovira";
  s.web_search_off = true;
  return s;
}

// Sixteen lines means fifteen line breaks and none after the closing brace.
TEST(SettingsFile, DefaultsAreSixteenLines) {
  TempDir tmp;
  ASSERT_TRUE(save_settings(AppSettings{}, tmp / "app-settings.json"));
  const std::string bytes = read_file(tmp / "app-settings.json");
  EXPECT_EQ(compare_golden("base/settings_defaults.json", bytes), "");
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 15);
  EXPECT_NE(bytes.back(), '\n');
}

TEST(SettingsFile, FullRecordGoldenAndRoundTrip) {
  TempDir tmp;
  const fs::path path = tmp / "nested/folder/app-settings.json";
  ASSERT_TRUE(save_settings(full_settings(), path));
  EXPECT_EQ(compare_golden("base/settings_full.json", read_file(path)), "");
  // Both missing parent folders are created, the outer one with owner-only mode 0700.
  EXPECT_EQ(testing::file_mode(tmp / "nested"), 0700u);
  EXPECT_FALSE(file_exists(tmp / "nested/folder/app-settings.json.tmp"));
  SettingsLoad loaded = load_settings_checked(path);
  EXPECT_FALSE(loaded.damaged);
  // A save followed by a load gives back an equal record with no damage reported.
  EXPECT_EQ(loaded.settings, full_settings());
}

// Only the server is set, to an empty record: unset optionals print as null, the server prints
// with an empty device and model, and everything sits on one line with no spaces.
TEST(SettingsFile, CompactFormForReplies) {
  AppSettings s;
  s.velka_server = VelkaServer{};
  EXPECT_EQ(json::to_compact(s),
            R"({"developerTools":false,"creativeDismissed":false,"discoveryOptIn":false,)"
            R"("cloudChat":false,"cloudConsent":false,"credentialsInFile":false,)"
            R"("earlierSignInNotice":false,"remoteControl":null,"askBeforeRunning":null,)"
            R"("localVariant":null,"localModel":null,"velkaServer":{"device":"","model":""},)"
            R"("agentWorkspace":null,"webSearchOff":false})");
}

// A defaults value of true means the content must fall back to AppSettings{} and be reported as
// damaged.
struct LoadCase {
  const char* name;
  std::string content;
  bool defaults;  // the whole file reads as the defaults
};

class SettingsLoadTable : public ::testing::TestWithParam<LoadCase> {};

// Every content either reads (and is not damaged) or reads as the defaults, is reported
// damaged and is kept aside by the next save.
TEST_P(SettingsLoadTable, ReadsOrFallsBack) {
  const LoadCase& c = GetParam();
  TempDir tmp;
  const fs::path path = tmp / "app-settings.json";
  write_file(path, c.content);
  SettingsLoad loaded = load_settings_checked(path);
  // Damage is expected exactly when the row falls back to the defaults.
  EXPECT_EQ(loaded.damaged, c.defaults);
  if (c.defaults) {
    EXPECT_EQ(loaded.settings, AppSettings{});
  }
  // Saving what was loaded must move a damaged file to .bad with its original bytes, and must make
  // no .bad file otherwise.
  ASSERT_TRUE(save_settings(loaded.settings, path));
  EXPECT_EQ(file_exists(tmp / "app-settings.json.bad"), c.defaults);
  if (c.defaults) {
    EXPECT_EQ(read_file(tmp / "app-settings.json.bad"), c.content);
  }
}

// Accepted rows show that unknown keys are skipped even when repeated, that null is allowed for
// optional flags, and that an empty server object reads. A two-item list is also accepted.
// Rejected rows show that a known key given twice fails even with the same value and that plain
// flags refuse null and strings. A model also needs a whole, non-negative sizeBytes. The over-long
// list has fifteen entries, one more than the fourteen fields of the compact form.
INSTANTIATE_TEST_SUITE_P(
    Content, SettingsLoadTable,
    ::testing::Values(
        LoadCase{"empty_object", "{}", false}, LoadCase{"line_break_after", "{}\n", false},
        LoadCase{"unknown_key_skipped", R"({"other": [1, {"x": null}], "cloudChat": true})", false},
        LoadCase{"unknown_key_twice", R"({"x": 1, "x": 2})", false},
        LoadCase{"optional_flag_null", R"({"remoteControl": null, "cloudChat": true})", false},
        LoadCase{"velka_empty_object", R"({"velkaServer": {}})", false},
        LoadCase{"list_form", "[true, false]", false}, LoadCase{"empty_file", "", true},
        LoadCase{"flag_null", R"({"cloudChat": null})", true},
        LoadCase{"flag_string", R"({"cloudChat": "true"})", true},
        LoadCase{"key_twice_same_value", R"({"cloudChat": true, "cloudChat": true})", true},
        LoadCase{"model_without_size",
                 R"({"localModel": {"variantId":"v","modelId":"m","name":"n","repo":"r",)"
                 R"("revision":"x","file":"f","sha256":"s","url":"u"}})",
                 true},
        LoadCase{"model_negative_size",
                 R"({"localModel": {"variantId":"v","modelId":"m","name":"n","repo":"r",)"
                 R"("revision":"x","file":"f","sizeBytes":-1,"sha256":"s","url":"u"}})",
                 true},
        LoadCase{"model_fractional_size",
                 R"({"localModel": {"variantId":"v","modelId":"m","name":"n","repo":"r",)"
                 R"("revision":"x","file":"f","sizeBytes":1.5,"sha256":"s","url":"u"}})",
                 true},
        LoadCase{"text_after", "{} x", true}, LoadCase{"byte_order_mark", "\xef\xbb\xbf{}", true},
        LoadCase{"not_an_object", "true", true},
        LoadCase{"list_too_long",
                 "[false,false,false,false,false,false,false,null,null,null,"
                 "null,null,null,false,false]",
                 true},
        LoadCase{"truncated", R"({"cloudChat": tr)", true}),
    [](const auto& row) { return std::string(row.param.name); });

// Valid fields take effect: a missing device or model reads as empty, an extra key inside the
// model is skipped, and the top 64-bit size is read exactly.
TEST(SettingsFile, ValidFieldsTakeEffect) {
  TempDir tmp;
  write_file(
      tmp / "s.json",
      R"({"remoteControl": null, "cloudChat": true, "velkaServer": {"device": "d"},)"
      R"( "localModel": {"variantId":"v","modelId":"m","name":"n","repo":"r","revision":"x",)"
      R"("file":"f","sizeBytes":18446744073709551615,"sha256":"s","url":"u","extra":1}})");
  AppSettings s = load_settings(tmp / "s.json");
  EXPECT_TRUE(s.cloud_chat);
  EXPECT_EQ(s.remote_control, std::nullopt);
  EXPECT_EQ(s.velka_server, (VelkaServer{"d", ""}));
  ASSERT_TRUE(s.local_model);
  EXPECT_EQ(s.local_model->size_bytes, 18446744073709551615ull);
}

// A missing file reads as the defaults and is not reported as damaged.
TEST(SettingsFile, MissingOrFolderReadAsDefaults) {
  TempDir tmp;
  SettingsLoad missing = load_settings_checked(tmp / "app-settings.json");
  EXPECT_FALSE(missing.damaged);
  EXPECT_EQ(missing.settings, AppSettings{});
  fs::create_directory(tmp / "folder.json");
  SettingsLoad folder = load_settings_checked(tmp / "folder.json");
  EXPECT_EQ(folder.settings, AppSettings{});
  // A folder is left where it is; the save then fails instead of destroying anything.
  EXPECT_FALSE(save_settings(AppSettings{}, tmp / "folder.json"));
  EXPECT_TRUE(fs::is_directory(tmp / "folder.json"));
}

// A file without read permission reads as the defaults and is kept aside by the next save. Root
// reads any file, so under root this runs in a child that has dropped to an unprivileged user.
TEST(SettingsFile, UnreadableFileReadsAsDefaultsAndIsKeptAside) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0777);
  int rc = testing::run_in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    const fs::path path = tmp / "app-settings.json";
    write_file(path, R"({"cloudChat": true})");
    ::chmod(path.c_str(), 0200);
    SettingsLoad loaded = load_settings_checked(path);
    if (!loaded.damaged || loaded.settings != AppSettings{}) return 1;
    if (!save_settings(loaded.settings, path)) return 2;
    // The file kept aside still has the original's 0200 mode.
    if (testing::file_mode(tmp / "app-settings.json.bad") != 0200u) return 3;
    // The new file reads back as the defaults because the defaults were what was saved.
    return load_settings(path) == AppSettings{} ? 0 : 4;
  });
  EXPECT_EQ(rc, 0);
}

// The parent path is a regular file, so the folder cannot be made and the save returns false.
TEST(SettingsFile, SaveFailureIsReported) {
  TempDir tmp;
  write_file(tmp / "blocker", "x");
  EXPECT_FALSE(save_settings(AppSettings{}, tmp / "blocker/app-settings.json"));
}

// A patch keeps only flags that are given a value: null and unknown keys leave a field unset,
// while a wrong type fails the whole parse. The compact form lists eight flags in a fixed order,
// with null for each unset one.
TEST(SettingsPatch, ReadsOptionalFlags) {
  auto p = json::parse_record<SettingsPatch>(
      R"({"cloudChat": true, "remoteControl": false, "webSearchOff": null, "other": 3})");
  ASSERT_TRUE(p);
  SettingsPatch expected;
  expected.cloud_chat = true;
  expected.remote_control = false;
  EXPECT_EQ(*p, expected);
  EXPECT_FALSE(json::parse_record<SettingsPatch>(R"({"askBeforeRunning": "yes"})"));
  EXPECT_EQ(json::to_compact(expected),
            R"({"developerTools":null,"creativeDismissed":null,"discoveryOptIn":null,)"
            R"("cloudChat":true,"cloudConsent":null,"remoteControl":false,"webSearchOff":null,)"
            R"("askBeforeRunning":null})");
}

// settings_path joins app-settings.json to the folder named by ZOVODEVADO_DATA_DIR; the child
// keeps the variable out of the test process.
TEST(SettingsPath, JoinsTheDataFolder) {
  int rc = testing::run_in_child([] {
    ::setenv("ZOVODEVADO_DATA_DIR", "/srv/tc", 1);
    return settings_path() == fs::path("/srv/tc/app-settings.json") ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// Any one of the four names, present alone in a folder, marks earlier data; an empty or missing
// folder does not.
TEST(HasAppData, FindsEarlierData) {
  TempDir tmp;
  EXPECT_FALSE(has_app_data(tmp.path()));
  EXPECT_FALSE(has_app_data(tmp / "missing"));
  for (const char* name : {"Models", "conversations.json", "app-settings.json", "vezero-redo"}) {
    TempDir one;
    write_file(one / name, "");
    EXPECT_TRUE(has_app_data(one.path())) << name;
  }
  // The link is followed, so it counts only once its target exists.
  fs::create_symlink(tmp / "nowhere", tmp / "conversations.json");
  EXPECT_FALSE(has_app_data(tmp.path()));  // a dangling link counts as absent
  write_file(tmp / "nowhere", "");
  EXPECT_TRUE(has_app_data(tmp.path()));
}

}  // namespace
}  // namespace zovodevado::base
