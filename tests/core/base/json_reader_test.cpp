/*
 * Checks the JSON reader from two sides: parse_value turns text into a general nlohmann::json
 * value or an error text with line and column, and parse_record/from_value fill a typed record
 * through a read function that pairs a field table with a per-index callback. The helpers error_of
 * and record_error reduce each result to its error text, or "<accepted>", so each table row
 * compares one string. The tests cover syntax errors, number and text decoding, the nesting limit,
 * records from objects and from lists, skipping, and a public conformance set read from disk.
 */
#include "core/base/json/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/base/json/writer.h"
#include "tests/support/test_support.h"

namespace zovodevado::json {
namespace {

// A small record with every kind of member the reader handles.
enum class Shade : std::uint8_t { Light, Dark };
// Spellings for read_variant, in enum order: the index it returns is cast straight to Shade, so
// position 0 must stay "light" and position 1 "dark".
constexpr std::string_view kShadeNames[] = {"light", "dark"};

// Members line up by position with the field table in read(): name has no Default flag and so must
// appear, while the others keep the initializers below when absent, which is why {"name":"a"}
// alone is accepted.
struct Sample {
  std::string name;                  // required
  bool on = false;                   // default
  std::uint32_t count = 0;           // default
  std::optional<std::string> note;   // optional
  Shade shade = Shade::Light;        // default
  std::vector<std::int64_t> values;  // default
};

// Hands read_record the field table and a callback that reads the member at index i; the index
// follows table order, so reordering the table without the switch would send values into the wrong
// members. List input uses the same indexes by position, as RecordsFromLists shows.
Status read(Reader& r, Sample& s) {
  // note is Default like the plain members: absent leaves nullopt, and an explicit null is
  // accepted too, per the RecordsFromObjects table.
  static constexpr Field fields[] = {{"name"},          {"on", Default},    {"count", Default},
                                     {"note", Default}, {"shade", Default}, {"values", Default}};
  return read_record(r, "Sample", fields, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return read_into(r, s.name);
      case 1: return read_into(r, s.on);
      case 2: return read_into(r, s.count);
      case 3: return read_into(r, s.note);
      case 4: {
        // ZV_TRY unwraps the index or returns the error; a name outside kShadeNames gives "unknown
        // variant ... expected `light` or `dark`", and a non-string gives "expected variant
        // identifier".
        ZV_TRY(std::size_t v, r.read_variant(kShadeNames));
        s.shade = static_cast<Shade>(v);
        return {};
      }
      // Index 5 is the last field; default takes it so the switch returns on every path.
      default: return read_into(r, s.values);
    }
  });
}

// Gives the error text, or "<accepted>" when the parse succeeded, so a row can expect either
// outcome as one string.
std::string error_of(std::string_view text) {
  auto v = parse_value(text);
  return v ? std::string("<accepted>") : v.error().text;
}

// Same reduction for a whole Sample record, including the check for trailing characters after it.
std::string record_error(std::string_view text) {
  auto v = parse_record<Sample>(text);
  return v ? std::string("<accepted>") : v.error().text;
}

// Columns count bytes from 1 and point at the offending byte or the last one read; empty input
// reads nothing, so its column is 0. Comments, single quotes, a leading plus, NaN and a leading
// byte-order mark are refused, while whitespace after the value is accepted.
TEST(JsonReader, SyntaxErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] // c", "trailing characters at line 1 column 5"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1]  \n\t ", "<accepted>"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"'a'", "expected value at line 1 column 1"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input;
}

TEST(JsonReader, TextsAndNumbers) {
  auto v = parse_value(R"(["\u00e9\/\ud83d\ude00", 18446744073709551615, -9223372036854775808, 1.5, 1e2, 123e-10000000, 100000000000000000000])");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ((*v)[0].get<std::string>(), "\xc3\xa9/\xf0\x9f\x98\x80");
  EXPECT_TRUE((*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_integer());
  EXPECT_EQ((*v)[2].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE((*v)[4].is_number_float());
  EXPECT_EQ((*v)[5].get<double>(), 0.0);
  EXPECT_EQ((*v)[6].get<double>(), 1e20);
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  // 127 levels is the deepest accepted input; at 128 the error names the column of the 128th
  // bracket.
  EXPECT_EQ(error_of(nested(127)), "<accepted>");
  // Inside a record the object is one level, so 127 lists reach the limit: the prefix
  // {"name":"a","x": is 16 bytes, and the 127th bracket sits at column 16 + 127 = 143.
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 128");
  // The limit holds for skipped members and records too.
  EXPECT_EQ(record_error("{\"name\":\"a\",\"x\":" + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 143");
  // Documents that allow one level more say so.
  const std::string n128 = nested(128);
  const std::string n129 = nested(129);
  // The third argument sets the depth to 128, one more than parse_value allows, so 128 levels now
  // pass skip() and 129 do not.
  Reader deeper(n128, true, 128);
  EXPECT_TRUE(deeper.skip());
  Reader too_deep(n129, true, 128);
  EXPECT_FALSE(too_deep.skip());
}

// Unknown keys are skipped whatever their content and may repeat, but a known key seen twice is an
// error, and a missing required field is reported at the closing brace (column 11 for
// {"on":true}). count checks the u32 range: 4294967295 passes, 4294967296 and -1 are value errors,
// and 1.0 is a type error.
TEST(JsonReader, RecordsFromObjects) {
  struct Case {
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":"a"})", "<accepted>"},
      {R"({"other":{"deep":[1,{"x":null}]},"name":"a","other":5})", "<accepted>"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 19"},
      {R"({"on":true})", "missing field `name` at line 1 column 11"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","on":null})", "invalid type: null, expected a boolean at line 1 column 21"},
      {R"({"name":"a","on":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 23"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":4294967295})", "<accepted>"},
      {R"({"name":"a","shade":"dim"})", "unknown variant `dim`, expected `light` or `dark` at line 1 column 25"},
      {R"({"name":"a","shade":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 21"},
      {R"({"name":"a","values":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"name":"a","values":[1,"2"]})", "invalid type: string \"2\", expected i64 at line 1 column 27"},
      {R"({"name":"a","note":null})", "<accepted>"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_error(c.input), c.error) << c.input;

  // Members given in reverse table order still land in the right fields, because object input
  // matches by key, not position.
  auto s = parse_record<Sample>(R"({"values":[-1,2],"shade":"dark","note":"n","count":3,"on":true,"name":"a"})");
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->name, "a");
  EXPECT_TRUE(s->on);
  EXPECT_EQ(s->count, 3u);
  EXPECT_EQ(s->note, "n");
  EXPECT_EQ(s->shade, Shade::Dark);
  EXPECT_EQ(s->values, (std::vector<std::int64_t>{-1, 2}));
}

// A list fills fields by position and may stop early while the remaining fields are Default, so
// ["a"] suffices; an empty list fails because name is required, and a seventh element is reported
// as trailing.
TEST(JsonReader, RecordsFromLists) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"(["a"])", "<accepted>"},
      {R"(["a",true,2,null,"dark",[1]])", "<accepted>"},
      {R"([])", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
      {R"(["a",true,2,null,"dark",[1],7])", "trailing characters at line 1 column 28"},
      {R"(["a",1])", "invalid type: integer `1`, expected a boolean at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_error(c.input), c.error) << c.input;
  // Three elements set name, on and count; the rest keep their defaults.
  auto s = parse_record<Sample>(R"(["a",true,2])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count, 2u);
}

// A value that is already parsed has no text position, so the error ends without the "at line ...
// column" suffix.
TEST(JsonReader, RecordsFromGeneralValuesCarryNoPosition) {
  nlohmann::json v = {{"on", true}};
  auto s = from_value<Sample>(v);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "missing field `name`");
  auto ok = from_value<Sample>(nlohmann::json{{"name", "x"}, {"count", 9}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count, 9u);
}

TEST(JsonReader, SkipAndMapsFollowTheSameRules) {
  Reader r(R"({"a":{"b":[1,2,{"c":"\u0041"}]},"z":1})");
  std::map<std::string, nlohmann::json> m;
  ASSERT_TRUE(read_into(r, m));
  EXPECT_EQ(to_compact(m.at("a")), R"({"b":[1,2,{"c":"A"}]})");
  Reader bad(R"({"a":[1,]})");
  auto st = bad.skip();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "trailing comma at line 1 column 9");
}

// The public conformance set: y_ accepted, n_ refused, i_ as decided below.
TEST(JsonReader, ConformanceSet) {
  // The set lives beside the sources; if the directory is absent the test is skipped rather than
  // failed.
  const auto dir = testing::source_dir().parent_path() / "shared/vectors/json/test_parsing";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "conformance set not found at " << dir;
  // Implementation-defined cases we accept; every other i_ file is refused. Huge and tiny
  // numbers read as doubles (underflow gives zero, overflow is "number out of range"); lone
  // surrogates, invalid UTF-8, byte-order marks and 500 nested lists are refused.
  const std::set<std::string> accepted_i = {
      "i_number_double_huge_neg_exp.json", "i_number_real_underflow.json",
      "i_number_too_big_neg_int.json",     "i_number_too_big_pos_int.json",
      "i_number_very_big_negative_int.json",
  };
  // Only .json files are counted; the final check fails if 300 or fewer were examined, so a nearly
  // empty directory cannot pass quietly.
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    // Binary mode hands the stored bytes to the parser with no newline translation.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const bool ok = parse_value(ss.str()).has_value();
    // The name prefix decides the expectation; files with any other prefix are parsed and counted
    // but not asserted.
    if (name.starts_with("y_")) {
      EXPECT_TRUE(ok) << name;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(ok) << name;
    } else if (name.starts_with("i_")) {
      EXPECT_EQ(ok, accepted_i.contains(name)) << name;
    }
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

}  // namespace
}  // namespace zovodevado::json
