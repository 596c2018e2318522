/*
 * Checks how json::parse_record reads a CatalogModel: which keys are required, what defaults the
 * optional ones take, and how wrong types, nulls, duplicate keys, unknown keys and the positional
 * list form are judged. model_with builds a valid model around one variant and appends extra
 * members before the closing brace, so each table row differs from a known-good record by a single
 * change. The last two tests check RunHint's written form and the spelling of the model enums.
 */
#include "core/catalog/catalog_model.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/catalog/read_cases.h"

namespace zovodevado::catalog {
namespace {

using test::expect_reads;

// A complete variant object carried by every model built here, so a failure comes from the model's
// own members rather than from the variant.
constexpr const char* kVariant =
    R"({"id":"v","format":"gguf","quant":"Q4_K_M","engine":"llama.cpp","size_gb":1,)"
    R"("min_memory_gb":2,"status":"verified"})";

// Returns the base model with extra appended as further members, for example
// model_with(R"("rank":0)") ends in ...,"variants":[{...}],"rank":0}; an empty extra leaves the
// base unchanged.
std::string model_with(const std::string& extra) {
  std::string s =
      R"({"id":"m","name":"M","family":"vuvo","generation":4,"kind":"chat","status":"shipping",)"
      R"("variants":[)" +
      std::string(kVariant) + "]";
  // The comma is added only when something follows, because a comma just before the closing brace
  // would make the text invalid JSON.
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// Only required keys are given, so each optional field must come back at its default: empty lists,
// zero numbers, absent optionals, false flags and the dense architecture.
TEST(CatalogModelRead, RequiredKeysOnlyTakeDefaults) {
  auto m = json::parse_record<CatalogModel>(model_with(""));
  ASSERT_TRUE(m) << m.error().text;
  // generation is written as the integer 4 yet equals 4.0, so an integer is accepted where the
  // field is floating point.
  EXPECT_EQ(m->generation, 4.0);
  EXPECT_TRUE(m->roles.empty());
  EXPECT_TRUE(m->x86_needs.empty());
  EXPECT_EQ(m->rank, 0u);
  EXPECT_EQ(m->params_b, 0.0);
  EXPECT_EQ(m->cpu_max_file_gb, std::nullopt);
  EXPECT_EQ(m->license, std::nullopt);
  EXPECT_EQ(m->commercial_use, std::nullopt);
  EXPECT_EQ(m->active_params_b, std::nullopt);
  EXPECT_EQ(m->ram_constrained_for, std::nullopt);
  EXPECT_EQ(m->run_hint, std::nullopt);
  EXPECT_FALSE(m->low_bit_ok);
  EXPECT_FALSE(m->approved);
  EXPECT_EQ(m->arch, ModelArch::Dense);
  ASSERT_EQ(m->variants.size(), 1u);
}

// The rank rows pin rank to the unsigned 32-bit range: 4294967295 reads, while 4294967296, -1 and
// even the whole number 10.0 fail. Null is refused for fields that have a default but accepted for
// optionals such as license and run_hint. A repeated known key fails, while a repeated unknown key
// is skipped as long as its value is well-formed. The list form must hold exactly twenty values.
TEST(CatalogModelRead, Table) {
  // v is kept as a string so the empty-variants row can cut the variant out of the base text:
  // find("[{") locates the array, and v.size() + 2 spans the opening bracket, the variant and the
  // closing bracket, which are replaced by [].
  const std::string v = kVariant;
  expect_reads<CatalogModel>({
      {"rank max", model_with(R"("rank":4294967295)"), true},
      {"rank zero", model_with(R"("rank":0)"), true},
      {"rank 10.0", model_with(R"("rank":10.0)"), false, "invalid type"},
      {"rank -1", model_with(R"("rank":-1)"), false, "invalid"},
      {"rank too large", model_with(R"("rank":4294967296)"), false},
      {"generation string",
       R"({"id":"m","name":"M","family":"f","generation":"4","kind":"chat","status":"shipping",)"
       R"("variants":[]})",
       false, "invalid type"},
      {"license null", model_with(R"("license":null)"), true},
      {"low_bit_ok null", model_with(R"("low_bit_ok":null)"), false, "invalid type: null"},
      {"roles null", model_with(R"("roles":null)"), false, "invalid type: null"},
      {"arch null", model_with(R"("arch":null)"), false, "invalid type"},
      {"params null", model_with(R"("params_b":null)"), false, "invalid type: null"},
      {"kind Chat",
       R"({"id":"m","name":"M","family":"f","generation":1,"kind":"Chat","status":"shipping",)"
       R"("variants":[]})",
       false, "unknown variant `Chat`"},
      {"kind object image",
       R"({"id":"m","name":"M","family":"f","generation":1,"kind":{"image":null},)"
       R"("status":"shipping","variants":[]})",
       true},
      {"kind object with 1",
       R"({"id":"m","name":"M","family":"f","generation":1,"kind":{"image":1},)"
       R"("status":"shipping","variants":[]})",
       false},
      {"arch unknown", model_with(R"("arch":"sparse")"), false, "unknown variant `sparse`"},
      {"id twice", model_with(R"("id":"m")"), false, "duplicate field `id`"},
      {"unknown key twice", model_with(R"("note":1,"note":{"x":[]})"), true},
      {"unknown key malformed", model_with(R"("note":{"x":})"), false},
      {"unknown key null", model_with(R"("source":null)"), true},
      {"missing name and status",
       R"({"id":"m","family":"f","generation":1,"kind":"chat","variants":[]})", false,
       "missing field `name`"},
      {"empty variants", model_with("").replace(model_with("").find("[{"), v.size() + 2, "[]"),
       true},
      {"unknown x86 word", model_with(R"("x86_needs":["sse9"])"), true},
      {"run hint empty", model_with(R"("run_hint":{})"), true},
      {"run hint null", model_with(R"("run_hint":null)"), true},
      {"run hint link twice", model_with(R"("run_hint":{"link":"a","link":"a"})"), false,
       "duplicate field `link`"},
      {"run hint list form", model_with(R"("run_hint":["l","c"])"), true},
      {"run hint list of four", model_with(R"("run_hint":["l","c","x",null])"), false},
      {"roles with number", model_with(R"("roles":["chat",1])"), false, "invalid type"},
      {"roles empty", model_with(R"("roles":[])"), true},
      {"list of twenty",
       R"(["m","M","f",1,"chat",[],0,0,"shipping",[],null,null,null,false,"dense",null,false,)"
       R"(null,null,[)" +
           v + "]]",
       true},
      {"list of nineteen",
       R"(["m","M","f",1,"chat",[],0,0,"shipping",[],null,null,null,false,"dense",null,false,)"
       R"(null,null])",
       false, "invalid length 19"},
      {"list of twenty-one",
       R"(["m","M","f",1,"chat",[],0,0,"shipping",[],null,null,null,false,"dense",null,false,)"
       R"(null,null,[],1])",
       false},
  });
}

// Unknown keys inside run_hint, such as extra, are skipped and a null license stays absent. In the
// compact write all three fields appear in the order link, command, license, with absent ones as
// null.
TEST(CatalogModelRead, RunHintValuesAndReplyForm) {
  auto m = json::parse_record<CatalogModel>(
      model_with(R"("run_hint":{"command":"run it","license":null,"extra":[1]})"));
  ASSERT_TRUE(m) << m.error().text;
  ASSERT_TRUE(m->run_hint);
  EXPECT_EQ(*m->run_hint, (RunHint{std::nullopt, "run it", std::nullopt}));
  RunHint copy = *m->run_hint;
  EXPECT_EQ(json::to_compact(copy), R"({"link":null,"command":"run it","license":null})");
}

// name_of gives the lowercase spelling used in the JSON, and to_compact writes an enum as that
// same name in quotes.
TEST(ModelEnums, Names) {
  EXPECT_EQ(name_of(ModelKind::Image), "image");
  EXPECT_EQ(name_of(ModelStatus::Discovered), "discovered");
  EXPECT_EQ(name_of(ModelArch::Moe), "moe");
  EXPECT_EQ(json::to_compact(ModelKind::Chat), R"("chat")");
}

}  // namespace
}  // namespace zovodevado::catalog
