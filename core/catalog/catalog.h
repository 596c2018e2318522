#pragma once
// The model catalog document: format number, date of issue, recommendation policy, engines,
// model-hub settings and models.
//
// parse_catalog reads catalog text in one forward pass, each nested record straight from the
// text by its own reader, with no intermediate document tree; skipped keys are checked for
// well-formedness and passed over. The content checks (schema number, validation, pruning) are
// the loader's. The catalog is never written. Pure; any thread; several reads may run at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/reader.h"
#include "core/catalog/catalog_model.h"
#include "core/catalog/hf_config.h"

namespace zovodevado::catalog {

struct QualityFloor {
  double min_params_b = 0.0;
  std::uint32_t min_bits = 0;
  friend bool operator==(const QualityFloor&, const QualityFloor&) = default;
};

// The recommendation policy; a default-constructed Policy holds every default.
struct Policy {
  double reserve_ram_gb = 3.0;
  double cpu_ram_fraction = 0.5;
  double gpu_vram_fraction = 0.95;
  double unified_fraction = 0.7;
  double min_gpu_vram_gb = 4.0;
  double min_total_ram_gb = 6.0;
  std::uint32_t min_threads_cpu = 4;
  double disk_reserve_gb = 2.0;
  double comfortable_fraction = 0.85;
  double balanced_fraction = 0.65;
  double memory_margin_gb = 1.0;
  std::vector<QualityFloor> quality_floor{{0.0, 4}, {3.0, 3}, {7.0, 2}};
  double unified_big_gb = 96.0;
  double unified_fraction_big = 0.9;
  std::vector<std::string> engine_priority{"vazovoviru", "vllm", "llama.cpp"};
  friend bool operator==(const Policy&, const Policy&) = default;
};

enum class EngineSupport : std::uint8_t { BuiltIn, NotYet };
std::string_view name_of(EngineSupport v);
json::Status read(json::Reader& r, EngineSupport& v);

struct EngineDetect {
  std::vector<std::string> binaries;
  std::vector<std::string> python_modules;
  friend bool operator==(const EngineDetect&, const EngineDetect&) = default;
};

struct EngineDef {
  std::string id;
  std::string name;
  EngineSupport zovodevado = EngineSupport::NotYet;
  EngineDetect detect;
  friend bool operator==(const EngineDef&, const EngineDef&) = default;
};

struct Catalog {
  std::uint32_t schema = 0;
  std::string updated;
  Policy policy;
  std::vector<EngineDef> engines;
  HfConfig hf;
  std::vector<CatalogModel> models;
  friend bool operator==(const Catalog&, const Catalog&) = default;
};

json::Status read(json::Reader& r, QualityFloor& v);
json::Status read(json::Reader& r, Policy& v);
json::Status read(json::Reader& r, EngineDetect& v);
json::Status read(json::Reader& r, EngineDef& v);
json::Status read(json::Reader& r, Catalog& v);
json::Status read_quality_floor_list(json::Reader& r, std::vector<QualityFloor>& out);
json::Status read_engine_def_list(json::Reader& r, std::vector<EngineDef>& out);

// Catalog text (one JSON value with only white space around it) into a Catalog, or the
// reading error. Nothing of a failed document is returned.
json::Read<Catalog> parse_catalog(std::string_view text);

}  // namespace zovodevado::catalog
