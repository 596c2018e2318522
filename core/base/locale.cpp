/*
 * Works out the user-interface language from the process environment. env_nonempty reads one
 * variable and trims it, and is_spanish applies the single rule. detect_ui_language walks the
 * locale variables first, then LANGUAGE, and passes whichever value decides to judge.
 */
#include "core/base/locale.h"

#include <cstdlib>

#include "core/base/text.h"

namespace zovodevado::base {

bool is_spanish(std::string_view value) {
  return ascii_lower(trim_unicode_space(value)).starts_with("es");
}

std::optional<std::string> env_nonempty(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
  value = trim_unicode_space(value);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

namespace {

UiLanguage judge(std::string_view value) {
  return is_spanish(value) ? UiLanguage::Spanish : UiLanguage::English;
}

}  // namespace

std::optional<UiLanguage> detect_ui_language() {
  std::optional<std::string> locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = env_nonempty(name);
    if (locale) break;
  }
  if (!locale) return std::nullopt;
  // This check runs before LANGUAGE is read, so under the C or POSIX locale a set LANGUAGE is
  // ignored. "C.UTF-8" matches through the prefix test.
  if (*locale == "C" || *locale == "POSIX" || locale->starts_with("C.")) {
    return UiLanguage::English;
  }
  if (std::optional<std::string> language = env_nonempty("LANGUAGE")) {
    std::string_view rest = *language;
    // One pass over the colon-separated list.
    while (true) {
      // Empty entries are skipped. For LANGUAGE "::es_ES:en" the first two pieces are empty and
      // "es_ES" gives Spanish. When every piece is empty the loop breaks and the locale value
      // decides.
      std::size_t colon = rest.find(':');
      std::string_view piece = trim_unicode_space(rest.substr(0, colon));
      if (!piece.empty()) return judge(piece);
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
  }
  return judge(*locale);
}

}  // namespace zovodevado::base
