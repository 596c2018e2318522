/*
 * Reads the catalog's model-hub settings block and its publisher and family records from JSON.
 * Each reader calls json::read_record with a table of keys and a callback that fills the member
 * for the matched key's index. The HfConfig key table sits at namespace scope, so
 * hf_config_field_index searches the very list the reader uses. The publisher kind is named and
 * read through one shared names table.
 */
#include "core/catalog/hf_config.h"

#include <array>

#include "core/catalog/record_io.h"

namespace zovodevado::catalog {

namespace {

// Indexed by PublisherKind's value, so the order must stay Vendor, Quantizer. name_of and read
// both use this table, so changing a name here changes the spelling on both sides.
constexpr std::array<std::string_view, 2> kPublisherKindNames{"vendor", "quantizer"};

// Entry i of this table is case i of the switch in read(HfConfig), and hf_config_field_index
// reports these same positions. Inserting, removing or moving a key means moving its case too.
// Every key is marked json::Default, in line with each setting being optional.
constexpr json::Field kHfConfigFields[] = {{"api_base", json::Default},
                                           {"ttl_hours", json::Default},
                                           {"repos_per_search", json::Default},
                                           {"overhead_gb", json::Default},
                                           {"min_gb_per_billion_params", json::Default},
                                           {"exclude_name_tokens", json::Default},
                                           {"chat_families", json::Default},
                                           {"allowed_families", json::Default},
                                           {"max_requests", json::Default},
                                           {"max_file_gb", json::Default},
                                           {"wanted_quants", json::Default},
                                           {"publishers", json::Default},
                                           {"families", json::Default}};

}  // namespace

std::string_view name_of(PublisherKind v) {
  return kPublisherKindNames[static_cast<std::size_t>(v)];
}

json::Status read(json::Reader& r, PublisherKind& v) {
  return read_enum(r, "PublisherKind", kPublisherKindNames, v);
}

// Linear scan over the 13 keys with exact, case-sensitive comparison. For example, "max_requests"
// gives 8 and "Max_requests" gives none.
std::optional<std::size_t> hf_config_field_index(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kHfConfigFields); ++i) {
    if (kHfConfigFields[i].key == key) return i;
  }
  return std::nullopt;
}

json::Status read(json::Reader& r, HfPublisher& v) {
  // Only family is marked Default; org and kind are required keys.
  static constexpr json::Field fields[] = {
      {"org", json::Required}, {"kind", json::Required}, {"family", json::Default}};
  return json::read_record(r, "HfPublisher", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.org);
      case 1:
        return read(r, v.kind);
      // Index 2, family; the default label covers it because this table has only three keys.
      default:
        return json::read_into(r, v.family);
    }
  });
}

json::Status read(json::Reader& r, HfFamily& v) {
  // All four keys are required; vendor_orgs goes through read_string_list rather than read_into.
  static constexpr json::Field fields[] = {{"family", json::Required},
                                           {"display", json::Required},
                                           {"search", json::Required},
                                           {"vendor_orgs", json::Required}};
  return json::read_record(r, "HfFamily", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.family);
      case 1:
        return json::read_into(r, v.display);
      case 2:
        return json::read_into(r, v.search);
      default:
        return read_string_list(r, v.vendor_orgs);
    }
  });
}

json::Status read_publisher_list(json::Reader& r, std::vector<HfPublisher>& out) {
  return json::read_into(r, out);
}

json::Status read_family_list(json::Reader& r, std::vector<HfFamily>& out) {
  return json::read_into(r, out);
}

json::Status read(json::Reader& r, HfConfig& v) {
  // The callback's index is the position in kHfConfigFields, so the cases below follow that
  // table's order.
  return json::read_record(r, "HfConfig", kHfConfigFields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.api_base);
      case 1:
        return json::read_into(r, v.ttl_hours);
      case 2:
        return json::read_into(r, v.repos_per_search);
      case 3:
        return json::read_into(r, v.overhead_gb);
      case 4:
        return json::read_into(r, v.min_gb_per_billion_params);
      case 5:
        return read_string_list(r, v.exclude_name_tokens);
      case 6:
        return read_string_list(r, v.chat_families);
      case 7:
        return read_string_list(r, v.allowed_families);
      // max_requests is the one setting read through read_json_number rather than read_into or
      // read_string_list.
      case 8:
        return read_json_number(r, v.max_requests);
      case 9:
        return json::read_into(r, v.max_file_gb);
      case 10:
        return read_string_list(r, v.wanted_quants);
      case 11:
        return read_publisher_list(r, v.publishers);
      // Index 12, families. Any index past 11 lands here, which holds only while the table ends
      // with families.
      default:
        return read_family_list(r, v.families);
    }
  });
}

}  // namespace zovodevado::catalog
