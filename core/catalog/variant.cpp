/*
 * Reads and writes `Variant` and its `Requires`. The two enumerations map to names through index
 * tables kept in declaration order. Records are read through `json::read_record` with a field
 * table whose positions select the switch case. Writing emits each key in order, and doubles go
 * through `write_f64` so they share the catalog's number layout.
 */
#include "core/catalog/variant.h"

#include <array>

#include "core/catalog/record_io.h"

namespace zovodevado::catalog {

namespace {
// The order must match the enumerators of `VariantFormat`, since `name_of` and the readers convert
// by index: `Mlx` is index 2, "mlx".
constexpr std::array<std::string_view, 7> kFormatNames{"gguf", "nvfp4", "mlx",        "fp8",
                                                       "awq",  "gptq",  "safetensors"};
constexpr std::array<std::string_view, 2> kStatusNames{"verified", "unverified"};
}  // namespace

std::string_view name_of(VariantFormat v) {
  return kFormatNames[static_cast<std::size_t>(v)];
}
std::string_view name_of(VerifiedStatus v) {
  return kStatusNames[static_cast<std::size_t>(v)];
}

// Exact, case-sensitive match with no aliases, so "GGUF" gives nullopt.
std::optional<VariantFormat> variant_format_from_str(std::string_view s) {
  auto i = match_enum_name(s, kFormatNames);
  if (!i) return std::nullopt;
  return static_cast<VariantFormat>(*i);
}
std::optional<VerifiedStatus> verified_status_from_str(std::string_view s) {
  auto i = match_enum_name(s, kStatusNames);
  if (!i) return std::nullopt;
  return static_cast<VerifiedStatus>(*i);
}

json::Status read(json::Reader& r, VariantFormat& v) {
  return read_enum(r, "VariantFormat", kFormatNames, v);
}
json::Status read(json::Reader& r, VerifiedStatus& v) {
  return read_enum(r, "VerifiedStatus", kStatusNames, v);
}
void write(json::Writer& w, const VariantFormat& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const VerifiedStatus& v) {
  w.string(name_of(v));
}

json::Status read_optional_requirement(json::Reader& r, std::optional<double>& out) {
  return json::read_into(r, out);
}

// Every key is optional, so an absent one leaves the field's default: empty os and arch lists, no
// vendor, arch or VRAM limit, and both flags false. Case numbers are positions in `fields`;
// reordering one without the other changes which member a key fills.
json::Status read(json::Reader& r, Requires& v) {
  static constexpr json::Field fields[] = {
      {"os", json::Default},          {"arch", json::Default},
      {"gpu_vendor", json::Default},  {"gpu_arch_min", json::Default},
      {"min_vram_gb", json::Default}, {"apple_silicon", json::Default},
      {"headless", json::Default}};
  return json::read_record(r, "Requires", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        // Accepts one name or a list, so "linux" and ["linux"] read the same.
        return read_os_list(r, v.os);
      case 1:
        return read_arch_list(r, v.arch);
      case 2:
        return json::read_into(r, v.gpu_vendor);
      case 3:
        return json::read_into(r, v.gpu_arch_min);
      case 4:
        return read_optional_requirement(r, v.min_vram_gb);
      case 5:
        return json::read_into(r, v.apple_silicon);
      // Index 6, `headless`, is the last entry of `fields`.
      default:
        return json::read_into(r, v.headless);
    }
  });
}

// Seven keys are required (id, format, quant, engine, size_gb, min_memory_gb, status). The others
// default, `auto` to true and `requires` to the empty one.
json::Status read(json::Reader& r, Variant& v) {
  static constexpr json::Field fields[] = {
      {"id", json::Required},      {"format", json::Required},  {"quant", json::Required},
      {"engine", json::Required},  {"size_gb", json::Required}, {"min_memory_gb", json::Required},
      {"requires", json::Default}, {"status", json::Required},  {"size_basis", json::Default},
      {"hf", json::Default},       {"auto", json::Default},     {"trust", json::Default}};
  return json::read_record(r, "Variant", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.id);
      case 1:
        return read(r, v.format);
      case 2:
        return json::read_into(r, v.quant);
      case 3:
        return json::read_into(r, v.engine);
      case 4:
        return json::read_into(r, v.size_gb);
      case 5:
        return json::read_into(r, v.min_memory_gb);
      case 6:
        return read(r, v.requires_);
      case 7:
        return read(r, v.status);
      case 8:
        return json::read_into(r, v.size_basis);
      case 9:
        return json::read_into(r, v.hf);
      case 10:
        return json::read_into(r, v.auto_);
      default:
        return json::read_into(r, v.trust);
    }
  });
}

json::Status read_variant_list(json::Reader& r, std::vector<Variant>& out) {
  return json::read_into(r, out);
}

void write(json::Writer& w, const Requires& v) {
  w.begin_object()
      .member("os", v.os)
      .member("arch", v.arch)
      .member("gpu_vendor", v.gpu_vendor)
      .member("gpu_arch_min", v.gpu_arch_min)
      .key("min_vram_gb");
  // Written separately so that an absent limit appears as null and a present one in the shared
  // double layout.
  write_f64(w, v.min_vram_gb);
  w.member("apple_silicon", v.apple_silicon).member("headless", v.headless).end_object();
}

void write(json::Writer& w, const Variant& v) {
  w.begin_object()
      .member("id", v.id)
      .member("format", v.format)
      .member("quant", v.quant)
      .member("engine", v.engine)
      .key("size_gb");
  write_f64(w, v.size_gb);
  w.key("min_memory_gb");
  write_f64(w, v.min_memory_gb);
  // `hf` and `trust` are left out when absent, while `size_basis` is written even when empty.
  w.member("requires", v.requires_)
      .member("status", v.status)
      .member("size_basis", v.size_basis)
      .member_if("hf", v.hf)
      .member("auto", v.auto_)
      .member_if("trust", v.trust)
      .end_object();
}

// Writes only the array, with no key, so the caller must already be at a value position, such as
// after the `variants` key.
void write_variant_list(json::Writer& w, const std::vector<Variant>& variants) {
  w.begin_array();
  for (const Variant& v : variants)
    write(w, v);
  w.end_array();
}

}  // namespace zovodevado::catalog
