/*
 * Reads and writes the discovery cache. Every key in every reader's table is Required, and each
 * writer emits the same key names, so a written cache reads back into an equal Discovery.
 * parse_discovery reads the whole file, and discovery_to_pretty produces its bytes.
 */
#include "core/catalog/discovery.h"

#include "core/catalog/record_io.h"

namespace zovodevado::catalog {

// Shares read_variant_list with catalog models, so discovered variants take the same form as the
// catalog's.
json::Status read_discovered_variant_list(json::Reader& r, std::vector<Variant>& out) {
  return read_variant_list(r, out);
}

json::Status read(json::Reader& r, DiscoveredModel& v) {
  // Keys here are camelCase (paramsB, vendorRepo), unlike the catalog's snake_case. Every one of
  // the seven must be present.
  static constexpr json::Field fields[] = {
      {"family", json::Required},  {"kind", json::Required}, {"generation", json::Required},
      {"paramsB", json::Required}, {"name", json::Required}, {"vendorRepo", json::Required},
      {"variants", json::Required}};
  return json::read_record(r, "DiscoveredModel", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.family);
      case 1:
        return read(r, v.kind);
      case 2:
        return json::read_into(r, v.generation);
      case 3:
        return json::read_into(r, v.params_b);
      case 4:
        return json::read_into(r, v.name);
      case 5:
        return json::read_into(r, v.vendor_repo);
      default:
        return read_discovered_variant_list(r, v.variants);
    }
  });
}

json::Status read(json::Reader& r, Skipped& v) {
  static constexpr json::Field fields[] = {{"repo", json::Required}, {"why", json::Required}};
  return json::read_record(r, "Skipped", fields, [&](std::size_t i) -> json::Status {
    if (i == 0) return json::read_into(r, v.repo);
    return json::read_into(r, v.why);
  });
}

json::Status read_discovered_model_list(json::Reader& r, std::vector<DiscoveredModel>& out) {
  return json::read_into(r, out);
}

json::Status read_skipped_list(json::Reader& r, std::vector<Skipped>& out) {
  return json::read_into(r, out);
}

json::Status read(json::Reader& r, Discovery& v) {
  static constexpr json::Field fields[] = {
      {"fetchedAt", json::Required}, {"models", json::Required}, {"skipped", json::Required}};
  return json::read_record(r, "Discovery", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.fetched_at);
      case 1:
        return read_discovered_model_list(r, v.models);
      default:
        return read_skipped_list(r, v.skipped);
    }
  });
}

json::Read<Discovery> parse_discovery(std::string_view text) {
  return json::parse_record<Discovery>(text, kMaxDocumentDepth);
}

void write(json::Writer& w, const DiscoveredModel& v) {
  // generation and paramsB are written by write_f64 after a bare key, while the other members go
  // through member. Each key must stay directly before its value.
  w.begin_object().member("family", v.family).member("kind", v.kind).key("generation");
  write_f64(w, v.generation);
  w.key("paramsB");
  write_f64(w, v.params_b);
  w.member("name", v.name).member("vendorRepo", v.vendor_repo).key("variants");
  write_variant_list(w, v.variants);
  w.end_object();
}

void write(json::Writer& w, const Skipped& v) {
  w.begin_object().member("repo", v.repo).member("why", v.why).end_object();
}

void write(json::Writer& w, const Discovery& v) {
  // Writes the three keys in the order of the reader's table, with the model and skipped lists
  // under their reader's names.
  w.begin_object()
      .member("fetchedAt", v.fetched_at)
      .member("models", v.models)
      .member("skipped", v.skipped)
      .end_object();
}

std::string discovery_to_pretty(const Discovery& discovery) {
  return json::to_pretty(discovery);
}

}  // namespace zovodevado::catalog
