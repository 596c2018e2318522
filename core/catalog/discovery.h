#pragma once
// The model-hub discovery cache "hf-discovery.json": when the run took place, the models it
// found (each with variants built from hub repositories) and the repositories it left out.
//
// Read strictly (every key required, object or list form, only white space after the
// document); `fetched_at` is kept as text and checked by the loader. Written whole in the pretty
// form, keys in declaration order. Plain values; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"
#include "core/catalog/catalog_model.h"
#include "core/catalog/variant.h"

namespace zovodevado::catalog {

struct DiscoveredModel {
  std::string family;
  ModelKind kind = ModelKind::Chat;
  double generation = 0.0;
  double params_b = 0.0;
  std::string name;
  std::string vendor_repo;
  std::vector<Variant> variants;
  friend bool operator==(const DiscoveredModel&, const DiscoveredModel&) = default;
};

// One repository left out, with the reason ("gated", "no license", "budget", ...).
struct Skipped {
  std::string repo;
  std::string why;
  friend bool operator==(const Skipped&, const Skipped&) = default;
};

struct Discovery {
  std::string fetched_at;  // RFC 3339 UTC text, offset "+00:00"
  std::vector<DiscoveredModel> models;
  std::vector<Skipped> skipped;
  friend bool operator==(const Discovery&, const Discovery&) = default;
};

json::Status read(json::Reader& r, DiscoveredModel& v);
json::Status read(json::Reader& r, Skipped& v);
json::Status read(json::Reader& r, Discovery& v);
json::Status read_discovered_model_list(json::Reader& r, std::vector<DiscoveredModel>& out);
json::Status read_skipped_list(json::Reader& r, std::vector<Skipped>& out);
json::Status read_discovered_variant_list(json::Reader& r, std::vector<Variant>& out);

void write(json::Writer& w, const DiscoveredModel& v);
void write(json::Writer& w, const Skipped& v);
void write(json::Writer& w, const Discovery& v);

// The whole content of "hf-discovery.json"; nothing of a failed document is returned.
json::Read<Discovery> parse_discovery(std::string_view text);
// The file's bytes: the pretty form, no line feed after the closing brace.
std::string discovery_to_pretty(const Discovery& discovery);

}  // namespace zovodevado::catalog
