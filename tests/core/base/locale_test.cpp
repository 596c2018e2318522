/*
 * Tests UI language detection from locale variables, plus the is_spanish and env_nonempty helpers
 * it relies on. Each case changing the environment runs in a child process via run_in_child, so
 * setenv calls do not leak into the runner or other cases; the child reports by return code and
 * prints a mismatch to stderr. The table shows the rules: the first non-blank of LC_ALL,
 * LC_MESSAGES and LANG picks the locale, LANGUAGE overrides it only when such a locale exists and
 * is not C or POSIX, and blank or invalid-UTF-8 values count as unset.
 */
#include "core/base/locale.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zovodevado::base {
namespace {

using testing::run_in_child;

struct EnvVar {
  const char* name;
  const char* value;  // nullptr: unset
};

// Clears every variable the detection reads, then sets the given ones.
void set_locale_env(const std::vector<EnvVar>& vars) {
  // All four are cleared first so values inherited from the parent cannot affect a case.
  for (const char* n : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"})
    ::unsetenv(n);
  for (const EnvVar& v : vars) {
    // A null value leaves the variable unset.
    if (v.value != nullptr) ::setenv(v.name, v.value, 1);
  }
}

// Only for the failure message; any language other than Spanish prints as English.
const char* name_of(std::optional<UiLanguage> l) {
  if (!l) return "not detected";
  return *l == UiLanguage::Spanish ? "Spanish" : "English";
}

struct DetectCase {
  const char* name;
  std::vector<EnvVar> env;
  std::optional<UiLanguage> expected;
};

class DetectTable : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTable, FromLocaleVariables) {
  const DetectCase& c = GetParam();
  // The lambda's return value is compared with 0: zero means the detected language matched the
  // expected one.
  int rc = run_in_child([&] {
    set_locale_env(c.env);
    std::optional<UiLanguage> got = detect_ui_language();
    if (got == c.expected) return 0;
    std::fprintf(stderr, "%s: got %s, expected %s\n", c.name, name_of(got), name_of(c.expected));
    return 1;
  });
  EXPECT_EQ(rc, 0) << c.name;
}

constexpr auto kEs = UiLanguage::Spanish;
constexpr auto kEn = UiLanguage::English;

INSTANTIATE_TEST_SUITE_P(
    Locale, DetectTable,
    ::testing::Values(
        DetectCase{"none", {}, std::nullopt},
        DetectCase{
            "all_blank", {{"LC_ALL", " "}, {"LC_MESSAGES", ""}, {"LANG", "\t"}}, std::nullopt},
        DetectCase{"language_alone_is_not_enough", {{"LANGUAGE", "es"}}, std::nullopt},
        DetectCase{"lang_spanish", {{"LANG", "es_ES.UTF-8"}}, kEs},
        DetectCase{"lang_capitals", {{"LANG", "ES"}}, kEs},
        DetectCase{"blank_lc_all_passed_over", {{"LC_ALL", "  "}, {"LANG", "es_MX"}}, kEs},
        DetectCase{"language_list_wins", {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "es:en"}}, kEs},
        DetectCase{
            "language_over_spanish_lang", {{"LANG", "es_ES.UTF-8"}, {"LANGUAGE", "en"}}, kEn},
        DetectCase{"empty_first_piece_skipped", {{"LANG", "en_US"}, {"LANGUAGE", ":es"}}, kEs},
        DetectCase{"blank_pieces_skipped", {{"LANG", "en_US"}, {"LANGUAGE", " : :es_AR"}}, kEs},
        DetectCase{"only_colons_use_locale", {{"LANG", "es_ES"}, {"LANGUAGE", "::"}}, kEs},
        DetectCase{"c_utf8_ignores_language", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "es"}}, kEn},
        DetectCase{"posix_ignores_language", {{"LANG", "POSIX"}, {"LANGUAGE", "es"}}, kEn},
        DetectCase{"trimmed_c", {{"LANG", " C "}, {"LANGUAGE", "es"}}, kEn},
        DetectCase{"first_present_decides", {{"LC_MESSAGES", "de_DE"}, {"LANG", "es_ES"}}, kEn},
        DetectCase{"lc_all_first", {{"LC_ALL", "es_ES"}, {"LC_MESSAGES", "en_US"}}, kEs},
        DetectCase{"invalid_utf8_is_unset", {{"LC_ALL", "es\xff"}, {"LANG", "en_US"}}, kEn},
        DetectCase{"c_prefix_word_is_not_c", {{"LANG", "Catalan"}}, kEn}),
    [](const auto& row) { return std::string(row.param.name); });

// The check trims ASCII and Unicode blanks, ignores case and looks only at the first two letters,
// so "estonian" counts and "e s" does not.
TEST(IsSpanish, Values) {
  EXPECT_TRUE(is_spanish("es"));
  EXPECT_TRUE(is_spanish(" ES_mx "));
  EXPECT_TRUE(is_spanish("\u00a0es"));
  EXPECT_TRUE(is_spanish("estonian"));  // the rule is the prefix only
  EXPECT_FALSE(is_spanish(""));
  EXPECT_FALSE(is_spanish("en"));
  EXPECT_FALSE(is_spanish("e s"));
}

// A trailing no-break space is trimmed away; a blank value, one with invalid UTF-8, and an unset
// variable all give nullopt. Each check returns a distinct code so a failure names itself.
TEST(EnvNonempty, TrimsAndRefuses) {
  int rc = run_in_child([] {
    ::setenv("ZV_T_A", "  value\u00a0", 1);
    ::setenv("ZV_T_B", " \t", 1);
    ::setenv("ZV_T_C", "bad\xff", 1);
    ::unsetenv("ZV_T_D");
    if (env_nonempty("ZV_T_A") != std::optional<std::string>("value")) return 1;
    if (env_nonempty("ZV_T_B")) return 2;
    if (env_nonempty("ZV_T_C")) return 3;
    if (env_nonempty("ZV_T_D")) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace zovodevado::base
