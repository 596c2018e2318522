#pragma once
// Reading and writing helpers shared by the catalog, hardware-scan and discovery records.
//
// These records follow the house JSON rules (core/base/json) with three additions of their own:
//  - an enumeration value is a JSON string holding one of its names, or an object whose only key
//    is such a name and whose value is null ({"linux": null}); some enumerations accept aliases;
//  - `os` and `arch` of a variant's requirements take one name or a list of names;
//  - doubles are written in the shortest round-trip digits with the exponent written without a
//    "+" ("16.0", "0.5", "1e16", "1e-7"); a value that is not finite is null.
//
// Pure functions; safe on any thread. Reading errors are json::Error texts that name the record
// or enumeration concerned; the owners of these documents drop them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"

namespace zovodevado::catalog {

// Catalogs, scan records and discovery caches allow lists and objects 128 deep (one more than
// the app's own data files).
inline constexpr std::size_t kMaxDocumentDepth = 128;

// A reading alias of an enumeration name: `from` reads as the value with index `to`.
struct EnumAlias {
  std::string_view from;
  std::size_t to;
};

// Index of `text` among `names` (exact, case-sensitive), else among the aliases.
std::optional<std::size_t> match_enum_name(std::string_view text,
                                           std::span<const std::string_view> names,
                                           std::span<const EnumAlias> aliases = {});

// Reads one enumeration value in the string or the one-key object form.
json::Status read_enum_index(json::Reader& r, std::string_view enum_name,
                             std::span<const std::string_view> names,
                             std::span<const EnumAlias> aliases, std::size_t& index);

template <class E>
json::Status read_enum(json::Reader& r, std::string_view enum_name,
                       std::span<const std::string_view> names, E& out,
                       std::span<const EnumAlias> aliases = {}) {
  std::size_t index = 0;
  ZV_CHECK(read_enum_index(r, enum_name, names, aliases, index));
  out = static_cast<E>(index);
  return {};
}

// Reads a value that is one enumeration name or a JSON array of names into a list. Any failure
// (a name outside the list, null, a number, malformed text inside the value) is the same error.
json::Status read_one_or_many_index(json::Reader& r, std::string_view enum_name,
                                    std::span<const std::string_view> names,
                                    std::span<const EnumAlias> aliases,
                                    std::vector<std::size_t>& out);

template <class E>
json::Status read_one_or_many(json::Reader& r, std::string_view enum_name,
                              std::span<const std::string_view> names, std::vector<E>& out,
                              std::span<const EnumAlias> aliases = {}) {
  std::vector<std::size_t> indexes;
  ZV_CHECK(read_one_or_many_index(r, enum_name, names, aliases, indexes));
  out.clear();
  out.reserve(indexes.size());
  for (std::size_t i : indexes)
    out.push_back(static_cast<E>(i));
  return {};
}

// The shared readers of the catalog's records: a JSON array of strings, and an unsigned 32-bit
// integer (a JSON integer without fraction or exponent, 0 to 4294967295).
json::Status read_string_list(json::Reader& r, std::vector<std::string>& out);
json::Status read_json_number(json::Reader& r, std::uint32_t& out);

// The double layout of these records (see the header comment).
std::string format_f64(double d);
void append_f64(std::string& out, double d);
void write_f64(json::Writer& w, double d);
void write_f64(json::Writer& w, const std::optional<double>& d);  // null when absent

}  // namespace zovodevado::catalog
