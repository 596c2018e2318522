/*
 * Pins the text that format_f64 writes for doubles and checks that the text reads back unchanged.
 * The output is the shortest digits that round-trip. Whole numbers keep a ".0", plain decimals are
 * used from 0.00001 up to below 1e16, and exponent form is used outside that range. NaN and both
 * infinities become null.
 */
#include "core/catalog/record_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zovodevado::catalog {
namespace {

TEST(CatalogNumbers, ShortestRoundTripLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // The edges of the layout: 0.00001 stays plain while 1e-6 switches to exponent form, and
  // 9999999999999998.0 stays plain while 1e16 does not. Exponents carry no plus sign or padding,
  // and -0.0 keeps its sign.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {16.0, "16.0"},
      {12.0, "12.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {3.8, "3.8"},
      {-1.0, "-1.0"},
      {250.0, "250.0"},
      {12.34, "12.34"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {2.5e300, "2.5e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  }
}

TEST(CatalogNumbers, WrittenTextReadsBackToTheSameDouble) {
  // These values have long or inexact decimal forms, such as 0.1 + 0.2, so reading back to the
  // exact same double shows the shortest digits lose nothing.
  const double values[] = {0.1 + 0.2, 1.0 / 3.0, 123456.789e-12, 6.02214076e23, 4.35, 80.0};
  for (double v : values) {
    std::string text = format_f64(v);
    auto back = json::parse_record<double>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, v) << text;
  }
}

}  // namespace
}  // namespace zovodevado::catalog
