/*
 * Checks how HfConfig, HfPublisher and HfFamily are read from JSON text with json::parse_record,
 * in both the keyed object form and the positional array form. Table tests go through
 * expect_reads, which only checks whether each text reads and, on a refusal, that the error text
 * holds the expected part. Separate assertions then check the values of a few results. The last
 * test checks hf_config_field_index, which maps an exact key name to its position in the
 * positional form.
 */
#include "core/catalog/hf_config.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/catalog/read_cases.h"

namespace zovodevado::catalog {
namespace {

using test::expect_reads;

// An empty object must give a value equal to a default-built HfConfig, and each default is also
// checked one by one so a changed default shows which field moved.
TEST(HfConfigRead, EmptyObjectIsTheDefaults) {
  auto got = json::parse_record<HfConfig>("{}");
  // ASSERT stops the test before the result is dereferenced when it holds an error, and streams
  // the reader's error text into the failure.
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, HfConfig{});
  EXPECT_EQ(got->api_base, "https://huggingface.co");
  EXPECT_EQ(got->ttl_hours, 24u);
  EXPECT_EQ(got->repos_per_search, 6u);
  EXPECT_EQ(got->overhead_gb, 2.0);
  EXPECT_EQ(got->min_gb_per_billion_params, 0.2);
  EXPECT_EQ(got->max_requests, 60u);
  EXPECT_EQ(got->max_file_gb, 80.0);
  EXPECT_TRUE(got->exclude_name_tokens.empty());
  EXPECT_TRUE(got->chat_families.empty());
  EXPECT_TRUE(got->allowed_families.empty());
  EXPECT_TRUE(got->wanted_quants.empty());
  EXPECT_TRUE(got->publishers.empty());
  EXPECT_TRUE(got->families.empty());
}

// Integer fields refuse a number written with a fraction part, even 24.0. ttl_hours takes the full
// unsigned 64-bit maximum, while max_requests refuses 4294967296 (2^32) and -1. Unknown keys are
// skipped whatever their value, a repeated key is refused, and null is refused for fields that are
// not optional. The positional form takes up to thirteen elements and refuses a fourteenth.
TEST(HfConfigRead, Table) {
  expect_reads<HfConfig>({
      {"ttl 24.0", R"({"ttl_hours":24.0})", false, "invalid type"},
      {"ttl u64 max", R"({"ttl_hours":18446744073709551615})", true},
      {"max requests too large", R"({"max_requests":4294967296})", false},
      {"max requests negative", R"({"max_requests":-1})", false},
      {"max file integer", R"({"max_file_gb":80})", true},
      {"overhead negative", R"({"overhead_gb":-1})", true},
      {"api base null", R"({"api_base":null})", false, "invalid type: null"},
      {"publishers null", R"({"publishers":null})", false, "invalid type: null"},
      {"families null", R"({"families":null})", false, "invalid type: null"},
      {"publishers empty", R"({"publishers":[],"families":[]})", true},
      {"free text keys", R"({"note":"x","image_quant_floor":{"a":[1]}})", true},
      {"ttl twice", R"({"ttl_hours":1,"ttl_hours":1})", false, "duplicate field `ttl_hours`"},
      {"list of two", R"(["https://hub.invalid",12])", true},
      {"list of thirteen", R"(["a",1,2,3,4,[],[],[],5,6,[],[],[]])", true},
      {"list of fourteen", R"(["a",1,2,3,4,[],[],[],5,6,[],[],[],1])", false},
  });
  // Setting one key must leave every other field at its default, so the whole value is compared
  // against a default config with only ttl_hours changed.
  auto only_ttl = json::parse_record<HfConfig>(R"({"ttl_hours":48})");
  ASSERT_TRUE(only_ttl);
  HfConfig expected;
  expected.ttl_hours = 48;
  EXPECT_EQ(*only_ttl, expected);
  // The positional form fills fields in order (api_base, then ttl_hours), and fields past the end
  // of the array keep their defaults, as repos_per_search stays 6.
  auto list = json::parse_record<HfConfig>(R"(["https://hub.invalid",12])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->api_base, "https://hub.invalid");
  EXPECT_EQ(list->ttl_hours, 12u);
  EXPECT_EQ(list->repos_per_search, 6u);
  // A negative overhead is kept as written rather than refused or clamped, and the integer 80 is
  // accepted for the floating max_file_gb.
  auto overhead = json::parse_record<HfConfig>(R"({"overhead_gb":-1,"max_file_gb":80})");
  ASSERT_TRUE(overhead);
  EXPECT_EQ(overhead->overhead_gb, -1.0);
}

// kind must be a known lowercase variant name, given as a string or as a one-key object whose
// value is null. family may be absent or null, and both give std::nullopt. org is checked before
// kind, so an empty object reports org. The positional form takes two or three elements.
TEST(HfPublisherRead, Table) {
  expect_reads<HfPublisher>({
      {"quantizer without family", R"({"org":"unsloth","kind":"quantizer"})", true},
      {"family null", R"({"org":"unsloth","kind":"quantizer","family":null})", true},
      {"kind Vendor", R"({"org":"o","kind":"Vendor"})", false, "unknown variant `Vendor`"},
      {"kind object form", R"({"org":"o","kind":{"vendor":null}})", true},
      {"neither", R"({})", false, "missing field `org`"},
      {"no kind", R"({"org":"o"})", false, "missing field `kind`"},
      {"list of two", R"(["o","vendor"])", true},
      {"list of three", R"(["o","vendor","vuvo"])", true},
      {"list of one", R"(["o"])", false, "invalid length 1"},
      {"list of four", R"(["o","vendor",null,1])", false},
  });
  auto p = json::parse_record<HfPublisher>(R"({"org":"unsloth","kind":"quantizer","family":null})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (HfPublisher{"unsloth", PublisherKind::Quantizer, std::nullopt}));
  // The object form of an enum value reads to the same variant as its plain name.
  auto vendor = json::parse_record<HfPublisher>(R"({"org":"o","kind":{"vendor":null}})");
  ASSERT_TRUE(vendor);
  EXPECT_EQ(vendor->kind, PublisherKind::Vendor);
}

// All four HfFamily fields are required, including vendor_orgs, which may be an empty array. The
// positional form therefore needs exactly four elements.
TEST(HfFamilyRead, Table) {
  expect_reads<HfFamily>({
      {"all four", R"({"family":"vuvo","display":"Vuvo","search":"vuvo","vendor_orgs":["V"]})",
       true},
      {"empty vendor orgs", R"({"family":"f","display":"F","search":"f","vendor_orgs":[]})", true},
      {"no vendor orgs", R"({"family":"f","display":"F","search":"f"})", false,
       "missing field `vendor_orgs`"},
      {"nothing", R"({})", false, "missing field `family`"},
      {"list of four", R"(["f","F","f",[]])", true},
      {"list of three", R"(["f","F","f"])", false, "invalid length 3"},
  });
}

// The index is the field's place in the positional form, from 0 for api_base to 12 for families,
// the thirteenth and last. Matching is exact and case-sensitive, and an unknown key gives
// std::nullopt.
TEST(HfConfigFields, IndexOfEachKey) {
  EXPECT_EQ(hf_config_field_index("api_base"), 0u);
  EXPECT_EQ(hf_config_field_index("min_gb_per_billion_params"), 4u);
  EXPECT_EQ(hf_config_field_index("max_requests"), 8u);
  EXPECT_EQ(hf_config_field_index("families"), 12u);
  EXPECT_EQ(hf_config_field_index("note"), std::nullopt);
  EXPECT_EQ(hf_config_field_index("API_BASE"), std::nullopt);
}

}  // namespace
}  // namespace zovodevado::catalog
