/*
 * Reads and writes the hardware scan record: the system's OS, architecture, CPU, memory, GPUs,
 * disk and installed engines, wrapped in a ScanRecord with its acknowledgement and scan time. Each
 * enumeration has one name table that serves name_of, the from_str lookups, the JSON readers and
 * the writers; only Arch also accepts aliases. Each record's reader lists its keys as Required or
 * Default and reads a member by key position. Its writer emits every member under the same
 * camelCase key, so a written record reads back. parse_scan_record and scan_record_to_pretty are
 * the two ends of the file's text.
 */
#include "core/catalog/hardware_records.h"

#include <array>

#include "core/catalog/record_io.h"

namespace zovodevado::catalog {

namespace {

// Like every table here, indexed by enumerator value, so it follows its enumeration's declaration
// order.
constexpr std::array<std::string_view, 4> kOsNames{"linux", "windows", "macos", "other"};
constexpr std::array<std::string_view, 3> kArchNames{"x86_64", "aarch64", "other"};
// Each alias maps extra text to an index in kArchNames: "amd64" and "x64" to 0 (x86_64), "arm64"
// to 1 (aarch64). Aliases are accepted only on input, and writing always uses the name table, so a
// snapshot read with "amd64" is written back as "x86_64".
constexpr std::array<EnumAlias, 3> kArchAliases{{{"amd64", 0}, {"x64", 0}, {"arm64", 1}}};
constexpr std::array<std::string_view, 5> kGpuVendorNames{"nvidia", "amd", "intel", "apple",
                                                          "other"};
constexpr std::array<std::string_view, 3> kMemoryKindNames{"dedicated", "shared", "unified"};
// Runs from "older" up to "blackwell". Each name's index is its GpuArch enumerator value.
constexpr std::array<std::string_view, 8> kGpuArchNames{"older",  "pascal", "volta",  "turing",
                                                        "ampere", "ada",    "hopper", "blackwell"};

// Shared lookup behind the *_from_str functions. match_enum_name gives the index of the matching
// name or alias, and that index is cast straight to E, which is why every table must follow its
// enumeration's order. No match gives nullopt, and the alias list is empty unless one is passed.
template <class E, std::size_t N>
std::optional<E> from_str(std::string_view s, const std::array<std::string_view, N>& names,
                          std::span<const EnumAlias> aliases = {}) {
  auto i = match_enum_name(s, names, aliases);
  if (!i) return std::nullopt;
  return static_cast<E>(*i);
}

}  // namespace

std::string_view name_of(Os v) {
  return kOsNames[static_cast<std::size_t>(v)];
}
std::string_view name_of(Arch v) {
  return kArchNames[static_cast<std::size_t>(v)];
}
std::string_view name_of(GpuVendor v) {
  return kGpuVendorNames[static_cast<std::size_t>(v)];
}
std::string_view name_of(MemoryKind v) {
  return kMemoryKindNames[static_cast<std::size_t>(v)];
}
std::string_view name_of(GpuArch v) {
  return kGpuArchNames[static_cast<std::size_t>(v)];
}

std::optional<Os> os_from_str(std::string_view s) {
  return from_str<Os>(s, kOsNames);
}
// The only lookup given aliases: arch_from_str("x64") yields the same value as
// arch_from_str("x86_64").
std::optional<Arch> arch_from_str(std::string_view s) {
  return from_str<Arch>(s, kArchNames, kArchAliases);
}
std::optional<GpuVendor> gpu_vendor_from_str(std::string_view s) {
  return from_str<GpuVendor>(s, kGpuVendorNames);
}
std::optional<MemoryKind> memory_kind_from_str(std::string_view s) {
  return from_str<MemoryKind>(s, kMemoryKindNames);
}
std::optional<GpuArch> gpu_arch_from_str(std::string_view s) {
  return from_str<GpuArch>(s, kGpuArchNames);
}

json::Status read(json::Reader& r, Os& v) {
  return read_enum(r, "Os", kOsNames, v);
}
json::Status read(json::Reader& r, Arch& v) {
  // Reads with the same aliases as arch_from_str, so plain text and JSON accept the same
  // spellings.
  return read_enum(r, "Arch", kArchNames, v, kArchAliases);
}
json::Status read(json::Reader& r, GpuVendor& v) {
  return read_enum(r, "GpuVendor", kGpuVendorNames, v);
}
json::Status read(json::Reader& r, MemoryKind& v) {
  return read_enum(r, "MemoryKind", kMemoryKindNames, v);
}
json::Status read(json::Reader& r, GpuArch& v) {
  return read_enum(r, "GpuArch", kGpuArchNames, v);
}

// Writes name_of's text. For Arch this is never an alias.
void write(json::Writer& w, const Os& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const Arch& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const GpuVendor& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const MemoryKind& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const GpuArch& v) {
  w.string(name_of(v));
}

// A list of OS values uses the same name table as a single value.
json::Status read_os_list(json::Reader& r, std::vector<Os>& out) {
  return read_one_or_many(r, "Os", kOsNames, out);
}
// A list of architectures takes the aliases too, so ["amd64","arm64"] reads as x86_64 and aarch64.
json::Status read_arch_list(json::Reader& r, std::vector<Arch>& out) {
  return read_one_or_many(r, "Arch", kArchNames, out, kArchAliases);
}

// --- reading ---

json::Status read(json::Reader& r, IsaFlags& v) {
  // Every flag is Default, so an absent flag keeps the member's existing value.
  static constexpr json::Field fields[] = {{"avx", json::Default},
                                           {"avx2", json::Default},
                                           {"avx512", json::Default},
                                           {"fma", json::Default},
                                           {"neon", json::Default}};
  return json::read_record(r, "IsaFlags", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.avx);
      case 1:
        return json::read_into(r, v.avx2);
      case 2:
        return json::read_into(r, v.avx512);
      case 3:
        return json::read_into(r, v.fma);
      default:
        return json::read_into(r, v.neon);
    }
  });
}

json::Status read(json::Reader& r, CpuInfo& v) {
  // usableThreads is the only optional CPU key. model, both core counts and isa must all be
  // present.
  static constexpr json::Field fields[] = {{"model", json::Required},
                                           {"physicalCores", json::Required},
                                           {"logicalCores", json::Required},
                                           {"usableThreads", json::Default},
                                           {"isa", json::Required}};
  // Case numbers follow the positions in `fields`. isa, the last key, is the default branch.
  return json::read_record(r, "CpuInfo", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.model);
      case 1:
        return json::read_into(r, v.physical_cores);
      case 2:
        return json::read_into(r, v.logical_cores);
      case 3:
        return json::read_into(r, v.usable_threads);
      default:
        return read(r, v.isa);
    }
  });
}

json::Status read(json::Reader& r, MemoryInfo& v) {
  // Both memory figures are required.
  static constexpr json::Field fields[] = {{"totalMb", json::Required},
                                           {"availableMb", json::Required}};
  return json::read_record(r, "MemoryInfo", fields, [&](std::size_t i) -> json::Status {
    if (i == 0) return json::read_into(r, v.total_mb);
    return json::read_into(r, v.available_mb);
  });
}

json::Status read(json::Reader& r, GpuInfo& v) {
  // vramMb and computeCap may be absent, so a GPU record needs only vendor, name and memory kind.
  static constexpr json::Field fields[] = {{"vendor", json::Required},
                                           {"name", json::Required},
                                           {"memory", json::Required},
                                           {"vramMb", json::Default},
                                           {"computeCap", json::Default}};
  return json::read_record(r, "GpuInfo", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return read(r, v.vendor);
      case 1:
        return json::read_into(r, v.name);
      case 2:
        return read(r, v.memory);
      case 3:
        return json::read_into(r, v.vram_mb);
      default:
        return json::read_into(r, v.compute_cap);
    }
  });
}

json::Status read(json::Reader& r, DiskInfo& v) {
  static constexpr json::Field fields[] = {{"freeMb", json::Default}};
  // With one key the only index is 0, so the callback ignores it and always reads freeMb.
  return json::read_record(r, "DiskInfo", fields,
                           [&](std::size_t) { return json::read_into(r, v.free_mb); });
}

json::Status read(json::Reader& r, InstalledEngine& v) {
  static constexpr json::Field fields[] = {{"id", json::Required}, {"via", json::Required}};
  return json::read_record(r, "InstalledEngine", fields, [&](std::size_t i) -> json::Status {
    if (i == 0) return json::read_into(r, v.id);
    return json::read_into(r, v.via);
  });
}

json::Status read(json::Reader& r, HardwareSnapshot& v) {
  // The first six keys are required. cudaVersion, engines and headless keep their defaults when
  // absent.
  static constexpr json::Field fields[] = {
      {"os", json::Required},         {"arch", json::Required},   {"cpu", json::Required},
      {"memory", json::Required},     {"gpus", json::Required},   {"disk", json::Required},
      {"cudaVersion", json::Default}, {"engines", json::Default}, {"headless", json::Default}};
  return json::read_record(r, "HardwareSnapshot", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return read(r, v.os);
      case 1:
        return read(r, v.arch);
      case 2:
        return read(r, v.cpu);
      case 3:
        return read(r, v.memory);
      case 4:
        return json::read_into(r, v.gpus);
      case 5:
        return read(r, v.disk);
      case 6:
        return json::read_into(r, v.cuda_version);
      case 7:
        return json::read_into(r, v.engines);
      default:
        return json::read_into(r, v.headless);
    }
  });
}

json::Status read(json::Reader& r, ScanRecord& v) {
  // All three keys are Default, so "{}" reads as a scan record with every member as constructed.
  static constexpr json::Field fields[] = {
      {"acknowledged", json::Default}, {"scannedAt", json::Default}, {"snapshot", json::Default}};
  return json::read_record(r, "ScanRecord", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.acknowledged);
      case 1:
        return json::read_into(r, v.scanned_at);
      default:
        return json::read_into(r, v.snapshot);
    }
  });
}

// Reads one ScanRecord, with nesting bounded by kMaxDocumentDepth, the same limit as the catalog
// and discovery files.
json::Read<ScanRecord> parse_scan_record(std::string_view text) {
  return json::parse_record<ScanRecord>(text, kMaxDocumentDepth);
}

// --- writing ---

void write(json::Writer& w, const IsaFlags& v) {
  // Writes every flag, default or not, under the key names the reader expects.
  w.begin_object()
      .member("avx", v.avx)
      .member("avx2", v.avx2)
      .member("avx512", v.avx512)
      .member("fma", v.fma)
      .member("neon", v.neon)
      .end_object();
}

void write(json::Writer& w, const CpuInfo& v) {
  // usableThreads is written even though the reader allows it to be absent, so every written CPU
  // record carries all five keys.
  w.begin_object()
      .member("model", v.model)
      .member("physicalCores", v.physical_cores)
      .member("logicalCores", v.logical_cores)
      .member("usableThreads", v.usable_threads)
      .member("isa", v.isa)
      .end_object();
}

void write(json::Writer& w, const MemoryInfo& v) {
  w.begin_object().member("totalMb", v.total_mb).member("availableMb", v.available_mb).end_object();
}

void write(json::Writer& w, const GpuInfo& v) {
  w.begin_object()
      .member("vendor", v.vendor)
      .member("name", v.name)
      .member("memory", v.memory)
      .member("vramMb", v.vram_mb)
      .member("computeCap", v.compute_cap)
      .end_object();
}

void write(json::Writer& w, const DiskInfo& v) {
  w.begin_object().member("freeMb", v.free_mb).end_object();
}

void write(json::Writer& w, const InstalledEngine& v) {
  w.begin_object().member("id", v.id).member("via", v.via).end_object();
}

// Writes all nine keys, including the three the reader treats as optional, in the order of the
// reader's table.
void write(json::Writer& w, const HardwareSnapshot& v) {
  w.begin_object()
      .member("os", v.os)
      .member("arch", v.arch)
      .member("cpu", v.cpu)
      .member("memory", v.memory)
      .member("gpus", v.gpus)
      .member("disk", v.disk)
      .member("cudaVersion", v.cuda_version)
      .member("engines", v.engines)
      .member("headless", v.headless)
      .end_object();
}

void write(json::Writer& w, const ScanRecord& v) {
  // Writes all three keys even though reading needs none of them, so a saved record always carries
  // its snapshot key.
  w.begin_object()
      .member("acknowledged", v.acknowledged)
      .member("scannedAt", v.scanned_at)
      .member("snapshot", v.snapshot)
      .end_object();
}

// The text of the scan-record file. parse_scan_record reads it back into an equal record.
std::string scan_record_to_pretty(const ScanRecord& record) {
  return json::to_pretty(record);
}

}  // namespace zovodevado::catalog
