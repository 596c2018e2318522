/*
 * Implements the rules of these records: enumeration values read as a name string or as a one-key
 * object whose value is null, values that are one name or a list, and the double layout. The
 * streaming reader `read_enum_index` and the parsed-value path `name_in_value` both match through
 * `match_enum_name`, so both accept the same names and aliases. The three writers all wrap
 * `append_f64`.
 */
#include "core/catalog/record_io.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace zovodevado::catalog {

// Names are searched before aliases and the first hit wins, so an alias spelled like a name never
// takes effect. With no hit in either, the answer is nullopt.
std::optional<std::size_t> match_enum_name(std::string_view text,
                                           std::span<const std::string_view> names,
                                           std::span<const EnumAlias> aliases) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  for (const EnumAlias& a : aliases) {
    if (a.from == text) return a.to;
  }
  return std::nullopt;
}

namespace {

// Lists the accepted names in backticks for the error text: {"a"} gives "`a`", and {"a","b"} gives
// "one of `a`, `b`". Aliases are never listed.
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() > 1) out.append("one of ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

json::Error unknown_name(const json::Reader& r, std::string_view text,
                         std::span<const std::string_view> names) {
  std::string message("unknown variant `");
  message.append(text);
  message.append("`, expected ");
  message.append(expected_names(names));
  return r.error(message);
}

}  // namespace

// Peeks first so that a string and an object take different paths. Any other kind fails with an
// invalid-type error naming the enumeration. `index` is written only on success.
json::Status read_enum_index(json::Reader& r, std::string_view enum_name,
                             std::span<const std::string_view> names,
                             std::span<const EnumAlias> aliases, std::size_t& index) {
  ZV_TRY(json::Kind kind, r.peek());
  if (kind == json::Kind::String) {
    std::string text;
    ZV_CHECK(r.read_string(text));
    auto found = match_enum_name(text, names, aliases);
    if (!found) return unexpected(unknown_name(r, text, names));
    index = *found;
    return {};
  }
  if (kind != json::Kind::Object) {
    return unexpected(r.invalid_type("enum " + std::string(enum_name)));
  }
  // The object form: exactly one key, a name, whose value is null.
  ZV_CHECK(r.begin_object("enum " + std::string(enum_name)));
  std::string key;
  ZV_TRY(bool has_key, r.next_key(key));
  if (!has_key) {
    return unexpected(r.error("invalid value: empty map, expected enum " + std::string(enum_name)));
  }
  auto found = match_enum_name(key, names, aliases);
  if (!found) return unexpected(unknown_name(r, key, names));
  // The value under the name must be null: {"linux": null} reads, {"linux": 1} fails, and an empty
  // object has already failed above.
  ZV_TRY(bool was_null, r.take_null());
  if (!was_null) return unexpected(r.invalid_type("unit variant"));
  // A second key is refused even if it also names a value, so the object form holds exactly one
  // name.
  ZV_TRY(bool more, r.next_key(key));
  if (more) {
    return unexpected(r.error("invalid value: map with more than one key, expected enum " +
                              std::string(enum_name)));
  }
  index = *found;
  return {};
}

namespace {

// Accepts the same two forms as `read_enum_index`, but on an already parsed value, and every
// mismatch is just nullopt, so the caller chooses the error.
std::optional<std::size_t> name_in_value(const nlohmann::json& v,
                                         std::span<const std::string_view> names,
                                         std::span<const EnumAlias> aliases) {
  if (v.is_string()) return match_enum_name(v.get_ref<const std::string&>(), names, aliases);
  if (v.is_object() && v.size() == 1) {
    auto it = v.begin();
    if (!it.value().is_null()) return std::nullopt;
    return match_enum_name(it.key(), names, aliases);
  }
  return std::nullopt;
}

}  // namespace

json::Status read_one_or_many_index(json::Reader& r, std::string_view enum_name,
                                    std::span<const std::string_view> names,
                                    std::span<const EnumAlias> aliases,
                                    std::vector<std::size_t>& out) {
  // The value is read whole first, so that every cause of failure gives the same error.
  auto failure = [&] {
    return unexpected(r.error("invalid value: expected one " + std::string(enum_name) +
                              " name or a list of them"));
  };
  // Because the whole value is read up front, a parse failure, a null, a number or an unknown name
  // all end in the single message of `failure`.
  auto value = r.read_value();
  if (!value) return failure();
  // `out` is cleared only after the value has parsed; if a later element fails, it keeps the
  // indexes matched before it. An empty array succeeds with an empty list.
  out.clear();
  if (value->is_array()) {
    for (const nlohmann::json& element : *value) {
      auto found = name_in_value(element, names, aliases);
      if (!found) return failure();
      out.push_back(*found);
    }
    return {};
  }
  auto found = name_in_value(*value, names, aliases);
  if (!found) return failure();
  out.push_back(*found);
  return {};
}

json::Status read_string_list(json::Reader& r, std::vector<std::string>& out) {
  return json::read_into(r, out);
}

json::Status read_json_number(json::Reader& r, std::uint32_t& out) {
  return json::read_into(r, out);
}

// Traced examples. For 16.0, `to_chars` gives "1.6e+01": the digits are "16", the exponent is 1
// and the point is 2, which prints "16.0". For 0.5 the point is 0, which prints "0.5". For 1e16
// (point 17) and 1e-7 (point -6) the layout falls through to exponent form. Negative zero prints
// "-0.0".
void append_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Laid out in a fixed buffer: a double needs at most 17 digits, a sign, "0.0000" or an
  // exponent, well under 40 characters in every layout below.
  char buf[48];
  std::size_t n = 0;
  if (std::signbit(d)) buf[n++] = '-';
  d = std::fabs(d);
  if (d == 0.0) {
    buf[n++] = '0';
    buf[n++] = '.';
    buf[n++] = '0';
    out.append(buf, n);
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e<sign><exp>".
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  char digits[24];
  int len = 0;
  const char* p = sci;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[len++] = *p;
  }
  int exp10 = 0;
  // Skips the 'e' and a '+' sign, which `from_chars` does not accept; a '-' is kept and parsed as
  // part of the exponent.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp10);
  // `point` is where the decimal point goes, counted in digits from the left.
  const int point = exp10 + 1;
  if (point > 0 && point <= 16) {
    for (int i = 0; i < std::max(len, point); ++i) {
      if (i == point) buf[n++] = '.';
      buf[n++] = i < len ? digits[i] : '0';
    }
    // A whole number still gets ".0": 16 prints "16.0" and 1e15 prints "1000000000000000.0".
    if (len <= point) {
      buf[n++] = '.';
      buf[n++] = '0';
    }
  } else if (point > -5 && point <= 0) {
    buf[n++] = '0';
    buf[n++] = '.';
    for (int i = 0; i < -point; ++i)
      buf[n++] = '0';
    for (int i = 0; i < len; ++i)
      buf[n++] = digits[i];
  } else {
    buf[n++] = digits[0];
    if (len > 1) {
      buf[n++] = '.';
      for (int i = 1; i < len; ++i)
        buf[n++] = digits[i];
    }
    buf[n++] = 'e';
    auto e = std::to_chars(buf + n, buf + sizeof buf, exp10);
    n = static_cast<std::size_t>(e.ptr - buf);
  }
  out.append(buf, n);
}

std::string format_f64(double d) {
  std::string out;
  append_f64(out, d);
  return out;
}

// The number is laid out here and handed to the writer raw, so the writer's own number formatting
// never applies.
void write_f64(json::Writer& w, double d) {
  std::string s;
  append_f64(s, d);
  w.raw(s);
}

void write_f64(json::Writer& w, const std::optional<double>& d) {
  if (d) {
    write_f64(w, *d);
  } else {
    w.null();
  }
}

}  // namespace zovodevado::catalog
