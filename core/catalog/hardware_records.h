#pragma once
// The hardware snapshot (what the hardware scan found) and the scan cache record kept in
// "hardware-scan.json", with their parts and the five hardware enumerations.
//
// Reading: `read(json::Reader&, T&)` for each record (object or list form, strict), and
// parse_scan_record for the whole file content. Writing: `write(json::Writer&, const T&)` in
// either style; every key is always written, an absent value as null; Arch aliases are written
// back under the canonical name. Plain values, no locks; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"

namespace zovodevado::catalog {

enum class Os : std::uint8_t { Linux, Windows, Macos, Other };
enum class Arch : std::uint8_t { X86_64, Aarch64, Other };
enum class GpuVendor : std::uint8_t { Nvidia, Amd, Intel, Apple, Other };
enum class MemoryKind : std::uint8_t { Dedicated, Shared, Unified };
// NVIDIA GPU generations in age order; a later value meets an earlier minimum.
enum class GpuArch : std::uint8_t { Older, Pascal, Volta, Turing, Ampere, Ada, Hopper, Blackwell };

std::string_view name_of(Os v);
std::string_view name_of(Arch v);
std::string_view name_of(GpuVendor v);
std::string_view name_of(MemoryKind v);
std::string_view name_of(GpuArch v);

// Name matchers (exact, case-sensitive). Arch also takes "amd64" and "x64" for x86_64 and
// "arm64" for aarch64.
std::optional<Os> os_from_str(std::string_view s);
std::optional<Arch> arch_from_str(std::string_view s);
std::optional<GpuVendor> gpu_vendor_from_str(std::string_view s);
std::optional<MemoryKind> memory_kind_from_str(std::string_view s);
std::optional<GpuArch> gpu_arch_from_str(std::string_view s);

// Whether generation `have` stands at `min` or later.
constexpr bool gpu_arch_meets(GpuArch have, GpuArch min) {
  return have >= min;
}

json::Status read(json::Reader& r, Os& v);
json::Status read(json::Reader& r, Arch& v);
json::Status read(json::Reader& r, GpuVendor& v);
json::Status read(json::Reader& r, MemoryKind& v);
json::Status read(json::Reader& r, GpuArch& v);
void write(json::Writer& w, const Os& v);
void write(json::Writer& w, const Arch& v);
void write(json::Writer& w, const GpuVendor& v);
void write(json::Writer& w, const MemoryKind& v);
void write(json::Writer& w, const GpuArch& v);

// One-or-many lists of the variant requirements: one name or an array of names.
json::Status read_os_list(json::Reader& r, std::vector<Os>& out);
json::Status read_arch_list(json::Reader& r, std::vector<Arch>& out);

struct IsaFlags {
  bool avx = false;
  bool avx2 = false;
  bool avx512 = false;
  bool fma = false;
  bool neon = false;
  friend bool operator==(const IsaFlags&, const IsaFlags&) = default;
};

struct CpuInfo {
  std::string model;
  std::uint32_t physical_cores = 0;
  std::uint32_t logical_cores = 0;
  std::uint32_t usable_threads = 0;
  IsaFlags isa;
  friend bool operator==(const CpuInfo&, const CpuInfo&) = default;
};

struct MemoryInfo {
  std::uint64_t total_mb = 0;
  std::uint64_t available_mb = 0;
  friend bool operator==(const MemoryInfo&, const MemoryInfo&) = default;
};

struct GpuInfo {
  GpuVendor vendor = GpuVendor::Other;
  std::string name;
  MemoryKind memory = MemoryKind::Dedicated;
  std::optional<std::uint64_t> vram_mb;
  std::optional<std::string> compute_cap;  // "8.9"
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct DiskInfo {
  std::optional<std::uint64_t> free_mb;
  friend bool operator==(const DiskInfo&, const DiskInfo&) = default;
};

struct InstalledEngine {
  std::string id;
  std::string via;  // "path" or "python"
  friend bool operator==(const InstalledEngine&, const InstalledEngine&) = default;
};

struct HardwareSnapshot {
  Os os = Os::Linux;
  Arch arch = Arch::X86_64;
  CpuInfo cpu;
  MemoryInfo memory;
  std::vector<GpuInfo> gpus;
  DiskInfo disk;
  std::optional<std::string> cuda_version;
  std::vector<InstalledEngine> engines;
  std::optional<bool> headless;
  friend bool operator==(const HardwareSnapshot&, const HardwareSnapshot&) = default;
};

// The scan cache kept in "hardware-scan.json". `scanned_at` is RFC 3339 UTC text with the
// offset "+00:00", as the scan command writes it.
struct ScanRecord {
  bool acknowledged = false;
  std::optional<std::string> scanned_at;
  std::optional<HardwareSnapshot> snapshot;
  friend bool operator==(const ScanRecord&, const ScanRecord&) = default;
};

json::Status read(json::Reader& r, IsaFlags& v);
json::Status read(json::Reader& r, CpuInfo& v);
json::Status read(json::Reader& r, MemoryInfo& v);
json::Status read(json::Reader& r, GpuInfo& v);
json::Status read(json::Reader& r, DiskInfo& v);
json::Status read(json::Reader& r, InstalledEngine& v);
json::Status read(json::Reader& r, HardwareSnapshot& v);
json::Status read(json::Reader& r, ScanRecord& v);

void write(json::Writer& w, const IsaFlags& v);
void write(json::Writer& w, const CpuInfo& v);
void write(json::Writer& w, const MemoryInfo& v);
void write(json::Writer& w, const GpuInfo& v);
void write(json::Writer& w, const DiskInfo& v);
void write(json::Writer& w, const InstalledEngine& v);
void write(json::Writer& w, const HardwareSnapshot& v);
void write(json::Writer& w, const ScanRecord& v);

// The whole content of "hardware-scan.json": one record, then only white space.
json::Read<ScanRecord> parse_scan_record(std::string_view text);
// The file's bytes: the pretty form, no line feed after the closing brace.
std::string scan_record_to_pretty(const ScanRecord& record);

}  // namespace zovodevado::catalog
