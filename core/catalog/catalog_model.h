#pragma once
// One model of the catalog (`CatalogModel`) with its run hint and its variants, and the model
// enumerations `ModelKind` (shared with the discovery cache and the recommendation replies),
// `ModelStatus` and `ModelArch`.
//
// Read only (object or list form, strict; seven required keys); the catalog is never written,
// but `RunHint`, `ModelKind` and `ModelArch` have writers for the recommendation replies.
// Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"
#include "core/catalog/variant.h"

namespace zovodevado::catalog {

enum class ModelKind : std::uint8_t { Chat, Image };
enum class ModelStatus : std::uint8_t { Shipping, Discovered, Unverified };
enum class ModelArch : std::uint8_t { Dense, Moe };

std::string_view name_of(ModelKind v);
std::string_view name_of(ModelStatus v);
std::string_view name_of(ModelArch v);
json::Status read(json::Reader& r, ModelKind& v);
json::Status read(json::Reader& r, ModelStatus& v);
json::Status read(json::Reader& r, ModelArch& v);
void write(json::Writer& w, const ModelKind& v);
void write(json::Writer& w, const ModelStatus& v);
void write(json::Writer& w, const ModelArch& v);

// How to run a model outside the application; every text optional.
struct RunHint {
  std::optional<std::string> link;
  std::optional<std::string> command;
  std::optional<std::string> license;
  friend bool operator==(const RunHint&, const RunHint&) = default;
};

struct CatalogModel {
  std::string id;
  std::string name;
  std::string family;
  double generation = 0.0;
  ModelKind kind = ModelKind::Chat;
  std::vector<std::string> roles;
  std::uint32_t rank = 0;
  double params_b = 0.0;
  ModelStatus status = ModelStatus::Shipping;
  std::vector<std::string> x86_needs;
  std::optional<double> cpu_max_file_gb;
  std::optional<std::string> license;
  std::optional<std::string> commercial_use;
  bool low_bit_ok = false;
  ModelArch arch = ModelArch::Dense;
  std::optional<double> active_params_b;
  bool approved = false;
  std::optional<std::string> ram_constrained_for;
  std::optional<RunHint> run_hint;
  std::vector<Variant> variants;
  friend bool operator==(const CatalogModel&, const CatalogModel&) = default;
};

json::Status read(json::Reader& r, RunHint& v);
json::Status read_optional_run_hint(json::Reader& r, std::optional<RunHint>& out);
json::Status read(json::Reader& r, CatalogModel& v);
json::Status read_catalog_model_list(json::Reader& r, std::vector<CatalogModel>& out);
json::Status read_catalog_variant_list(json::Reader& r, std::vector<Variant>& out);

// Written in replies as {"link", "command", "license"}, each a text or null.
void write(json::Writer& w, const RunHint& v);

}  // namespace zovodevado::catalog
