#pragma once
// The user's language for every user-facing text: English or Spanish, detected from the locale
// variables at start-up and judged by one rule wherever a language value arrives.
//
// Reads the environment only; safe on any thread (the process does not change its environment
// while it runs). Nothing fails: unset or unusable variables count as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zovodevado::base {

enum class UiLanguage : std::uint8_t { English, Spanish };

// LC_ALL, LC_MESSAGES and LANG (the first present one) choose the locale; under the C or POSIX
// locale the answer is English. Otherwise the first non-empty entry of LANGUAGE decides when it
// has one, else the locale value. None when none of the three locale variables is present.
std::optional<UiLanguage> detect_ui_language();

// True when the value, trimmed and with ASCII letters lowered, begins with "es".
bool is_spanish(std::string_view value);

// The variable's value without leading and trailing Unicode white space; none when it is unset,
// not valid UTF-8 or empty after trimming.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace zovodevado::base
