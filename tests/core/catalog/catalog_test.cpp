/*
 * Tests parse_catalog and the readers for the records a catalog holds: Policy, QualityFloor and
 * EngineDef. One test reads a sample file from the source tree and checks values down to single
 * variants and files. The rest feed small texts built by catalog_with, which wraps one minimal
 * model in a valid document and appends extra members. The tables cover required keys, defaults,
 * refused nulls and types, duplicate and unknown keys, the exact lengths of each list form, text
 * after the document and the nesting limit, while ExactRefusals pins complete error messages with
 * their line and column.
 */
#include "core/catalog/catalog.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/catalog/read_cases.h"
#include "tests/support/test_support.h"

namespace zovodevado::catalog {
namespace {

using test::expect_reads;
using test::expect_reads_with;

// The smallest model the reader accepts: required keys only and an empty variants list.
constexpr const char* kModel =
    R"({"id":"m","name":"M","family":"vuvo","generation":1,"kind":"chat","status":"shipping",)"
    R"("variants":[]})";

// Builds a document with schema, updated and a models list holding kModel, then adds members after
// models; an empty members string gives the bare valid document.
std::string catalog_with(const std::string& members) {
  std::string s = R"({"schema":2,"updated":"2026-11-18","models":[)" + std::string(kModel) + "]";
  if (!members.empty()) s += "," + members;
  return s + "}";
}

// Returns depth opening brackets followed by as many closing ones, for example depth 3 gives
// [[[]]]; this is used to probe the nesting limit.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// Routes the shared table check through parse_catalog rather than the generic record reader, so
// the rows exercise parse_catalog itself.
void expect_catalog_reads(std::initializer_list<test::ReadCase> cases) {
  expect_reads_with<Catalog>(cases, [](const std::string& t) { return parse_catalog(t); });
}

// ASSERT_FALSE(text.empty()) stops the test before parsing if nothing was read from the sample
// file.
TEST(CatalogRead, SampleWithPolicyEnginesHubAndModels) {
  const std::string text =
      testing::read_file(testing::source_dir() / "tests/core/catalog/data/sample-catalog.json");
  ASSERT_FALSE(text.empty());
  auto got = parse_catalog(text);
  ASSERT_TRUE(got) << got.error().text;
  const Catalog& c = *got;
  EXPECT_EQ(c.schema, 2u);
  EXPECT_EQ(c.updated, "2026-11-18");
  EXPECT_EQ(c.policy, Policy{});  // the sample spells out every default

  ASSERT_EQ(c.engines.size(), 3u);
  EXPECT_EQ(c.engines[0].id, "llama.cpp");
  EXPECT_EQ(c.engines[0].zovodevado, EngineSupport::BuiltIn);
  EXPECT_EQ(c.engines[0].detect.binaries, std::vector<std::string>{"llama-server"});
  EXPECT_EQ(c.engines[1].zovodevado, EngineSupport::NotYet);
  EXPECT_TRUE(c.engines[1].detect.binaries.empty());
  EXPECT_EQ(c.engines[2].detect, EngineDetect{});

  // api_base matches kModelHubBase, the same value that a document without hf gets.
  EXPECT_EQ(c.hf.api_base, kModelHubBase);
  EXPECT_EQ(c.hf.overhead_gb, 2.0);
  EXPECT_EQ(c.hf.wanted_quants, (std::vector<std::string>{"Q4_K_M", "Q8_0"}));
  ASSERT_EQ(c.hf.publishers.size(), 3u);
  EXPECT_EQ(c.hf.publishers[0].family, "vuvo");
  EXPECT_EQ(c.hf.publishers[1].kind, PublisherKind::Quantizer);
  // The quantizer entry has no family, which reads as absent rather than as an empty string.
  EXPECT_EQ(c.hf.publishers[1].family, std::nullopt);
  EXPECT_EQ(c.hf.publishers[2].org, "bartowski");
  ASSERT_EQ(c.hf.families.size(), 1u);
  EXPECT_EQ(c.hf.families[0].vendor_orgs, std::vector<std::string>{"Vuvo"});

  ASSERT_EQ(c.models.size(), 3u);
  const CatalogModel& ruve = c.models[0];
  EXPECT_EQ(ruve.generation, 1.0);
  EXPECT_EQ(ruve.cpu_max_file_gb, 6.5);
  EXPECT_TRUE(ruve.approved);
  // at() is used instead of [] so that an empty variants list fails the test instead of reading
  // past the end.
  EXPECT_EQ(ruve.variants.at(0).size_basis, "measured");

  const CatalogModel& vuvo = c.models[1];
  EXPECT_EQ(vuvo.arch, ModelArch::Moe);
  EXPECT_EQ(vuvo.status, ModelStatus::Unverified);
  EXPECT_EQ(vuvo.params_b, 27.0);
  ASSERT_TRUE(vuvo.run_hint);
  EXPECT_EQ(vuvo.run_hint->license, "MIT");
  ASSERT_EQ(vuvo.variants.size(), 2u);
  EXPECT_EQ(vuvo.variants[0].requires_.os, std::vector<Os>{Os::Linux});
  EXPECT_EQ(vuvo.variants[0].requires_.arch, (std::vector<Arch>{Arch::X86_64, Arch::Aarch64}));
  EXPECT_EQ(vuvo.variants[0].requires_.gpu_arch_min, GpuArch::Blackwell);
  EXPECT_FALSE(vuvo.variants[0].auto_);
  ASSERT_TRUE(vuvo.variants[1].hf);
  // This file size is larger than the 32-bit range, so the size field must be wide enough to hold
  // it exactly.
  EXPECT_EQ(vuvo.variants[1].hf->files.at(0).size, 17716740096ull);

  const CatalogModel& image = c.models[2];
  EXPECT_EQ(image.kind, ModelKind::Image);
  EXPECT_EQ(image.params_b, 12.0);
  EXPECT_EQ(image.variants.at(0).engine, "vazovoviru");
}

// With only schema, updated and models present, policy, engines and hf take their defaults. The
// values below spell those defaults out, so changing a default means changing this test.
TEST(CatalogRead, MinimalDocumentTakesEveryDefault) {
  auto got = parse_catalog(catalog_with(""));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->policy, Policy{});
  EXPECT_TRUE(got->engines.empty());
  EXPECT_EQ(got->hf, HfConfig{});
  // The default floors have rising min_params_b paired with falling min_bits.
  EXPECT_EQ(got->policy.quality_floor, (std::vector<QualityFloor>{{0.0, 4}, {3.0, 3}, {7.0, 2}}));
  EXPECT_EQ(got->policy.engine_priority,
            (std::vector<std::string>{"vazovoviru", "vllm", "llama.cpp"}));
  EXPECT_EQ(got->hf.api_base, "https://huggingface.co");
  EXPECT_EQ(got->hf.ttl_hours, 24u);
  EXPECT_EQ(got->hf.repos_per_search, 6u);
  EXPECT_EQ(got->hf.max_requests, 60u);
  EXPECT_EQ(got->hf.max_file_gb, 80.0);
}

// White space around the document is allowed, but any further character or a second value is
// refused. When several keys are missing, the error names schema before updated and updated before
// models. schema must be an unsigned integer, though its value isn't checked, so 7 reads. Unknown
// keys may hold any well-formed value and may repeat. The list form is taken only at exactly six
// values. 129 levels of nesting, the object plus 128 arrays, fail.
TEST(CatalogRead, DocumentTable) {
  // The model text is used inside the six-value list form, whose last element is the models list.
  const std::string model = kModel;
  expect_catalog_reads({
      {"white space around", "\n\t " + catalog_with("") + " \r\n", true},
      {"text after", catalog_with("") + " x", false, "trailing characters"},
      {"second value after", catalog_with("") + "{}", false, "trailing characters"},
      {"missing schema and models", R"({"updated":"x"})", false, "missing field `schema`"},
      {"missing updated and models", R"({"schema":2})", false, "missing field `updated`"},
      {"missing models", R"({"schema":2,"updated":"x"})", false, "missing field `models`"},
      {"schema twice", catalog_with(R"("schema":2)"), false, "duplicate field `schema`"},
      {"schema 2.0", R"({"schema":2.0,"updated":"x","models":[]})", false, "invalid type"},
      {"schema -2", R"({"schema":-2,"updated":"x","models":[]})", false, "invalid"},
      {"schema any number", R"({"schema":7,"updated":"x","models":[]})", true},
      {"updated null", R"({"schema":2,"updated":null,"models":[]})", false, "invalid type: null"},
      {"policy null", catalog_with(R"("policy":null)"), false, "invalid type: null"},
      {"hf null", catalog_with(R"("hf":null)"), false, "invalid type: null"},
      {"engines null", catalog_with(R"("engines":null)"), false, "invalid type: null"},
      {"unknown keys of any value",
       catalog_with(R"("note":{"a":[1,{"b":null}]},"insert_after":1,)"
                    R"("image_quant_floor":[2],"source":null)"),
       true},
      {"unknown key twice", catalog_with(R"("note":1,"note":2)"), true},
      {"malformed unknown value", catalog_with(R"("note":[1,])"), false, "trailing comma"},
      {"list of six", R"([2,"x",{},[],{},[)" + model + "]]", true},
      {"list of five", R"([2,"x",{},[],{}])", false, "invalid length 5"},
      {"list of seven", R"([2,"x",{},[],{},[],1])", false},
      {"array of models is not a catalog", "[" + model + "]", false},
      {"number", "2", false, "invalid type"},
      {"129 levels fail", catalog_with(R"("note":)" + nested_arrays(128)), false},
  });
}

// Each full message ends with the position: the column of the last character read when the error
// was found. It is 12 for the closing brace of {"schema":2}, 13 for the final digit of 2.0, and 40
// for the stray x after the document.
TEST(CatalogRead, ExactRefusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"schema":2})", "missing field `updated` at line 1 column 12"},
      {R"({"schema":2,"schema":2})", "duplicate field `schema` at line 1 column 21"},
      {R"({"schema":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 13"},
      {R"({"schema":2,"updated":"x","models":[],"policy":null})",
       "invalid type: null, expected struct Policy at line 1 column 51"},
      {R"([2,"x",{},[],{}])",
       "invalid length 5, expected struct Catalog with 6 elements at line 1 column 16"},
      {R"({"schema":2,"updated":"x","models":[{"id":"m","name":"M","family":"f",)"
       R"("generation":1,"kind":"Chat","status":"shipping","variants":[]}]})",
       "unknown variant `Chat`, expected one of `chat`, `image` at line 1 column 98"},
      {R"({"schema":2,"updated":"x","models":[]} x)", "trailing characters at line 1 column 40"},
  };
  // ASSERT_FALSE stops on an unexpected success, because there would be no error text to compare.
  for (const Case& c : cases) {
    auto got = parse_catalog(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text, c.error);
  }
}

TEST(CatalogRead, NestingOf128LevelsIsAccepted) {
  // The catalog's own objects count: the outer object plus 127 arrays is 128 levels.
  auto got = parse_catalog(catalog_with(R"("note":)" + nested_arrays(127)));
  ASSERT_TRUE(got) << got.error().text;
  // One more array makes 129 levels, which is past the limit.
  auto deeper = parse_catalog(catalog_with(R"("note":)" + nested_arrays(128)));
  ASSERT_FALSE(deeper);
  EXPECT_NE(deeper.error().text.find("recursion limit exceeded"), std::string::npos);
}

// Every Policy key is optional, so {} reads. The list form takes fifteen values and also reads
// shorter lists such as [5], but sixteen fail. Unsigned fields refuse 4.0 and values past 32 bits,
// floating fields accept integers such as 3, and the reader checks only type and not range, so a
// negative cpu_ram_fraction reads.
TEST(PolicyRead, Table) {
  expect_reads<Policy>({
      {"empty", "{}", true},
      {"threads 4.0", R"({"min_threads_cpu":4.0})", false, "invalid type"},
      {"threads too large", R"({"min_threads_cpu":4294967296})", false},
      {"negative fraction reads", R"({"cpu_ram_fraction":-0.5})", true},
      {"reserve integer", R"({"reserve_ram_gb":3})", true},
      {"reserve string", R"({"reserve_ram_gb":"3"})", false, "invalid type"},
      {"floor null", R"({"quality_floor":null})", false, "invalid type: null"},
      {"priority of numbers", R"({"engine_priority":[1]})", false, "invalid type"},
      {"list of fifteen", "[3,0.5,0.95,0.7,4,6,4,2,0.85,0.65,1,[],96,0.9,[]]", true},
      {"list of sixteen", "[3,0.5,0.95,0.7,4,6,4,2,0.85,0.65,1,[],96,0.9,[],1]", false},
      {"list of one", "[5]", true},
  });
  // A partial object must equal a default Policy with only that one field changed, so the fields
  // that are not given keep their defaults.
  auto only_threads = json::parse_record<Policy>(R"({"min_threads_cpu":8})");
  ASSERT_TRUE(only_threads);
  Policy expected;
  expected.min_threads_cpu = 8;
  EXPECT_EQ(*only_threads, expected);
  // Empty lists given explicitly replace the non-empty defaults instead of falling back to them.
  auto empty_priority = json::parse_record<Policy>(R"({"engine_priority":[],"quality_floor":[]})");
  ASSERT_TRUE(empty_priority);
  EXPECT_TRUE(empty_priority->engine_priority.empty());
  EXPECT_TRUE(empty_priority->quality_floor.empty());
  auto reserve = json::parse_record<Policy>(R"({"reserve_ram_gb":3})");
  ASSERT_TRUE(reserve);
  EXPECT_EQ(reserve->reserve_ram_gb, 3.0);
}

// QualityFloor has no defaults: both keys are required, min_bits is an integer so 3.5 fails, and
// the list form needs exactly two values.
TEST(QualityFloorRead, Table) {
  expect_reads<QualityFloor>({
      {"both", R"({"min_params_b":3,"min_bits":3})", true},
      {"only bits", R"({"min_bits":3})", false, "missing field `min_params_b`"},
      {"only params", R"({"min_params_b":3})", false, "missing field `min_bits`"},
      {"bits 3.5", R"({"min_params_b":3,"min_bits":3.5})", false, "invalid type"},
      {"list of two", "[3,3]", true},
      {"list of one", "[3]", false, "invalid length 1"},
      {"list of three", "[3,3,3]", false},
  });
  // The two list values map positionally into {3.0, 3}, with the integer min_params_b widened to
  // floating point.
  auto list = json::parse_record<QualityFloor>("[3,3]");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (QualityFloor{3.0, 3}));
}

// zovodevado is required and case-sensitive, and it accepts the one-key object form with a null
// value. detect may be left out but not given as null, and insert_after is skipped as an unknown
// key. In list form the engine needs at least three values, and a detect list of one list reads
// while a list of three fails.
TEST(EngineDefRead, Table) {
  expect_reads<EngineDef>({
      {"no detect", R"({"id":"e","name":"E","zovodevado":"built_in"})", true},
      {"object support", R"({"id":"e","name":"E","zovodevado":{"built_in":null}})", true},
      {"no support", R"({"id":"e","name":"E"})", false, "missing field `zovodevado`"},
      {"support yes", R"({"id":"e","name":"E","zovodevado":"yes"})", false,
       "unknown variant `yes`"},
      {"support other case", R"({"id":"e","name":"E","zovodevado":"Built_In"})", false,
       "unknown variant"},
      {"support null", R"({"id":"e","name":"E","zovodevado":null})", false, "invalid type"},
      {"insert_after skipped",
       R"({"id":"e","name":"E","zovodevado":"not_yet",)"
       R"("insert_after":"x"})",
       true},
      {"detect null", R"({"id":"e","name":"E","zovodevado":"not_yet","detect":null})", false},
      {"detect lists",
       R"({"id":"e","name":"E","zovodevado":"not_yet",)"
       R"("detect":{"binaries":[],"python_modules":["m"]}})",
       true},
      {"detect list form", R"(["e","E","not_yet",[["b"]]])", true},
      {"detect list of three", R"(["e","E","not_yet",[[],[],[]]])", false},
      {"list of three", R"(["e","E","not_yet"])", true},
      {"list of two", R"(["e","E"])", false, "invalid length 2"},
  });
}

}  // namespace
}  // namespace zovodevado::catalog
