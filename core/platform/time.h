#pragma once
// RFC 3339 date-time text: reading any offset into a UTC instant with nanoseconds, and writing a
// UTC instant with a chosen number of fraction digits and a chosen offset form.
//
// GCC 12's <chrono> has the civil calendar but no parse or format of its own for this, so both
// directions are written here on top of std::chrono::year_month_day. Pure functions; safe on any
// thread; no allocation beyond the returned text.
//
// The instant is a std::chrono::sys_time with nanosecond resolution, which covers the years 1678
// to 2261; a text outside that range does not parse (rather than wrapping around).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zovodevado::platform {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// How many digits of the second's fraction to write.
enum class FractionDigits {
  None,      // "12:00:05"      (the fraction is dropped, not rounded)
  Millis,    // "12:00:05.120"  (truncated to whole milliseconds)
  Micros,    // "12:00:05.120000"
  Nanos,     // "12:00:05.120000000"
  Shortest,  // the fewest of 0, 3, 6 or 9 digits that keep the value exactly: "12:00:05.120"
};

// How the zero UTC offset is written.
enum class UtcSuffix {
  Z,         // "...Z"
  PlusZero,  // "...+00:00"
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". "t" or one space may stand for the
// "T", "z" for "Z". The fraction may have any number of digits (beyond nine they are truncated).
// Calendar dates are checked (February 30 is refused); seconds run 00 to 59, offsets to 23:59.
// Answers the instant converted to UTC, or nothing when the text is not such a date-time.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Writes `t` in UTC as "YYYY-MM-DDTHH:MM:SS", the fraction as asked, then the suffix.
std::string format_rfc3339(UtcTime t, FractionDigits digits, UtcSuffix suffix);

// The two forms the stored records use: "Z" and "+00:00", both with the shortest fraction.
inline std::string format_rfc3339_z(UtcTime t) {
  return format_rfc3339(t, FractionDigits::Shortest, UtcSuffix::Z);
}
inline std::string format_rfc3339_offset(UtcTime t) {
  return format_rfc3339(t, FractionDigits::Shortest, UtcSuffix::PlusZero);
}

// The current wall-clock time at nanosecond resolution.
UtcTime utc_now();

}  // namespace zovodevado::platform
