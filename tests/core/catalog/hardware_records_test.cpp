/*
 * Tests the hardware records: the enum name readers, the ordering of GPU generations, and the JSON
 * forms of ScanRecord, HardwareSnapshot and its parts. snapshot_with builds a valid compact
 * snapshot from the kCpu and kMemory pieces and appends members, and replaced swaps one substring
 * to make a near-valid copy; full_snapshot fills fields with edge values for the golden write
 * test. Reads are checked in object form, in one-key-object form for enums, and in positional list
 * form. Writes must come back canonical: aliases are written under their main name, unknown keys
 * are dropped, and absent optionals are written as null.
 */
#include "core/catalog/hardware_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace zovodevado::catalog {
namespace {

using ::testing::HasSubstr;

// usableThreads is given here even though it may be left out. isa names only avx and avx2, so the
// other flags read as false.
constexpr const char* kCpu =
    R"({"model":"Ryzen","physicalCores":8,"logicalCores":16,"usableThreads":16,"isa":{"avx":true,"avx2":true}})";
constexpr const char* kMemory = R"({"totalMb":32000,"availableMb":20000})";

// Holds the required os, arch, cpu, memory, gpus and disk; cudaVersion, engines and headless are
// left out, and any extra members go at the end.
std::string snapshot_with(const std::string& extra_members) {
  std::string s = std::string(R"({"os":"linux","arch":"x86_64","cpu":)") + kCpu +
                  ",\"memory\":" + kMemory + R"(,"gpus":[],"disk":{"freeMb":1000})";
  if (!extra_members.empty()) s += "," + extra_members;
  return s + "}";
}

// Replaces only the first occurrence. from must be present, because find would return npos and
// replace would then throw std::out_of_range.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Edge values for the golden write: a CPU model name with quotes that need escaping, totalMb at
// the unsigned 64-bit maximum with availableMb zero, one GPU with every optional set and one with
// none, and headless left absent.
HardwareSnapshot full_snapshot() {
  HardwareSnapshot s;
  s.os = Os::Linux;
  s.arch = Arch::Aarch64;
  // The isa flags are positional in the written order avx, avx2, avx512, fma, neon, so only fma
  // and neon are set here.
  s.cpu = {"Cortex \"X\"", 8, 8, 6, {false, false, false, true, true}};
  s.memory = {18446744073709551615ull, 0};
  s.gpus.push_back({GpuVendor::Nvidia, "RTX 4090", MemoryKind::Dedicated, 24564, "8.9"});
  s.gpus.push_back({GpuVendor::Apple, "M-series", MemoryKind::Unified, std::nullopt, std::nullopt});
  s.disk.free_mb = 512000;
  s.cuda_version = "12.4";
  s.engines = {{"llama.cpp", "path"}, {"vllm", "python"}};
  s.headless = std::nullopt;
  return s;
}

// The name readers are exact and case-sensitive, but arch also accepts amd64 and x64 for x86_64
// and arm64 for aarch64. name_of gives the canonical lowercase name.
TEST(HardwareEnums, NamesAndAliases) {
  EXPECT_EQ(os_from_str("macos"), Os::Macos);
  EXPECT_EQ(os_from_str("Linux"), std::nullopt);
  EXPECT_EQ(arch_from_str("amd64"), Arch::X86_64);
  EXPECT_EQ(arch_from_str("x64"), Arch::X86_64);
  EXPECT_EQ(arch_from_str("arm64"), Arch::Aarch64);
  EXPECT_EQ(arch_from_str("ARM64"), std::nullopt);
  EXPECT_EQ(gpu_vendor_from_str("NVIDIA"), std::nullopt);
  EXPECT_EQ(memory_kind_from_str("unified"), MemoryKind::Unified);
  EXPECT_EQ(gpu_arch_from_str("blackwell"), GpuArch::Blackwell);
  EXPECT_EQ(name_of(Arch::X86_64), "x86_64");
  EXPECT_EQ(name_of(GpuArch::Older), "older");
}

// gpu_arch_meets holds when the first generation is the same as or later than the second, in
// release order rather than by name: Ada meets Ampere even though it sorts first alphabetically,
// and Turing does not meet Ampere.
TEST(HardwareEnums, GenerationOrderIsAgeNotAlphabet) {
  EXPECT_TRUE(gpu_arch_meets(GpuArch::Ada, GpuArch::Ampere));
  EXPECT_TRUE(gpu_arch_meets(GpuArch::Hopper, GpuArch::Ada));
  EXPECT_TRUE(gpu_arch_meets(GpuArch::Ampere, GpuArch::Ampere));
  EXPECT_FALSE(gpu_arch_meets(GpuArch::Turing, GpuArch::Ampere));
  EXPECT_FALSE(gpu_arch_meets(GpuArch::Older, GpuArch::Pascal));
}

// Enumeration values inside a GpuInfo/snapshot: string and one-key-object forms.
TEST(HardwareEnums, ReadForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;
  };
  // Spaces inside the object form are allowed, but the object must have exactly one known key with
  // a null value. An empty or two-key object, a bare null, a number and a list all fail.
  const Case cases[] = {
      {R"("linux")", true, ""},
      {R"({"linux":null})", true, ""},
      {R"({ "linux" : null })", true, ""},
      {R"("Linux")", false, "unknown variant `Linux`"},
      {R"({"linux":1})", false, "invalid type"},
      {R"({"linux":null,"macos":null})", false, "more than one key"},
      {R"({})", false, "empty map"},
      {R"({"Linux":null})", false, "unknown variant `Linux`"},
      {R"(null)", false, "invalid type"},
      {R"(3)", false, "invalid type"},
      {R"(["linux"])", false, "invalid type"},
  };
  // Every accepting row spells linux, so a success must yield Os::Linux, and a failure must
  // contain error_part in its message.
  for (const Case& c : cases) {
    auto got = json::parse_record<Os>(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(*got, Os::Linux) << c.text;
    } else {
      EXPECT_THAT(got.error().text, HasSubstr(c.error_part)) << c.text;
    }
  }
}

// Every ScanRecord member is optional. The default record is written as acknowledged false, then
// scannedAt and snapshot as null, in that order.
TEST(ScanRecordRead, EmptyObjectIsTheDefaultRecord) {
  auto got = parse_scan_record("{}");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, ScanRecord{});
  EXPECT_EQ(scan_record_to_pretty(*got),
            "{\n  \"acknowledged\": false,\n  \"scannedAt\": null,\n  \"snapshot\": null\n}");
}

// The list form fills acknowledged, scannedAt and snapshot in order and may be shorter, down to
// empty; a fourth value fails as trailing characters rather than as a length error. Unknown keys
// are matched by exact case, so Acknowledged is skipped, but their values must still be
// well-formed. Empty input fails at end of input.
TEST(ScanRecordRead, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* error_part;
  };
  const std::string snap = snapshot_with("");
  const Case cases[] = {
      {"null snapshot", R"({"snapshot":null})", true, ""},
      {"null time", R"({"scannedAt":null,"acknowledged":true})", true, ""},
      {"list form empty", "[]", true, ""},
      {"list form short", R"([true,"2026-01-02T03:04:05.123+00:00"])", true, ""},
      {"list form full", "[false,null," + snap + "]", true, ""},
      {"list form too long", "[false,null,null,1]", false, "trailing characters"},
      {"null acknowledged", R"({"acknowledged":null})", false, "invalid type: null"},
      {"number acknowledged", R"({"acknowledged":1})", false, "invalid type"},
      {"duplicate acknowledged", R"({"acknowledged":true,"acknowledged":true})", false,
       "duplicate field `acknowledged`"},
      {"unknown keys skipped", R"({"Acknowledged":{"a":[1,2]},"x":null})", true, ""},
      {"malformed skipped value", R"({"x":[1,}})", false, ""},
      {"string is not a record", R"("hello")", false, "invalid type"},
      {"trailing text", "{} x", false, "trailing characters"},
      {"white space around", " \t\r\n{}\n\n ", true, ""},
      {"two documents", "{}{}", false, "trailing characters"},
      {"empty input", "", false, "EOF"},
  };
  for (const Case& c : cases) {
    auto got = parse_scan_record(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().text);
    // An empty error_part means only the failure itself is checked, not its text.
    if (!got && c.error_part[0] != '\0') {
      EXPECT_THAT(got.error().text, HasSubstr(c.error_part)) << c.name;
    }
  }
}

// Arch aliases read, while enum names and known keys are case-sensitive, so OS is skipped as
// unknown. Optional members accept null except engines. When both os and arch are missing, the
// error names os. disk is required even though DiskInfo itself may be empty. The list form reads
// with six values, while five fails with an error naming nine as the full length, and ten fails.
TEST(HardwareSnapshotRead, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {"minimal", snapshot_with(""), true, ""},
      {"arch amd64", replaced(snapshot_with(""), "\"x86_64\"", "\"amd64\""), true, ""},
      {"os capital", replaced(snapshot_with(""), "\"linux\"", "\"Linux\""), false,
       "unknown variant `Linux`"},
      {"os twice", snapshot_with(R"("os":"linux")"), false, "duplicate field `os`"},
      {"engines null", snapshot_with(R"("engines":null)"), false, "invalid type: null"},
      {"headless null", snapshot_with(R"("headless":null)"), true, ""},
      {"cuda null", snapshot_with(R"("cudaVersion":null)"), true, ""},
      {"OS in other case skipped", snapshot_with(R"("OS":"windows")"), true, ""},
      {"no disk",
       std::string(R"({"os":"linux","arch":"x86_64","cpu":)") + kCpu + ",\"memory\":" + kMemory +
           R"(,"gpus":[]})",
       false, "missing field `disk`"},
      {"missing os and arch reports os",
       std::string(R"({"cpu":)") + kCpu + ",\"memory\":" + kMemory + R"(,"gpus":[],"disk":{}})",
       false, "missing field `os`"},
      {"list form six values",
       std::string(R"(["linux","x86_64",)") + kCpu + "," + kMemory + R"(,[],[null]])", true, ""},
      {"list form five values",
       std::string(R"(["linux","x86_64",)") + kCpu + "," + kMemory + R"(,[]])", false,
       "invalid length 5, expected struct HardwareSnapshot with 9 elements"},
      {"list form ten values",
       std::string(R"(["linux","x86_64",)") + kCpu + "," + kMemory + R"(,[],{},null,[],null,1])",
       false, ""},
  };
  for (const Case& c : cases) {
    auto got = json::parse_record<HardwareSnapshot>(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().text);
    if (!got && c.error_part[0] != '\0') {
      EXPECT_THAT(got.error().text, HasSubstr(c.error_part)) << c.name;
    }
  }
}

// The members that snapshot_with leaves out come back empty or absent, and neon is false because
// kCpu's isa doesn't name it.
TEST(HardwareSnapshotRead, DefaultsOfOptionalParts) {
  auto got = json::parse_record<HardwareSnapshot>(snapshot_with(""));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(got->engines.empty());
  EXPECT_EQ(got->headless, std::nullopt);
  EXPECT_EQ(got->cuda_version, std::nullopt);
  EXPECT_EQ(got->cpu.usable_threads, 16u);
  EXPECT_TRUE(got->cpu.isa.avx2);
  EXPECT_FALSE(got->cpu.isa.neon);
}

// For CpuInfo, usableThreads may be left out but isa is required. Core counts are unsigned 32-bit,
// and the overflow error quotes the number. In list form four values fail and five read, with isa
// itself given as a list.
TEST(HardwarePartsRead, Table) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* error_part;
  };
  // CpuInfo
  const Case cpu_cases[] = {
      {"no usableThreads", R"({"model":"x","physicalCores":1,"logicalCores":2,"isa":{}})", true,
       ""},
      {"cores too large", R"({"model":"x","physicalCores":4294967296,"logicalCores":2,"isa":{}})",
       false, "4294967296"},
      {"cores max", R"({"model":"x","physicalCores":4294967295,"logicalCores":2,"isa":{}})", true,
       ""},
      {"cores fraction", R"({"model":"x","physicalCores":4.0,"logicalCores":2,"isa":{}})", false,
       "invalid type"},
      {"no isa", R"({"model":"x","physicalCores":1,"logicalCores":2})", false,
       "missing field `isa`"},
      {"list form four", R"(["x",1,2,0])", false, "invalid length 4"},
      {"list form five", R"(["x",1,2,0,[true]])", true, ""},
  };
  for (const Case& c : cpu_cases) {
    auto got = json::parse_record<CpuInfo>(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().text);
    if (!got) {
      EXPECT_THAT(got.error().text, HasSubstr(c.error_part)) << c.name;
    }
  }
  // Memory sizes are unsigned 64-bit integers: the maximum reads and one above it fails. Negative,
  // fractional and exponent forms such as 1e3 are refused even when the value is whole.
  const Case memory_cases[] = {
      {"max", R"({"totalMb":18446744073709551615,"availableMb":0})", true, ""},
      {"negative", R"({"totalMb":-1,"availableMb":0})", false, "invalid"},
      {"fraction", R"({"totalMb":1.5,"availableMb":0})", false, "invalid type"},
      {"exponent", R"({"totalMb":1e3,"availableMb":0})", false, "invalid type"},
      {"beyond u64", R"({"totalMb":18446744073709551616,"availableMb":0})", false, ""},
      {"list form", R"([1,2])", true, ""},
      {"list form short", R"([1])", false, "invalid length 1"},
  };
  for (const Case& c : memory_cases) {
    auto got = json::parse_record<MemoryInfo>(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().text);
    if (!got) {
      EXPECT_THAT(got.error().text, HasSubstr(c.error_part)) << c.name;
    }
  }
  // vendor and memory are lowercase names, and memory also takes the one-key object form. vramMb
  // may be null, and the list form needs at least the three required values.
  const Case gpu_cases[] = {
      {"minimal", R"({"vendor":"amd","name":"RX","memory":"shared"})", true, ""},
      {"vendor capital", R"({"vendor":"NVIDIA","name":"RX","memory":"shared"})", false,
       "unknown variant `NVIDIA`"},
      {"memory object form", R"({"vendor":"amd","name":"RX","memory":{"unified":null}})", true, ""},
      {"list form three", R"(["intel","Arc","dedicated"])", true, ""},
      {"list form two", R"(["intel","Arc"])", false, "invalid length 2"},
      {"vram null", R"({"vendor":"amd","name":"RX","memory":"shared","vramMb":null})", true, ""},
  };
  for (const Case& c : gpu_cases) {
    auto got = json::parse_record<GpuInfo>(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().text);
    if (!got) {
      EXPECT_THAT(got.error().text, HasSubstr(c.error_part)) << c.name;
    }
  }
  // DiskInfo's only member, freeMb, is optional and accepts null, so {} and [null] read. A
  // two-value list is too long, and the disk itself can't be null.
  const Case disk_cases[] = {
      {"null", R"({"freeMb":null})", true, ""}, {"empty", R"({})", true, ""},
      {"zero", R"({"freeMb":0})", true, ""},    {"list null", R"([null])", true, ""},
      {"list two", R"([1,2])", false, ""},      {"null disk", R"(null)", false, "invalid type"},
  };
  for (const Case& c : disk_cases) {
    auto got = json::parse_record<DiskInfo>(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().text);
    if (!got) {
      EXPECT_THAT(got.error().text, HasSubstr(c.error_part)) << c.name;
    }
  }
  // InstalledEngine needs both id and via; with both missing, the error names id.
  const Case engine_cases[] = {
      {"both", R"({"id":"vllm","via":"python"})", true, ""},
      {"no via", R"({"id":"vllm"})", false, "missing field `via`"},
      {"neither", R"({})", false, "missing field `id`"},
      {"list one", R"(["vllm"])", false, "invalid length 1"},
  };
  for (const Case& c : engine_cases) {
    auto got = json::parse_record<InstalledEngine>(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().text);
    if (!got) {
      EXPECT_THAT(got.error().text, HasSubstr(c.error_part)) << c.name;
    }
  }
  // IsaFlags: any shorter list, the rest false.
  auto isa = json::parse_record<IsaFlags>("[true,false,true]");
  ASSERT_TRUE(isa);
  EXPECT_EQ(*isa, (IsaFlags{true, false, true, false, false}));
  // Six values is one more than the five flags, so this fails.
  EXPECT_FALSE(json::parse_record<IsaFlags>("[true,true,true,true,true,true]"));
}

// Besides matching the golden file, the pretty text must not end with a newline, must read back
// equal to the record, and must rewrite identically.
TEST(ScanRecordWrite, PrettyFileMatchesGoldenAndReadsBack) {
  ScanRecord record;
  record.acknowledged = true;
  record.scanned_at = "2026-11-18T09:30:00.120+00:00";
  record.snapshot = full_snapshot();
  const std::string text = scan_record_to_pretty(record);
  EXPECT_EQ(testing::compare_golden("catalog/hardware-scan.json", text), "");
  EXPECT_NE(text.back(), '\n');
  auto back = parse_scan_record(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, record);
  EXPECT_EQ(scan_record_to_pretty(*back), text);
}

// The input has an arch alias and an unknown engine key. The compact write turns amd64 into
// x86_64, drops the unknown key, writes all five isa flags, and writes the absent cudaVersion and
// headless as null.
TEST(ScanRecordWrite, CompactSnapshotAndAliasesComeBackCanonical) {
  std::string text = snapshot_with(R"("engines":[{"id":"x","via":"path","extra":1}])");
  text = replaced(text, "\"x86_64\"", "\"amd64\"");
  auto got = json::parse_record<HardwareSnapshot>(text);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(json::to_compact(*got),
            R"({"os":"linux","arch":"x86_64","cpu":{"model":"Ryzen","physicalCores":8,)"
            R"("logicalCores":16,"usableThreads":16,"isa":{"avx":true,"avx2":true,)"
            R"("avx512":false,"fma":false,"neon":false}},"memory":{"totalMb":32000,)"
            R"("availableMb":20000},"gpus":[],"disk":{"freeMb":1000},"cudaVersion":null,)"
            R"("engines":[{"id":"x","via":"path"}],"headless":null})");
  // An alias given in one-key object form is also written as the canonical quoted name.
  auto arm = json::parse_record<Arch>(R"({"arm64":null})");
  ASSERT_TRUE(arm);
  EXPECT_EQ(json::to_compact(*arm), R"("aarch64")");
}

// Unset optional GPU members are written as null rather than left out.
TEST(ScanRecordWrite, GpuWithoutOptionalValuesWritesNulls) {
  GpuInfo g{GpuVendor::Intel, "Arc", MemoryKind::Shared, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_compact(g),
            R"({"vendor":"intel","name":"Arc","memory":"shared","vramMb":null,"computeCap":null})");
}

}  // namespace
}  // namespace zovodevado::catalog
