/*
 * Reads the model catalog in one pass over its text. Each record type has a read overload that
 * gives read_record a table of key names, each marked Required or Default, and a callback that
 * reads the member at the position of the key found. Nested records and lists are read by calling
 * their own overloads, so Catalog's reader pulls in Policy, EngineDef, the hub settings and the
 * model readers. parse_catalog is the entry point, and nothing here writes a catalog.
 */
#include "core/catalog/catalog.h"

#include <array>

#include "core/catalog/record_io.h"

namespace zovodevado::catalog {

namespace {
// Indexed by the enumerator's value, so the order must follow EngineSupport's declaration: BuiltIn
// is 0 and gives "built_in", NotYet is 1 and gives "not_yet".
constexpr std::array<std::string_view, 2> kEngineSupportNames{"built_in", "not_yet"};
}  // namespace

std::string_view name_of(EngineSupport v) {
  return kEngineSupportNames[static_cast<std::size_t>(v)];
}

// Reads against the same table as name_of, so every name that name_of gives reads back to the same
// value.
json::Status read(json::Reader& r, EngineSupport& v) {
  return read_enum(r, "EngineSupport", kEngineSupportNames, v);
}

json::Status read(json::Reader& r, QualityFloor& v) {
  // Both keys must be present in every floor entry. min_bits is an unsigned count and goes through
  // read_json_number, while the double min_params_b is read directly.
  static constexpr json::Field fields[] = {{"min_params_b", json::Required},
                                           {"min_bits", json::Required}};
  // The index passed in is the key's position in `fields`. With two keys, any index but 0 is
  // min_bits.
  return json::read_record(r, "QualityFloor", fields, [&](std::size_t i) -> json::Status {
    if (i == 0) return json::read_into(r, v.min_params_b);
    return read_json_number(r, v.min_bits);
  });
}

json::Status read_quality_floor_list(json::Reader& r, std::vector<QualityFloor>& out) {
  return json::read_into(r, out);
}

json::Status read(json::Reader& r, Policy& v) {
  // Every key is Default, so an absent key leaves the member as it was. On a fresh Policy the
  // initializer stands: a policy without "reserve_ram_gb" keeps 3.0.
  static constexpr json::Field fields[] = {
      {"reserve_ram_gb", json::Default},       {"cpu_ram_fraction", json::Default},
      {"gpu_vram_fraction", json::Default},    {"unified_fraction", json::Default},
      {"min_gpu_vram_gb", json::Default},      {"min_total_ram_gb", json::Default},
      {"min_threads_cpu", json::Default},      {"disk_reserve_gb", json::Default},
      {"comfortable_fraction", json::Default}, {"balanced_fraction", json::Default},
      {"memory_margin_gb", json::Default},     {"quality_floor", json::Default},
      {"unified_big_gb", json::Default},       {"unified_fraction_big", json::Default},
      {"engine_priority", json::Default}};
  // Case numbers are the positions in `fields` above. The last key, engine_priority, is read by
  // the default branch. A key added to the table therefore needs its own case at the same
  // position, placed before the default branch.
  return json::read_record(r, "Policy", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.reserve_ram_gb);
      case 1:
        return json::read_into(r, v.cpu_ram_fraction);
      case 2:
        return json::read_into(r, v.gpu_vram_fraction);
      case 3:
        return json::read_into(r, v.unified_fraction);
      case 4:
        return json::read_into(r, v.min_gpu_vram_gb);
      case 5:
        return json::read_into(r, v.min_total_ram_gb);
      case 6:
        return read_json_number(r, v.min_threads_cpu);
      case 7:
        return json::read_into(r, v.disk_reserve_gb);
      case 8:
        return json::read_into(r, v.comfortable_fraction);
      case 9:
        return json::read_into(r, v.balanced_fraction);
      case 10:
        return json::read_into(r, v.memory_margin_gb);
      case 11:
        return read_quality_floor_list(r, v.quality_floor);
      case 12:
        return json::read_into(r, v.unified_big_gb);
      case 13:
        return json::read_into(r, v.unified_fraction_big);
      default:
        return read_string_list(r, v.engine_priority);
    }
  });
}

json::Status read(json::Reader& r, EngineDetect& v) {
  static constexpr json::Field fields[] = {{"binaries", json::Default},
                                           {"python_modules", json::Default}};
  return json::read_record(r, "EngineDetect", fields, [&](std::size_t i) -> json::Status {
    if (i == 0) return read_string_list(r, v.binaries);
    return read_string_list(r, v.python_modules);
  });
}

json::Status read(json::Reader& r, EngineDef& v) {
  static constexpr json::Field fields[] = {{"id", json::Required},
                                           {"name", json::Required},
                                           {"zovodevado", json::Required},
                                           {"detect", json::Default}};
  return json::read_record(r, "EngineDef", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.id);
      case 1:
        return json::read_into(r, v.name);
      case 2:
        return read(r, v.zovodevado);
      default:
        return read(r, v.detect);
    }
  });
}

json::Status read_engine_def_list(json::Reader& r, std::vector<EngineDef>& out) {
  return json::read_into(r, out);
}

json::Status read(json::Reader& r, Catalog& v) {
  // Only schema, updated and models are required. An absent policy, engine list or hub settings
  // keeps its default-constructed value. The schema number is read here but not checked.
  static constexpr json::Field fields[] = {{"schema", json::Required}, {"updated", json::Required},
                                           {"policy", json::Default},  {"engines", json::Default},
                                           {"hf", json::Default},      {"models", json::Required}};
  return json::read_record(r, "Catalog", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return read_json_number(r, v.schema);
      case 1:
        return json::read_into(r, v.updated);
      case 2:
        return read(r, v.policy);
      case 3:
        return read_engine_def_list(r, v.engines);
      case 4:
        return read(r, v.hf);
      default:
        return read_catalog_model_list(r, v.models);
    }
  });
}

// parse_record reads one Catalog value with nesting limited by kMaxDocumentDepth. The discovery
// and scan-record parsers use the same limit.
json::Read<Catalog> parse_catalog(std::string_view text) {
  return json::parse_record<Catalog>(text, kMaxDocumentDepth);
}

}  // namespace zovodevado::catalog
