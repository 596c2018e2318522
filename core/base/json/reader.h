#pragma once
// json::Reader: the strict, pull-style reader every record and every general value goes through.
//
// RFC 8259 strictly: no comments, trailing commas, single quotes, NaN, leading zeros or "+";
// control characters in texts only as escapes; no byte-order mark; at most 127 nested lists and
// objects. Errors are texts in the fixed forms of the house ("invalid type: integer `5`, expected
// a string", "missing field `name`", "trailing comma", ...) followed by " at line L column C" when
// the input was JSON text. Not thread-safe: one reader per input. The input must outlive it.
//
// A record T gets `Status read(json::Reader&, T&)` next to it, built on read_record():
//
//   json::Status read(json::Reader& r, VelkaServer& v) {
//     static constexpr json::Field fields[] = {{"device", json::Default}, {"model", json::Default}};
//     return json::read_record(r, "VelkaServer", fields, [&](std::size_t i) -> json::Status {
//       switch (i) {
//         case 0: return json::read_into(r, v.device);
//         default: return json::read_into(r, v.model);
//       }
//     });
//   }
//
// read_record accepts the object form (members in any order, undeclared keys skipped, a declared
// key twice refused, missing members defaulted or refused) and the list form (values in
// declaration order). Every member a record does not read keeps the value it had, so a record's
// default-constructed state is its set of defaults.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.h"

namespace zovodevado::json {

struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};
template <class T>
using Read = expected<T, Error>;
using Status = expected<void, Error>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

enum Presence : std::uint8_t { Required, Default };
struct Field {
  std::string_view key;
  Presence presence = Required;
};

class Reader {
 public:
  // Reads JSON text; errors carry " at line L column C".
  explicit Reader(std::string_view text) : Reader(text, true) {}
  // `max_depth` is how many lists and objects may stand inside one another (127 for the data
  // files and messages of the app; some documents allow 128).
  Reader(std::string_view text, bool with_positions, std::size_t max_depth = kDefaultMaxDepth);

  static constexpr std::size_t kDefaultMaxDepth = 127;

  // The kind of the next value (white space skipped), or the error for a missing value.
  Read<Kind> peek();
  // Consumes a null and answers true, or answers false leaving anything else in place.
  Read<bool> take_null();

  Read<bool> read_bool();
  Status read_string(std::string& out);  // replaces out's content
  Read<std::string> read_string() {
    std::string s;
    if (auto st = read_string(s); !st) return unexpected(std::move(st).error());
    return s;
  }
  // Whole numbers: only numbers without fraction or exponent inside the range. `expected_name`
  // names the type in errors ("u32", "u64", "usize", "i64").
  Read<std::uint64_t> read_u64(std::string_view expected_name = "u64");
  Read<std::uint32_t> read_u32();
  Read<std::int64_t> read_i64(std::string_view expected_name = "i64");
  Read<std::int32_t> read_i32();
  Read<double> read_f64();
  // One of `names`, as a text; answers its index.
  Read<std::size_t> read_variant(std::span<const std::string_view> names);
  // A general value (objects sorted by key; a repeated key keeps its last value).
  Read<nlohmann::json> read_value();
  // Skips one whole value, checking it as strictly as any other read.
  Status skip();

  // Objects: begin_object(), then next_key() until it answers false (the closing brace was read).
  // `expected_what` names what the caller wanted, for the type error ("struct AppSettings",
  // "a map").
  Status begin_object(std::string_view expected_what);
  Read<bool> next_key(std::string& key);
  // Lists: begin_array(), then next_element() until it answers false.
  Status begin_array(std::string_view expected_what);
  Read<bool> next_element();

  // After the outermost value: only white space may follow.
  Status finish();

  // The error for a value of the wrong type: consumes the next value to describe it
  // ("invalid type: floating point `1.5`, expected u64").
  Error invalid_type(std::string_view expected_what);
  // An error at the current position ("missing field `name`" at the closing brace, and so on).
  Error error(std::string_view message) const;

  std::size_t depth() const { return depth_; }

 private:
  void skip_ws();
  Error error_at(std::size_t consumed, std::string_view message) const;
  Error peek_error(std::string_view message) const;
  Status enter(std::string_view expected_what, char open, Kind kind);
  Status expect_literal(std::string_view word);
  Read<bool> advance(char close_char, std::string_view eof_message,
                     std::string_view separator_message);
  // Scans one number token; fills the kind and the whole-number value when it has one.
  struct Number {
    enum Form : std::uint8_t { Unsigned, Signed, Double } form;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
  };
  Read<Number> scan_number();
  Status scan_string(std::string& out);
  std::string describe(const Number& n) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  bool with_positions_;
  // One entry per open container: whether it already holds an element.
  std::vector<std::uint8_t> has_element_;
};

// read_record: see the header comment. `read_field(i)` reads member i's value.
Status read_record_impl(Reader& r, std::string_view record_name, std::span<const Field> fields,
                        void* ctx, Status (*read_field)(void*, std::size_t));
template <class F>
Status read_record(Reader& r, std::string_view record_name, std::span<const Field> fields,
                   F&& read_field) {
  return read_record_impl(r, record_name, fields, &read_field, [](void* c, std::size_t i) {
    return (*static_cast<std::remove_reference_t<F>*>(c))(i);
  });
}

// read_into: the member reads used by records.
Status read_into(Reader& r, bool& out);
Status read_into(Reader& r, std::string& out);
Status read_into(Reader& r, std::uint64_t& out);
Status read_into(Reader& r, std::uint32_t& out);
Status read_into(Reader& r, std::int64_t& out);
Status read_into(Reader& r, std::int32_t& out);
Status read_into(Reader& r, double& out);
Status read_into(Reader& r, nlohmann::json& out);

template <class T>
concept ReadableRecord = requires(Reader& r, T& t) {
  { read(r, t) } -> std::same_as<Status>;
};
template <ReadableRecord T>
Status read_into(Reader& r, T& out) {
  return read(r, out);
}
// null is absent; anything else is read as T.
template <class T>
Status read_into(Reader& r, std::optional<T>& out) {
  ZV_TRY(bool was_null, r.take_null());
  if (was_null) {
    out.reset();
    return {};
  }
  T v{};
  ZV_CHECK(read_into(r, v));
  out = std::move(v);
  return {};
}
template <class T>
Status read_into(Reader& r, std::vector<T>& out) {
  ZV_CHECK(r.begin_array("a sequence"));
  out.clear();
  while (true) {
    ZV_TRY(bool more, r.next_element());
    if (!more) break;
    T v{};
    ZV_CHECK(read_into(r, v));
    out.push_back(std::move(v));
  }
  return {};
}
// Maps from texts: a repeated key keeps its last value.
template <class T>
Status read_into(Reader& r, std::map<std::string, T, std::less<>>& out) {
  ZV_CHECK(r.begin_object("a map"));
  out.clear();
  std::string key;
  while (true) {
    ZV_TRY(bool more, r.next_key(key));
    if (!more) break;
    T v{};
    ZV_CHECK(read_into(r, v));
    out.insert_or_assign(key, std::move(v));
  }
  return {};
}
template <class T>
Status read_into(Reader& r, std::map<std::string, T>& out) {
  ZV_CHECK(r.begin_object("a map"));
  out.clear();
  std::string key;
  while (true) {
    ZV_TRY(bool more, r.next_key(key));
    if (!more) break;
    T v{};
    ZV_CHECK(read_into(r, v));
    out.insert_or_assign(key, std::move(v));
  }
  return {};
}

// Whole-input helpers: one value, then only white space.
Read<nlohmann::json> parse_value(std::string_view text);
template <class T>
Read<T> parse_record(std::string_view text,
                     std::size_t max_depth = Reader::kDefaultMaxDepth) {
  Reader r(text, true, max_depth);
  T v{};
  ZV_CHECK(read_into(r, v));
  ZV_CHECK(r.finish());
  return v;
}
// Reads a record from a general value already read (errors then carry no position).
template <class T>
Read<T> from_value(const nlohmann::json& value);
std::string value_text_for_reading(const nlohmann::json& value);
template <class T>
Read<T> from_value(const nlohmann::json& value) {
  std::string text = value_text_for_reading(value);
  Reader r(text, false);
  T v{};
  ZV_CHECK(read_into(r, v));
  ZV_CHECK(r.finish());
  return v;
}

}  // namespace zovodevado::json
