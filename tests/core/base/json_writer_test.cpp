#include "core/base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/json/reader.h"

namespace zovodevado::json {
namespace {

TEST(JsonWriter, PrettyFormNestsAndEndsWithoutLineFeed) {
  Writer w(Style::Pretty);
  w.begin_object()
      .member("flag", true)
      .key("list")
      .begin_array()
      .end_array()
      .key("nested")
      .begin_object()
      .member("text", "x")
      .end_object()
      .end_object();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"flag\": true,\n"
            "  \"list\": [],\n"
            "  \"nested\": {\n"
            "    \"text\": \"x\"\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, PrettyListsAndEmptyContainers) {
  Writer w(Style::Pretty);
  w.begin_array().value(1).begin_object().end_object().begin_array().value("a").end_array().end_array();
  EXPECT_EQ(w.str(), "[\n  1,\n  {},\n  [\n    \"a\"\n  ]\n]");
}

TEST(JsonWriter, CompactFormHasNoWhiteSpace) {
  Writer w;
  w.begin_object().member("a", 1).key("b").begin_array().value(false).null().end_array().end_object();
  EXPECT_EQ(w.str(), R"({"a":1,"b":[false,null]})");
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  std::string out;
  append_string(out, "a\nb\tc\"d\x01" "e\x1b\\/\x7f\xc3\xa9\b\f\r");
  EXPECT_EQ(out, "\"a\\nb\\tc\\\"d\\u0001e\\u001b\\\\/\x7f\xc3\xa9\\b\\f\\r\"");
}

TEST(JsonWriter, DoubleLayout) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.001234, "0.001234"},
      {12.34, "12.34"},
      {250.0, "250.0"},
      {1.5e-7, "1.5e-7"},
      {2.5e300, "2.5e+300"},
      {-3.25, "-3.25"},
      {123456789012345.6, "123456789012345.6"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_double(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
    // Every finite layout reads back to the same double.
    if (std::isfinite(c.value)) {
      auto back = parse_value(out);
      ASSERT_TRUE(back) << back.error().text;
      EXPECT_EQ(back->get<double>(), c.value) << c.text;
    }
  }
}

TEST(JsonWriter, IntegersAndGeneralValues) {
  Writer w;
  w.begin_array()
      .value(std::numeric_limits<std::uint64_t>::max())
      .value(std::numeric_limits<std::int64_t>::min())
      .value(std::uint32_t{7})
      .end_array();
  EXPECT_EQ(w.str(), "[18446744073709551615,-9223372036854775808,7]");

  // A general value read from {"b":1,"a":2,"b":3} holds a and the last b, written a first.
  auto v = parse_value(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact(*v), R"({"a":2,"b":3})");
  EXPECT_EQ(to_pretty(*v), "{\n  \"a\": 2,\n  \"b\": 3\n}");
}

TEST(JsonWriter, OptionalsAndMemberIf) {
  std::optional<int> none;
  std::optional<std::string> some = "x";
  Writer w;
  w.begin_object().member("a", none).member("b", some).member_if("c", none).member_if("d", some).end_object();
  EXPECT_EQ(w.str(), R"({"a":null,"b":"x","d":"x"})");
}

}  // namespace
}  // namespace zovodevado::json
