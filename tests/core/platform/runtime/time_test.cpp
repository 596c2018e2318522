/*
 * Tests RFC 3339 parsing and formatting of UtcTime values: accepted and refused input forms,
 * conversion of offsets to UTC, the choice of fraction digits, the Z and +00:00 suffixes, and
 * round trips from formatting back through parsing. Expected instants are given as seconds and
 * nanoseconds since the Unix epoch and built with at().
 */
#include "core/platform/time.h"

#include <gtest/gtest.h>

#include <string>

namespace zovodevado::platform {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

UtcTime at(std::int64_t secs, std::int64_t ns = 0) {
  // Instants before the epoch use negative seconds with positive nanoseconds, so at(-1,
  // 999'999'999) is one nanosecond before the epoch.
  return UtcTime{seconds{secs}} + nanoseconds{ns};
}

struct ParseCase {
  const char* text;
  std::int64_t secs;
  std::int64_t ns;
};

TEST(Rfc3339Parse, AcceptsEveryOffsetAndSeparatorAndConvertsToUtc) {
  // Most rows name the same instant, so the parser must subtract a positive offset and add a
  // negative one: 14:34:56+02:00 minus 2 h gives 12:34:56. Lower-case t and z, a space separator
  // and -00:00 are all accepted. In the last row, +23:59 subtracts 86340 s, which is 23 h 59 min.
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-02-29T12:34:56Z", 1709210096, 0},
      {"2024-02-29t12:34:56z", 1709210096, 0},
      {"2024-02-29 12:34:56Z", 1709210096, 0},
      {"2024-02-29T14:34:56+02:00", 1709210096, 0},
      {"2024-02-29T07:04:56-05:30", 1709210096, 0},
      {"2024-03-01T01:34:56+13:00", 1709210096, 0},  // crosses the day and month backwards
      {"2024-02-29T12:34:56+00:00", 1709210096, 0},
      {"2024-02-29T12:34:56-00:00", 1709210096, 0},
      {"2024-02-29T12:34:56.5Z", 1709210096, 500'000'000},
      {"2024-02-29T12:34:56.123Z", 1709210096, 123'000'000},
      {"2024-02-29T12:34:56.123456Z", 1709210096, 123'456'000},
      {"2024-02-29T12:34:56.123456789Z", 1709210096, 123'456'789},
      {"2024-02-29T12:34:56.1234567891234Z", 1709210096, 123'456'789},  // below 1 ns dropped
      {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999},
      {"2000-01-01T00:00:00.000+23:59", 946684800 - 86340, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, at(c.secs, c.ns));
  }
}

TEST(Rfc3339Parse, RefusesTextThatIsNotADateTimeWithOffset) {
  // Refused are missing parts, impossible calendar values, out-of-range hour, minute, second and
  // offset fields, offsets without a colon or without minutes, surrounding whitespace, wrong
  // separators, short or signed years, and years outside the range a nanosecond count can hold. A
  // seconds field of 60 is refused as well.
  const char* bad[] = {
      "",
      "2024-02-29",
      "2024-02-29T12:34:56",     // no offset
      "2024-02-29T12:34Z",       // no seconds
      "2024-02-29T12:34:56.Z",   // empty fraction
      "2024-02-29T12:34:56,5Z",  // comma fraction
      "2024-02-30T12:00:00Z",    // no such day
      "2023-02-29T12:00:00Z",    // not a leap year
      "2024-13-01T12:00:00Z",
      "2024-00-01T12:00:00Z",
      "2024-01-00T12:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T12:60:00Z",
      "2024-01-01T12:00:60Z",
      "2024-01-01T12:00:00+24:00",
      "2024-01-01T12:00:00+01:60",
      "2024-01-01T12:00:00+0100",
      "2024-01-01T12:00:00+01",
      "2024-01-01T12:00:00Z ",  // trailing space
      " 2024-01-01T12:00:00Z",
      "2024-01-01x12:00:00Z",
      "2024-01-01T12:00:00ZZ",
      "24-01-01T12:00:00Z",
      "+2024-01-01T12:00:00Z",
      "2024-1-01T12:00:00Z",
      "9999-12-31T23:59:59Z",  // beyond the nanosecond clock's range
      "0001-01-01T00:00:00Z",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text).has_value());
  }
}

// One formatting row: the instant as seconds and nanoseconds, the fraction choice, the suffix, and
// the exact expected text.
struct FormatCase {
  std::int64_t secs;
  std::int64_t ns;
  FractionDigits digits;
  UtcSuffix suffix;
  const char* text;
};

TEST(Rfc3339Format, WritesUtcWithTheChosenFractionAndSuffix) {
  using F = FractionDigits;
  using S = UtcSuffix;
  // Shortest writes the fraction in groups of three digits, using as few groups as keep every
  // nonzero digit: 120 ms gives .120, while 123456700 ns needs all nine. The fixed choices
  // truncate instead of rounding, so 999999999 ns gives .999 with Millis.
  const FormatCase cases[] = {
      {1709210096, 0, F::Shortest, S::Z, "2024-02-29T12:34:56Z"},
      {1709210096, 0, F::Shortest, S::PlusZero, "2024-02-29T12:34:56+00:00"},
      {1709210096, 120'000'000, F::Shortest, S::Z, "2024-02-29T12:34:56.120Z"},
      {1709210096, 123'456'000, F::Shortest, S::Z, "2024-02-29T12:34:56.123456Z"},
      {1709210096, 123'456'700, F::Shortest, S::PlusZero, "2024-02-29T12:34:56.123456700+00:00"},
      {1709210096, 1, F::Shortest, S::Z, "2024-02-29T12:34:56.000000001Z"},
      {1709210096, 0, F::Millis, S::Z, "2024-02-29T12:34:56.000Z"},
      {1709210096, 0, F::Nanos, S::Z, "2024-02-29T12:34:56.000000000Z"},
      {1709210096, 999'999'999, F::Millis, S::Z, "2024-02-29T12:34:56.999Z"},  // truncated
      {1709210096, 999'999'999, F::Micros, S::Z, "2024-02-29T12:34:56.999999Z"},
      {1709210096, 999'999'999, F::None, S::Z, "2024-02-29T12:34:56Z"},
      {0, 0, F::Shortest, S::Z, "1970-01-01T00:00:00Z"},
      {-1, 999'999'999, F::Shortest, S::Z, "1969-12-31T23:59:59.999999999Z"},
      {-1, 500'000'000, F::Millis, S::PlusZero, "1969-12-31T23:59:59.500+00:00"},
      {951782400, 0, F::Shortest, S::Z, "2000-02-29T00:00:00Z"},
      {4102444799, 0, F::Shortest, S::Z, "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(at(c.secs, c.ns), c.digits, c.suffix), c.text);
  }
}

TEST(Rfc3339Format, ShortestFormsReadBackToTheSameInstant) {
  // The samples cover a sub-microsecond fraction, an instant before the epoch, whole seconds and a
  // micro-level fraction.
  const UtcTime samples[] = {at(1709210096, 123'456'000), at(1709210096, 7), at(-86400 * 365, 0),
                             at(1, 100'000'000), at(2'000'000'000, 999'000)};
  for (const UtcTime t : samples) {
    // Both shortest forms, with Z and with +00:00, must parse back to the exact instant.
    for (const std::string& text : {format_rfc3339_z(t), format_rfc3339_offset(t)}) {
      SCOPED_TRACE(text);
      const auto back = parse_rfc3339(text);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, t);
    }
  }
}

TEST(Rfc3339Format, AnOffsetReadIsWrittenBackInUtc) {
  const auto t = parse_rfc3339("2024-06-01T10:00:00.250000+02:00");
  ASSERT_TRUE(t.has_value());
  // The +02:00 offset is removed, giving 08:00, and the six-digit fraction .250000 comes back as
  // the shortest group .250.
  EXPECT_EQ(format_rfc3339_z(*t), "2024-06-01T08:00:00.250Z");
  EXPECT_EQ(format_rfc3339_offset(*t), "2024-06-01T08:00:00.250+00:00");
}

}  // namespace
}  // namespace zovodevado::platform
