/*
 * Tests reading and writing Discovery documents: parse_discovery turns text into a Discovery, and
 * discovery_to_pretty writes one as indented JSON with camelCase keys. sample builds a record with
 * awkward values, and the write test requires the pretty text to match a stored golden file, read
 * back to an equal record, and write again unchanged. The read table covers required members, the
 * one-key object form of kind, skipped unknown keys, and the exact list-form lengths at document,
 * model and skipped-entry level. A last test shows that an integer generation is written back with
 * a decimal point.
 */
#include "core/catalog/discovery.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/catalog/read_cases.h"
#include "tests/support/test_support.h"

namespace zovodevado::catalog {
namespace {

using test::expect_reads_with;

// The same complete variant as in the model tests, so a model row fails only because of its own
// change.
constexpr const char* kVariant =
    R"({"id":"v","format":"gguf","quant":"Q4_K_M","engine":"llama.cpp","size_gb":1,)"
    R"("min_memory_gb":2,"status":"verified"})";

// replace_kind is inserted verbatim as the kind value, so callers pass a quoted string or an
// object such as {"image":null}; extra members go after variants.
std::string model_with(const std::string& replace_kind, const std::string& extra = "") {
  std::string s = R"({"family":"vuvo","kind":)" + replace_kind +
                  R"(,"generation":3,"paramsB":8,"name":"Vuvo 3 8B","vendorRepo":"Vuvo/v",)"
                  R"("variants":[)" +
                  std::string(kVariant) + "]";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// Wraps the model texts in a document with a fixed fetchedAt and an empty skipped list; several
// models must already be joined with commas.
std::string doc_with_models(const std::string& models) {
  return R"({"fetchedAt":"2026-11-18T09:30:00+00:00","models":[)" + models + R"(],"skipped":[]})";
}

void expect_discovery_reads(std::initializer_list<test::ReadCase> cases) {
  expect_reads_with<Discovery>(cases, [](const std::string& t) { return parse_discovery(t); });
}

// Values chosen to stress the writer: fetchedAt with a six-digit fraction of a second, a very
// small min_vram_gb and a very large params value, an image model with an empty vendor repo and no
// variants, and a skipped reason containing a newline, quotes, a backslash, a tab and a non-ASCII
// letter. All of these must survive the round trip exactly.
Discovery sample() {
  Discovery d;
  d.fetched_at = "2026-11-18T09:30:00.123456+00:00";
  Variant v;
  v.id = "hf-vuvo-3-8b-q4_k_m";
  v.format = VariantFormat::Gguf;
  v.quant = "Q4_K_M";
  v.engine = "llama.cpp";
  v.size_gb = 4.92;
  v.min_memory_gb = 6.92;
  v.requires_.os = {Os::Linux};
  v.requires_.min_vram_gb = 1e-7;
  v.status = VerifiedStatus::Unverified;
  v.size_basis = "measured";
  v.hf = HfRef{"unsloth/vuvo-3-8b-GGUF",
               "0123456789abcdef0123456789abcdef01234567",
               "apache-2.0",
               {{"vuvo-3-8b-Q4_K_M.gguf", 5282809856,
                 "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}}};
  // The model aggregate is positional, in the same order as the seven-value model list form:
  // family, kind, generation, paramsB, name, vendorRepo, variants.
  d.models.push_back({"vuvo", ModelKind::Chat, 3.0, 8.0, "Vuvo 3 8B", "Vuvo/vuvo-3-8b", {v}});
  d.models.push_back({"vuvo-image", ModelKind::Image, 2.5, 1e16, "Vuvo Image 2.5 12B", "", {}});
  d.skipped.push_back({"someone/vuvo-3-8b-abliterated", "excluded"});
  d.skipped.push_back({"odd/repo", "line\nbreak and \"quotes\" \\ tab\t é"});
  return d;
}

// An empty string from compare_golden means the text matched the golden file. Rewriting the parsed
// record must reproduce the text byte for byte, so the output is stable.
TEST(DiscoveryWrite, PrettyFileMatchesGoldenAndReadsBack) {
  const Discovery d = sample();
  const std::string text = discovery_to_pretty(d);
  EXPECT_EQ(testing::compare_golden("catalog/hf-discovery.json", text), "");
  auto back = parse_discovery(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, d);
  EXPECT_EQ(discovery_to_pretty(*back), text);
}

// Empty arrays are written as [] on the key's line, with two-space indentation and no newline
// after the closing brace.
TEST(DiscoveryWrite, EmptyDiscovery) {
  auto got =
      parse_discovery(R"({"fetchedAt":"2026-11-18T09:30:00+00:00","models":[],"skipped":[]})");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(discovery_to_pretty(*got),
            "{\n  \"fetchedAt\": \"2026-11-18T09:30:00+00:00\",\n  \"models\": [],\n"
            "  \"skipped\": []\n}");
}

// kind is case-sensitive and also takes the one-key object form with a null value. fetchedAt
// accepts any string but not null. Unknown keys are skipped at both document and model level,
// while a repeated known key fails. A variant that can't be read fails the whole document rather
// than being dropped. A model list needs exactly seven values, a document list exactly three, and
// a skipped entry can't be a single value.
TEST(DiscoveryRead, Table) {
  expect_discovery_reads({
      {"one model", doc_with_models(model_with(R"("chat")")), true},
      {"kind image object form", doc_with_models(model_with(R"({"image":null})")), true},
      {"kind Image", doc_with_models(model_with(R"("Image")")), false, "unknown variant `Image`"},
      {"kind object with 1", doc_with_models(model_with(R"({"image":1})")), false},
      {"no skipped", R"({"fetchedAt":"t","models":[]})", false, "missing field `skipped`"},
      {"skipped null", R"({"fetchedAt":"t","models":[],"skipped":null})", false,
       "invalid type: null"},
      {"models null", R"({"fetchedAt":"t","models":null,"skipped":[]})", false,
       "invalid type: null"},
      {"empty object", "{}", false, "missing field `fetchedAt`"},
      {"fetchedAt not checked", R"({"fetchedAt":"yesterday","models":[],"skipped":[]})", true},
      {"fetchedAt null", R"({"fetchedAt":null,"models":[],"skipped":[]})", false},
      {"version key skipped",
       R"({"version":3,"fetchedAt":"t","models":[],"skipped":[],"extra":{"a":[]}})", true},
      {"note inside model", doc_with_models(model_with(R"("chat")", R"("note":"n")")), true},
      {"family twice", doc_with_models(model_with(R"("chat")", R"("family":"vuvo")")), false,
       "duplicate field `family`"},
      {"vendorRepo null",
       doc_with_models(R"({"family":"f","kind":"chat","generation":3,"paramsB":8,"name":"n",)"
                       R"("vendorRepo":null,"variants":[]})"),
       false, "invalid type: null"},
      {"no name",
       doc_with_models(R"({"family":"f","kind":"chat","generation":3,"paramsB":8,)"
                       R"("vendorRepo":"","variants":[]})"),
       false, "missing field `name`"},
      {"paramsB string",
       doc_with_models(R"({"family":"f","kind":"chat","generation":3,"paramsB":"8","name":"n",)"
                       R"("vendorRepo":"","variants":[]})"),
       false, "invalid type"},
      {"bad variant fails the document",
       doc_with_models(R"({"family":"f","kind":"chat","generation":3,"paramsB":8,"name":"n",)"
                       R"("vendorRepo":"","variants":[{"id":"v"}]})"),
       false, "missing field `format`"},
      {"model list form", doc_with_models(R"(["f","chat",3,8,"n","",[]])"), true},
      {"model list of six", doc_with_models(R"(["f","chat",3,8,"n",""])"), false,
       "invalid length 6"},
      {"model list of eight", doc_with_models(R"(["f","chat",3,8,"n","",[],1])"), false},
      {"skipped list form", R"({"fetchedAt":"t","models":[],"skipped":[["o/r","gated"]]})", true},
      {"skipped list of one", R"({"fetchedAt":"t","models":[],"skipped":[["o/r"]]})", false,
       "invalid length 1"},
      {"document list form", R"(["t",[],[]])", true},
      {"document list of two", R"(["t",[]])", false, "invalid length 2"},
      {"document list of four", R"(["t",[],[],1])", false},
      {"trailing white space",
       R"({"fetchedAt":"t","models":[],"skipped":[]})"
       " \n\r\t",
       true},
      {"second value", R"({"fetchedAt":"t","models":[],"skipped":[]}{})", false,
       "trailing characters"},
      {"trailing character", R"({"fetchedAt":"t","models":[],"skipped":[]} ,)", false,
       "trailing characters"},
      {"129 levels",
       R"({"fetchedAt":"t","models":[],"skipped":[],"x":)" + std::string(128, '[') +
           std::string(128, ']') + "}",
       false},
  });
}

// The integer 3 reads as 3.0 and is written as 3.0. A skipped entry read from its list form is
// written in object form with repo and why keys.
TEST(DiscoveryRead, IntegerGenerationComesBackAsFloat) {
  auto got = parse_discovery(doc_with_models(model_with(R"("chat")")));
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->models.size(), 1u);
  EXPECT_EQ(got->models[0].generation, 3.0);
  EXPECT_NE(discovery_to_pretty(*got).find("\"generation\": 3.0,"), std::string::npos);
  auto skipped = parse_discovery(R"({"fetchedAt":"t","models":[],"skipped":[["o/r","gated"]]})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->skipped.at(0), (Skipped{"o/r", "gated"}));
  EXPECT_NE(discovery_to_pretty(*skipped).find("\"repo\": \"o/r\",\n      \"why\": \"gated\""),
            std::string::npos);
}

}  // namespace
}  // namespace zovodevado::catalog
