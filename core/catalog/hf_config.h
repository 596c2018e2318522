#pragma once
// The catalog's model-hub settings block (`HfConfig`) with its trusted publishers and the model
// families discovery searches for.
//
// Read only, as part of the catalog. Every setting is optional and takes its default when
// absent; null is never accepted. A default-constructed HfConfig holds the defaults.
// Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/reader.h"

namespace zovodevado::catalog {

// The public model hub's base address; the only `api_base` a valid catalog may hold.
inline constexpr std::string_view kModelHubBase = "https://huggingface.co";

enum class PublisherKind : std::uint8_t { Vendor, Quantizer };
std::string_view name_of(PublisherKind v);
json::Status read(json::Reader& r, PublisherKind& v);

struct HfPublisher {
  std::string org;
  PublisherKind kind = PublisherKind::Vendor;
  std::optional<std::string> family;
  friend bool operator==(const HfPublisher&, const HfPublisher&) = default;
};

struct HfFamily {
  std::string family;
  std::string display;
  std::string search;
  std::vector<std::string> vendor_orgs;
  friend bool operator==(const HfFamily&, const HfFamily&) = default;
};

struct HfConfig {
  std::string api_base{kModelHubBase};
  std::uint64_t ttl_hours = 24;
  std::uint64_t repos_per_search = 6;
  double overhead_gb = 2.0;
  double min_gb_per_billion_params = 0.2;
  std::vector<std::string> exclude_name_tokens;
  std::vector<std::string> chat_families;
  std::vector<std::string> allowed_families;
  std::uint32_t max_requests = 60;
  double max_file_gb = 80.0;
  std::vector<std::string> wanted_quants;
  std::vector<HfPublisher> publishers;
  std::vector<HfFamily> families;
  friend bool operator==(const HfConfig&, const HfConfig&) = default;
};

// Declaration index of an HfConfig key (0 to 12), or none for a key it does not declare.
std::optional<std::size_t> hf_config_field_index(std::string_view key);

json::Status read(json::Reader& r, HfPublisher& v);
json::Status read(json::Reader& r, HfFamily& v);
json::Status read(json::Reader& r, HfConfig& v);
json::Status read_publisher_list(json::Reader& r, std::vector<HfPublisher>& out);
json::Status read_family_list(json::Reader& r, std::vector<HfFamily>& out);

}  // namespace zovodevado::catalog
