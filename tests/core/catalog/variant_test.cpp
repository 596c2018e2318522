/*
 * Checks reading and writing of catalog variants and their nested records: Variant, Requires,
 * HfRef and HfFile. Inputs are built by appending keys to a fixed set of required ones, then
 * passed through json::parse_record, either directly or through the expect_reads table helper.
 * Writing is checked through json::to_pretty, json::to_compact and write_variant_list. Most
 * refusals are matched on part of the reader's error text.
 */
#include "core/catalog/variant.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/catalog/read_cases.h"

namespace zovodevado::catalog {
namespace {

using test::expect_reads;

// The seven keys a variant cannot do without. min_memory_gb is written as the integer 6, which
// shows that whole numbers are accepted for a double field and are written back as 6.0.
constexpr const char* kRequired =
    R"("id":"v1","format":"gguf","quant":"Q4_K_M","engine":"llama.cpp","size_gb":4.5,"min_memory_gb":6,"status":"verified")";

// Extra keys are appended after the required ones, so repeating a required key, such as quant,
// produces a duplicate-field refusal. An empty extra gives only the required keys.
std::string variant_with(const std::string& extra) {
  std::string s = std::string("{") + kRequired;
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// Builds a full variant whose requires value is the given raw JSON text, so each Requires case is
// read through Variant.
std::string requires_of(const std::string& requires_text) {
  return variant_with("\"requires\":" + requires_text);
}

// With only the required keys, requires defaults to an empty Requires, hf and trust to
// std::nullopt, size_basis to "" and auto to true.
TEST(VariantRead, RequiredKeysOnlyTakeDefaultsAndWriteBack) {
  auto v = json::parse_record<Variant>(variant_with(""));
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v->requires_, Requires{});
  EXPECT_EQ(v->size_basis, "");
  EXPECT_EQ(v->hf, std::nullopt);
  EXPECT_TRUE(v->auto_);
  EXPECT_EQ(v->trust, std::nullopt);
  EXPECT_EQ(v->min_memory_gb, 6.0);
  // Pretty output writes all seven Requires keys, with null for absent optionals. It leaves out hf
  // and trust when they are absent, but always writes size_basis and auto.
  EXPECT_EQ(json::to_pretty(*v),
            "{\n"
            "  \"id\": \"v1\",\n"
            "  \"format\": \"gguf\",\n"
            "  \"quant\": \"Q4_K_M\",\n"
            "  \"engine\": \"llama.cpp\",\n"
            "  \"size_gb\": 4.5,\n"
            "  \"min_memory_gb\": 6.0,\n"
            "  \"requires\": {\n"
            "    \"os\": [],\n"
            "    \"arch\": [],\n"
            "    \"gpu_vendor\": null,\n"
            "    \"gpu_arch_min\": null,\n"
            "    \"min_vram_gb\": null,\n"
            "    \"apple_silicon\": false,\n"
            "    \"headless\": false\n"
            "  },\n"
            "  \"status\": \"verified\",\n"
            "  \"size_basis\": \"\",\n"
            "  \"auto\": true\n"
            "}");
}

TEST(VariantRead, Table) {
  // Null means absent for the optional hf and trust, but is refused for auto and for requires,
  // while an empty requires object is accepted. Unknown keys, including "Quant" in another case,
  // are skipped. Enum names must match in lowercase, and an object form needs a null value.
  // Several missing keys are reported by the first in field order, id. The positional form needs
  // eight to twelve elements, and a shorter array reports its length.
  expect_reads<Variant>({
      {"null hf is none", variant_with(R"("hf":null)"), true},
      {"null auto", variant_with(R"("auto":null)"), false, "invalid type: null"},
      {"null trust", variant_with(R"("trust":null)"), true},
      {"null requires", variant_with(R"("requires":null)"), false, "invalid type: null"},
      {"empty requires", variant_with(R"("requires":{})"), true},
      {"quant twice", variant_with(R"("quant":"Q8_0")"), false, "duplicate field `quant`"},
      {"unknown key", variant_with(R"("note":{"a":[1]},"Quant":3)"), true},
      {"format capitals",
       R"({"id":"v","format":"GGUF","quant":"q","engine":"e","size_gb":1,)"
       R"("min_memory_gb":1,"status":"verified"})",
       false, "unknown variant `GGUF`"},
      {"status capital",
       R"({"id":"v","format":"gguf","quant":"q","engine":"e","size_gb":1,)"
       R"("min_memory_gb":1,"status":"Verified"})",
       false, "unknown variant `Verified`"},
      {"status object form",
       R"({"id":"v","format":"gguf","quant":"q","engine":"e","size_gb":1,)"
       R"("min_memory_gb":1,"status":{"unverified":null}})",
       true},
      {"status object with 1",
       R"({"id":"v","format":"gguf","quant":"q","engine":"e",)"
       R"("size_gb":1,"min_memory_gb":1,"status":{"unverified":1}})",
       false},
      {"size as string",
       R"({"id":"v","format":"gguf","quant":"q","engine":"e","size_gb":"1",)"
       R"("min_memory_gb":1,"status":"verified"})",
       false, "invalid type"},
      {"missing status",
       R"({"id":"v","format":"gguf","quant":"q","engine":"e","size_gb":1,)"
       R"("min_memory_gb":1})",
       false, "missing field `status`"},
      {"missing id and status reports id",
       R"({"format":"gguf","quant":"q","engine":"e",)"
       R"("size_gb":1,"min_memory_gb":1})",
       false, "missing field `id`"},
      {"list of eight", R"(["v","mlx","4bit","mlx",1.0,2,{},"unverified"])", true},
      {"list of twelve",
       R"(["v","mlx","4bit","mlx",1.0,2,{},"unverified","measured",null,)"
       R"(false,"community"])",
       true},
      {"list of thirteen",
       R"(["v","mlx","4bit","mlx",1.0,2,{},"unverified","m",null,false,)"
       R"(null,1])",
       false},
      {"list of seven", R"(["v","mlx","4bit","mlx",1.0,2,{}])", false, "invalid length 7"},
      {"list of six", R"(["v","mlx","4bit","mlx",1.0,2])", false, "invalid length 6"},
      {"list of five", R"(["v","mlx","4bit","mlx",1.0])", false, "invalid length 5"},
  });
}

// os takes one name, an array of names (with repeats accepted), or one-key null-valued object
// forms. Every bad shape gives the same "expected one Os name" refusal: null, a capital letter, an
// unknown name, a number, a boolean, two keys, a non-null value, or a nested array. arch takes
// several spellings, and the Requires positional form allows up to seven elements.
TEST(RequiresRead, OneOrManyAndOtherFields) {
  expect_reads<Variant>({
      {"os one name", requires_of(R"({"os":"linux"})"), true},
      {"os array", requires_of(R"({"os":["linux","macos","linux"]})"), true},
      {"os empty array", requires_of(R"({"os":[]})"), true},
      {"os object form", requires_of(R"({"os":{"windows":null}})"), true},
      {"os array of object forms", requires_of(R"({"os":[{"windows":null},"linux"]})"), true},
      {"os null", requires_of(R"({"os":null})"), false, "expected one Os name"},
      {"os capital", requires_of(R"({"os":"Linux"})"), false, "expected one Os name"},
      {"os unknown in array", requires_of(R"({"os":["linux","beos"]})"), false,
       "expected one Os name"},
      {"os number", requires_of(R"({"os":1})"), false, "expected one Os name"},
      {"os boolean", requires_of(R"({"os":true})"), false, "expected one Os name"},
      {"os object two keys", requires_of(R"({"os":{"linux":null,"macos":null}})"), false,
       "expected one Os name"},
      {"os object non-null", requires_of(R"({"os":{"linux":1}})"), false, "expected one Os name"},
      {"os nested array", requires_of(R"({"os":[["linux"]]})"), false, "expected one Os name"},
      {"os twice", requires_of(R"({"os":"linux","os":"linux"})"), false, "duplicate field `os`"},
      {"arch aliases", requires_of(R"({"arch":["x64","aarch64","amd64","arm64"]})"), true},
      {"gpu vendor null", requires_of(R"({"gpu_vendor":null,"gpu_arch_min":null})"), true},
      {"gpu arch unknown", requires_of(R"({"gpu_arch_min":"kepler"})"), false,
       "unknown variant `kepler`"},
      {"vram as integer", requires_of(R"({"min_vram_gb":12})"), true},
      {"vram as string", requires_of(R"({"min_vram_gb":"12"})"), false, "invalid type"},
      {"flags null", requires_of(R"({"headless":null})"), false, "invalid type: null"},
      {"unknown key", requires_of(R"({"note":"x"})"), true},
      {"list form two", requires_of(R"(["macos","arm64"])"), true},
      {"list form seven", requires_of(R"([[],[],null,null,null,false,false])"), true},
      {"list form eight", requires_of(R"([[],[],null,null,null,false,false,1])"), false},
  });
}

TEST(RequiresRead, ValuesAndCanonicalWriting) {
  // The gpu_vendor here uses the object form, and min_vram_gb is an integer.
  auto v = json::parse_record<Variant>(
      requires_of(R"({"os":"linux","arch":["x64","arm64"],"gpu_vendor":{"nvidia":null},)"
                  R"("gpu_arch_min":"ampere","min_vram_gb":12})"));
  ASSERT_TRUE(v) << v.error().text;
  // A single os name reads into a one-element vector.
  EXPECT_EQ(v->requires_.os, std::vector<Os>{Os::Linux});
  // x64 reads as X86_64 and arm64 as Aarch64.
  EXPECT_EQ(v->requires_.arch, (std::vector<Arch>{Arch::X86_64, Arch::Aarch64}));
  EXPECT_EQ(v->requires_.gpu_vendor, GpuVendor::Nvidia);
  EXPECT_EQ(v->requires_.gpu_arch_min, GpuArch::Ampere);
  EXPECT_EQ(v->requires_.min_vram_gb, 12.0);
  // Writing uses the canonical names, so the x64 and arm64 read above come back as x86_64 and
  // aarch64. os is written as an array and min_vram_gb as 12.0.
  EXPECT_EQ(json::to_compact(v->requires_),
            R"({"os":["linux"],"arch":["x86_64","aarch64"],"gpu_vendor":"nvidia",)"
            R"("gpu_arch_min":"ampere","min_vram_gb":12.0,"apple_silicon":false,)"
            R"("headless":false})");

  // The two-element positional form fills os and then arch. All other Requires fields stay at
  // their defaults.
  auto list = json::parse_record<Variant>(requires_of(R"(["macos","arm64"])"));
  ASSERT_TRUE(list) << list.error().text;
  Requires expected;
  expected.os = {Os::Macos};
  expected.arch = {Arch::Aarch64};
  EXPECT_EQ(list->requires_, expected);
}

TEST(HfRefRead, Table) {
  // One file record, reused inside the object-form HfRef case.
  const std::string file = R"({"path":"m.gguf","size":10,"sha256":"ab"})";
  // All four HfRef fields are required, and license may not be null, though revision may be empty.
  // Keys are case-sensitive, so "Repo" is skipped as unknown and repo is then reported missing.
  // The positional form needs exactly four elements, with files given as nested arrays.
  expect_reads<HfRef>({
      {"object", R"({"repo":"o/n","revision":"r","license":"mit","files":[)" + file + "]}", true},
      {"empty files", R"({"repo":"o/n","revision":"","license":"mit","files":[]})", true},
      {"no license", R"({"repo":"o/n","revision":"r","files":[]})", false,
       "missing field `license`"},
      {"null license", R"({"repo":"o/n","revision":"r","license":null,"files":[]})", false,
       "invalid type: null"},
      {"repo twice", R"({"repo":"o/n","repo":"o/n","revision":"r","license":"l","files":[]})",
       false, "duplicate field `repo`"},
      {"Repo is unknown", R"({"Repo":"o/n","revision":"r","license":"l","files":[]})", false,
       "missing field `repo`"},
      {"list form", R"(["o/n","r","mit",[["m.gguf",10,"ab"]]])", true},
      {"list form three", R"(["o/n","r","mit"])", false, "invalid length 3"},
      {"list form five", R"(["o/n","r","mit",[],1])", false},
  });
  // size must be a non-negative integer that fits in 64 bits. A fraction or an exponent such as
  // 1e3 is refused as the wrong type even when its value is whole. Unknown keys like mtime are
  // skipped.
  expect_reads<HfFile>({
      {"size zero", R"({"path":"p","size":0,"sha256":"x"})", true},
      {"size max", R"({"path":"p","size":18446744073709551615,"sha256":"x"})", true},
      {"size negative", R"({"path":"p","size":-1,"sha256":"x"})", false},
      {"size fraction", R"({"path":"p","size":1.5,"sha256":"x"})", false, "invalid type"},
      {"size exponent", R"({"path":"p","size":1e3,"sha256":"x"})", false, "invalid type"},
      {"size string", R"({"path":"p","size":"1","sha256":"x"})", false, "invalid type"},
      {"extra key", R"({"path":"p","size":1,"sha256":"x","mtime":5})", true},
      {"SHA256 is unknown", R"({"path":"p","size":1,"SHA256":"x"})", false,
       "missing field `sha256`"},
      {"list form two", R"(["p",1])", false, "invalid length 2"},
  });
}

// Once hf and trust are set they are written, at the end after size_basis and auto. hf's empty
// files list is written as [].
TEST(VariantWrite, HfAndTrustWrittenOnlyWhenPresent) {
  Variant v;
  v.id = "d-q4";
  v.format = VariantFormat::Gguf;
  v.quant = "Q4_K_M";
  v.engine = "llama.cpp";
  v.size_gb = 4.92;
  v.min_memory_gb = 6.92;
  v.status = VerifiedStatus::Unverified;
  v.size_basis = "measured";
  v.hf = HfRef{"owner/repo", "0123", "apache-2.0", {}};
  v.auto_ = false;
  v.trust = "community conversion";
  json::Writer w(json::Style::Compact);
  write_variant_list(w, {v});
  EXPECT_EQ(w.take(),
            R"([{"id":"d-q4","format":"gguf","quant":"Q4_K_M","engine":"llama.cpp",)"
            R"("size_gb":4.92,"min_memory_gb":6.92,"requires":{"os":[],"arch":[],)"
            R"("gpu_vendor":null,"gpu_arch_min":null,"min_vram_gb":null,)"
            R"("apple_silicon":false,"headless":false},"status":"unverified",)"
            R"("size_basis":"measured","hf":{"repo":"owner/repo","revision":"0123",)"
            R"("license":"apache-2.0","files":[]},"auto":false,"trust":"community conversion"}])");
  // An empty list is written as "[]" even in the pretty style, with no line breaks inside.
  json::Writer empty(json::Style::Pretty);
  write_variant_list(empty, {});
  EXPECT_EQ(empty.take(), "[]");
}

// The name lookups are exact and lowercase, and an unknown spelling gives std::nullopt rather than
// a fallback variant.
TEST(VariantEnums, Names) {
  EXPECT_EQ(variant_format_from_str("safetensors"), VariantFormat::Safetensors);
  EXPECT_EQ(variant_format_from_str("GGUF"), std::nullopt);
  EXPECT_EQ(verified_status_from_str("unverified"), VerifiedStatus::Unverified);
  EXPECT_EQ(name_of(VariantFormat::Nvfp4), "nvfp4");
}

}  // namespace
}  // namespace zovodevado::catalog
