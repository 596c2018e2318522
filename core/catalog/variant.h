#pragma once
// One downloadable form of a model (`Variant`) with the conditions it sets on the computer
// (`Requires`), shared by the model catalog and the discovery cache.
//
// Reading is identical for both documents: strict records (object or list form); `os` and `arch`
// take one name or a list; an absent `requires` is the empty one, a null `requires` fails.
// Writing (discovery cache only, pretty form): every key in declaration order, `requires` always
// with all seven keys, `hf` and `trust` left out when absent. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"
#include "core/catalog/hardware_records.h"
#include "core/catalog/hf_ref.h"

namespace zovodevado::catalog {

enum class VariantFormat : std::uint8_t { Gguf, Nvfp4, Mlx, Fp8, Awq, Gptq, Safetensors };
enum class VerifiedStatus : std::uint8_t { Verified, Unverified };

std::string_view name_of(VariantFormat v);
std::string_view name_of(VerifiedStatus v);
std::optional<VariantFormat> variant_format_from_str(std::string_view s);
std::optional<VerifiedStatus> verified_status_from_str(std::string_view s);
json::Status read(json::Reader& r, VariantFormat& v);
json::Status read(json::Reader& r, VerifiedStatus& v);
void write(json::Writer& w, const VariantFormat& v);
void write(json::Writer& w, const VerifiedStatus& v);

struct Requires {
  std::vector<Os> os;      // empty: any operating system
  std::vector<Arch> arch;  // empty: any architecture
  std::optional<GpuVendor> gpu_vendor;
  std::optional<GpuArch> gpu_arch_min;
  std::optional<double> min_vram_gb;
  bool apple_silicon = false;
  bool headless = false;
  friend bool operator==(const Requires&, const Requires&) = default;
};

struct Variant {
  std::string id;
  VariantFormat format = VariantFormat::Gguf;
  std::string quant;
  std::string engine;
  double size_gb = 0.0;
  double min_memory_gb = 0.0;
  Requires requires_;  // JSON key "requires"
  VerifiedStatus status = VerifiedStatus::Unverified;
  std::string size_basis;
  std::optional<HfRef> hf;
  bool auto_ = true;  // JSON key "auto"
  std::optional<std::string> trust;
  friend bool operator==(const Variant&, const Variant&) = default;
};

json::Status read(json::Reader& r, Requires& v);
json::Status read(json::Reader& r, Variant& v);
// `min_vram_gb`: null gives none, any number a double.
json::Status read_optional_requirement(json::Reader& r, std::optional<double>& out);
json::Status read_variant_list(json::Reader& r, std::vector<Variant>& out);

void write(json::Writer& w, const Requires& v);
void write(json::Writer& w, const Variant& v);
// The array value of a `variants` key, at the writer's current position.
void write_variant_list(json::Writer& w, const std::vector<Variant>& variants);

}  // namespace zovodevado::catalog
