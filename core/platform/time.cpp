/*
 * Parses and writes RFC 3339 date-times by moving one cursor through fixed-width digit fields and
 * separators. The small helpers move the cursor only when they succeed, and any mismatch makes the
 * parse answer nothing. The parser checks the calendar date with year_month_day, then builds whole
 * UTC seconds, checks their range, and only then scales to nanoseconds. The formatter floors the
 * instant to a day to get the date, splits the rest into seconds and nanoseconds, and writes
 * zero-padded fields whose fraction width comes from FractionDigits.
 */
#include "core/platform/time.h"

#include <array>
#include <cstdint>
#include <limits>

namespace zovodevado::platform {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `n` digits at `pos`; answers false when any is missing.
bool read_fixed(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  // The bounds check comes before any read, and `pos` and `out` change only after all `n` digits
  // have matched.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Fills the field from the right, so v=7 with width 2 gives "07". Digits of `v` beyond `width` are
// not written.
void put_digits(std::string& out, std::int64_t v, int width) {
  std::array<char, 20> buf{};
  for (int i = width - 1; i >= 0; --i) {
    buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf.data(), static_cast<std::size_t>(width));
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_fixed(s, pos, 4, year) || !expect(s, pos, '-') || !read_fixed(s, pos, 2, month) ||
      !expect(s, pos, '-') || !read_fixed(s, pos, 2, day)) {
    return std::nullopt;
  }
  // Accepts 'T', 't' or a single space between the date and the time.
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_fixed(s, pos, 2, hour) || !expect(s, pos, ':') || !read_fixed(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !read_fixed(s, pos, 2, second)) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first fraction digit is worth 100 ms, so ".12" gives 100'000'000 + 20'000'000 =
    // 120'000'000 ns. After nine digits `scale` reaches 0, so later digits add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && is_digit(s[pos])) {
      // Digits past the ninth are below a nanosecond: checked, then dropped.
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A '.' with no digit after it is refused.
    if (pos == start) return std::nullopt;
  }

  int offset_minutes = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!read_fixed(s, pos, 2, oh) || !expect(s, pos, ':') || !read_fixed(s, pos, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted from local time below, so 12:00+02:00 becomes 10:00 UTC.
    offset_minutes = (oh * 60 + om) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;

  // Whole seconds first (they cannot overflow for four-digit years), then the range check for
  // the nanosecond instant, then the fraction.
  const std::int64_t whole =
      static_cast<std::int64_t>(std::chrono::sys_days{ymd}.time_since_epoch().count()) * 86'400 +
      hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // Keeping one second of headroom lets `whole * 1e9 + frac_ns` (frac_ns < 1e9) stay within int64
  // at both ends.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (whole > kMaxSeconds || whole < -kMaxSeconds) return std::nullopt;
  return UtcTime{nanoseconds{whole * 1'000'000'000 + frac_ns}};
}

std::string format_rfc3339(UtcTime t, FractionDigits digits, UtcSuffix suffix) {
  // Floor rounds toward the past, so `in_day` stays non-negative for instants before 1970 as well.
  const auto day_point = std::chrono::floor<days>(t);
  const std::chrono::year_month_day ymd{day_point};
  const std::int64_t in_day = (t - day_point).count();  // 0 .. 86'399'999'999'999
  const std::int64_t secs = in_day / 1'000'000'000;
  const std::int64_t ns = in_day % 1'000'000'000;

  std::string out;
  out.reserve(36);
  put_digits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  put_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  put_digits(out, secs / 3600, 2);
  out.push_back(':');
  put_digits(out, secs / 60 % 60, 2);
  out.push_back(':');
  put_digits(out, secs % 60, 2);

  int width = 0;
  switch (digits) {
    case FractionDigits::None:
      width = 0;
      break;
    case FractionDigits::Millis:
      width = 3;
      break;
    case FractionDigits::Micros:
      width = 6;
      break;
    case FractionDigits::Nanos:
      width = 9;
      break;
    case FractionDigits::Shortest:
      // Example: ns = 120'000'000 is divisible by 1'000'000, so the width is 3 and the text is
      // ".120".
      if (ns == 0)
        width = 0;
      else if (ns % 1'000'000 == 0)
        width = 3;
      else if (ns % 1'000 == 0)
        width = 6;
      else
        width = 9;
      break;
  }
  if (width > 0) {
    std::int64_t v = ns;
    // Drops the 9 - width lowest digits, which truncates: ns = 123'456'789 with Millis writes
    // ".123".
    for (int i = width; i < 9; ++i)
      v /= 10;
    out.push_back('.');
    put_digits(out, v, width);
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

UtcTime utc_now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace zovodevado::platform
