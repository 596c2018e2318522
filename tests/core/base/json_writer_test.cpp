#include "core/base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>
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

// Byte by byte, the plain way: what the fast escaping must match.
std::string reference_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Texts are scanned eight bytes at a time and escaped in segments of 4 KiB: every byte that needs
// an escape (and its plain neighbours) at every place of a block, and at the segment edges.
TEST(JsonWriter, EscapesAtEveryPlaceOfABlock) {
  std::vector<unsigned char> bytes;
  for (int c = 0; c < 0x20; ++c) bytes.push_back(static_cast<unsigned char>(c));
  for (unsigned char c : {'"', '\\', ' ', '!', '#', '[', ']', '/', 'a', '\x7f', '\x80', '\xff'}) {
    bytes.push_back(c);
  }
  for (unsigned char c : bytes) {
    for (std::size_t len : {1u, 7u, 8u, 9u, 17u, 24u}) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string text(len, 'x');
        text[at] = static_cast<char>(c);
        std::string out = "prefix";
        append_string(out, text);
        ASSERT_EQ(out, "prefix" + reference_quoted(text)) << "byte " << int(c) << " at " << at;
      }
    }
  }
  // Long texts: escapes right at and around the segment edges, and a text of nothing but escapes
  // (six bytes out for each byte in).
  std::string long_text(3 * 4096 + 5, 'y');
  for (std::size_t at : {0u, 4094u, 4095u, 4096u, 4097u, 8191u, 8192u, 12292u}) long_text[at] = '\x01';
  long_text[4093] = '"';
  std::string out;
  append_string(out, long_text);
  EXPECT_EQ(out, reference_quoted(long_text));
  const std::string controls(10'000, '\x02');
  out.clear();
  append_string(out, controls);
  EXPECT_EQ(out, reference_quoted(controls));
}

// Keys take a short path when short, plain and not deeply nested: the long, escaped and deep ones
// must come out the same way.
TEST(JsonWriter, KeysOfEveryLengthAndDepth) {
  nlohmann::json inner = {{"", 1}, {"a", 2}, {std::string(48, 'k'), 3}, {std::string(49, 'k'), 4},
                          {std::string(200, 'k'), 5}, {"quo\"te", 6}, {"line\nfeed", 7},
                          {"tab\tin a long key that is longer than forty-eight bytes", 8}};
  nlohmann::json v = inner;
  for (int depth = 0; depth < 40; ++depth) v = {{"level" + std::to_string(depth), v}, {"x", inner}};
  EXPECT_EQ(to_pretty(v), v.dump(2));
  EXPECT_EQ(to_compact(v), v.dump());
}

// A large value handed on in pieces (clear_text, swap_text) is the same text as written whole.
TEST(JsonWriter, PiecesMakeTheWholeText) {
  auto write_all = [](Writer& w, auto&& piece_done) {
    w.begin_array();
    for (int i = 0; i < 50; ++i) {
      w.begin_object().member("i", i).member("text", std::string(i * 10, 'z')).end_object();
      if (i % 7 == 3) piece_done(w);
    }
    w.end_array();
    piece_done(w);
  };
  for (Style style : {Style::Pretty, Style::Compact}) {
    Writer whole(style);
    write_all(whole, [](Writer&) {});
    const std::string expected = whole.str();

    Writer cleared(style);
    std::string by_clear;
    write_all(cleared, [&](Writer& w) {
      by_clear += w.str();
      w.clear_text();
    });
    EXPECT_EQ(by_clear, expected);

    // Starting from a kept buffer that still holds old text: it is emptied first.
    Writer swapped(style, std::string("stale text"));
    std::string by_swap;
    std::string spare;
    write_all(swapped, [&](Writer& w) {
      w.swap_text(spare);
      by_swap += spare;
      spare.clear();
    });
    EXPECT_EQ(by_swap, expected);
  }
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
