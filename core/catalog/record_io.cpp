#include "core/catalog/record_io.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace zovodevado::catalog {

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

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

json::Error unknown_name(const json::Reader& r, std::string_view text,
                         std::span<const std::string_view> names) {
  return r.error("unknown variant `" + std::string(text) + "`, expected " +
                 expected_names(names));
}

}  // namespace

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
  ZV_TRY(bool was_null, r.take_null());
  if (!was_null) return unexpected(r.invalid_type("unit variant"));
  ZV_TRY(bool more, r.next_key(key));
  if (more) {
    return unexpected(
        r.error("invalid value: map with more than one key, expected enum " +
                std::string(enum_name)));
  }
  index = *found;
  return {};
}

namespace {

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
  auto value = r.read_value();
  if (!value) return failure();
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

void append_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) out += '-';
  d = std::fabs(d);
  if (d == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e<sign><exp>".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // `point` is where the decimal point goes, counted in digits from the left.
  const int len = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  if (point > 0 && point <= 16) {
    if (len <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - len), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp10);
  }
}

std::string format_f64(double d) {
  std::string out;
  append_f64(out, d);
  return out;
}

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
