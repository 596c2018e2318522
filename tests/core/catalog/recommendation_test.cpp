/*
 * Checks the compact JSON written for recommendation types: each FitReason code with its extra
 * keys, a ModelGate, a Recommendation with only defaults, and a fully filled Recommendation. The
 * fully filled one is compared against a stored golden file. Each check compares the whole output
 * text, so key order, key names and number layout are all pinned.
 */
#include "core/catalog/recommendation.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/support/test_support.h"

namespace zovodevado::catalog {
namespace {

// Each FitCode is written as a snake_case "code" plus the keys that its factory supplies. For
// sizes(code, need, have) the first number goes to needGb and the second to haveGb, so
// sizes(LittleMemoryTotal, 6.0, 3.9) writes haveGb 3.9 and needGb 6.0. That code writes haveGb
// first, while the others write needGb first. A NaN free amount is written as null.
TEST(FitReasonWrite, EveryCodeWithItsKeys) {
  struct Case {
    FitReason reason;
    const char* text;
  };
  const Case cases[] = {
      {FitReason::plain(FitCode::ScanIncomplete), R"({"code":"scan_incomplete"})"},
      {FitReason::plain(FitCode::UnknownModel), R"({"code":"unknown_model"})"},
      {FitReason::plain(FitCode::OldProcessor), R"({"code":"old_processor"})"},
      {FitReason::few_cores(2, 4), R"({"code":"few_cores","have":2,"need":4})"},
      {FitReason::too_slow_on_processor(7.5), R"({"code":"too_slow_on_processor","fileGb":7.5})"},
      {FitReason::sizes(FitCode::LittleMemoryTotal, 6.0, 3.9),
       R"({"code":"little_memory_total","haveGb":3.9,"needGb":6.0})"},
      {FitReason::sizes(FitCode::LittleMemory, 20.0, 15.5),
       R"({"code":"little_memory","needGb":20.0,"haveGb":15.5})"},
      {FitReason::sizes(FitCode::LittleVideoMemory, 20.0, 8.0),
       R"({"code":"little_video_memory","needGb":20.0,"haveGb":8.0})"},
      {FitReason::plain(FitCode::NoUsableGraphics), R"({"code":"no_usable_graphics"})"},
      {FitReason::sizes(FitCode::LittleDisk, 18.5, 10.1),
       R"({"code":"little_disk","needGb":18.5,"haveGb":10.1})"},
      {FitReason::sizes(FitCode::RunsOnGraphics, 6.0, 22.8),
       R"({"code":"runs_on_graphics","needGb":6.0,"haveGb":22.8})"},
      {FitReason::sizes(FitCode::RunsInSharedMemory, 6.0, 44.8),
       R"({"code":"runs_in_shared_memory","needGb":6.0,"haveGb":44.8})"},
      {FitReason::sizes(FitCode::RunsOnProcessor, 6.0, 16.0),
       R"({"code":"runs_on_processor","needGb":6.0,"haveGb":16.0})"},
      {FitReason::memory_busy_now(1.25), R"({"code":"memory_busy_now","freeGb":1.25})"},
      {FitReason::plain(FitCode::NotInApp), R"({"code":"not_in_app"})"},
      {FitReason::plain(FitCode::NeedsOs), R"({"code":"needs_os"})"},
      {FitReason::plain(FitCode::NeedsArch), R"({"code":"needs_arch"})"},
      {FitReason::plain(FitCode::NeedsApple), R"({"code":"needs_apple"})"},
      {FitReason::needs_gpu_vendor(GpuVendor::Nvidia),
       R"({"code":"needs_gpu_vendor","vendor":"nvidia"})"},
      {FitReason::needs_gpu_arch(GpuArch::Blackwell),
       R"({"code":"needs_gpu_arch","arch":"blackwell"})"},
      {FitReason::needs_vram(8.0), R"({"code":"needs_vram","gb":8.0})"},
      {FitReason::plain(FitCode::NoSupportedEngine), R"({"code":"no_supported_engine"})"},
      {FitReason::plain(FitCode::BelowQualityFloor), R"({"code":"below_quality_floor"})"},
      {FitReason::plain(FitCode::NeedsHeadless), R"({"code":"needs_headless"})"},
      {FitReason::plain(FitCode::NotForThisMachine), R"({"code":"not_for_this_machine"})"},
      {FitReason::memory_busy_now(std::numeric_limits<double>::quiet_NaN()),
       R"({"code":"memory_busy_now","freeGb":null})"},
  };
  // The text is compared exactly, so whole numbers must come out with ".0", as in 20.0, and keys
  // must keep their written order.
  for (const Case& c : cases)
    EXPECT_EQ(json::to_compact(c.reason), c.text);
}

// A gate is written as modelId, allowed, verdict and reasons in that order, with reasons as an
// array of reason objects.
TEST(ModelGateWrite, UnknownModel) {
  ModelGate gate{"nope", false, Verdict::WontFit, {FitReason::plain(FitCode::UnknownModel)}};
  EXPECT_EQ(json::to_compact(gate), R"({"modelId":"nope","allowed":false,"verdict":"wont_fit",)"
                                    R"("reasons":[{"code":"unknown_model"}]})");
}

// In a Recommendation with only a few fields set, the default primary pick is written as
// {"kind":"cloud"}. Unset optional members (cloud, engineer, creative) are written as null, and
// empty lists as []. Empty lists are still written, never left out.
TEST(RecommendationWrite, EmptyOptionalsAreNullAndEmptyListsBrackets) {
  Recommendation r;
  r.machine_class = MachineClass::Modest;
  r.local_chat = {"vuvuza-ruve", true, Verdict::Comfortable, {}};
  r.bandwidth = Bandwidth::High;
  EXPECT_EQ(json::to_compact(r),
            R"({"class":"modest","primary":{"kind":"cloud"},"cloud":null,"engineer":null,)"
            R"("localChat":{"modelId":"vuvuza-ruve","allowed":true,"verdict":"comfortable",)"
            R"("reasons":[]},"choices":[],"discovered":[],"creative":null,"engines":[],)"
            R"("bandwidth":"high","ranked":[],"fits":[]})");
}

// Builds a Recommendation with every member and nested optional set, so the golden file covers
// each key the writer can produce.
Recommendation full() {
  Recommendation r;
  r.machine_class = MachineClass::Workstation;
  r.primary = {RecommendedPick::Kind::Local,
               "vuvo-27b",
               "Vuvo 27B",
               "vuvo-27b-q4",
               Placement::Gpu,
               Verdict::Tight};
  // cloud, engineer and creative are set here, so the golden output holds objects where the
  // default reply writes null.
  r.cloud = CloudSuggestion{CloudStrength::Optional, "Tovira Cloud"};
  r.engineer = EngineerPick{"vuvo-27b", "Vuvo 27B", "vuvo-27b-q4", Placement::Unified, true};
  r.local_chat = {"vuvuza-ruve",
                  true,
                  Verdict::Comfortable,
                  {FitReason::sizes(FitCode::RunsOnGraphics, 4.0, 22.8)}};
  // Two choices with different roles and flags, so both values of each flag appear in the golden
  // file.
  r.choices.push_back(
      {"vuvo-27b", "Vuvo 27B", "vuvo-27b-q4", ChoiceRole::Best, true, 18.5, 4.3, false});
  r.choices.push_back(
      {"vuvo-8b", "Vuvo 8B", "vuvo-8b-q4", ChoiceRole::Lighter, false, 6.0, 16.8, true});
  r.discovered.push_back({"hf-vuvo-3-8b", "Vuvo 3 8B", "hf-v", "Q4_K_M", 4.92, 6.92, "apache-2.0",
                          Verdict::Comfortable});
  CreativePick pick;
  pick.model_id = "vuvo-image-1";
  pick.model_name = "Vuvo Image";
  pick.variant_id = "vuvo-image-1-fp8";
  pick.quant = "fp8";
  pick.format = VariantFormat::Fp8;
  pick.engine = "vazovoviru";
  pick.size_gb = 12.0;
  pick.resident_gb = 14.5;
  pick.min_vram_gb = 16.0;
  pick.placement = Placement::Gpu;
  pick.engine_ready = true;
  pick.verified = true;
  pick.license = "apache-2.0";
  r.creative = CreativeAdvice{"vuvo-image-1", "Vuvo Image", CreativeState::Available, pick,
                              CreativeSurface::Chat};
  r.engines.push_back({"llama.cpp", "llama.cpp", EngineState::BuiltIn, true});
  r.engines.push_back({"vllm", "vLLM", EngineState::NotInstalled, false});
  // A ranked entry whose run_hint has its middle member left as std::nullopt, so a null inside a
  // nested object is covered.
  RankedEntry entry;
  entry.model_id = "vuvo-27b";
  entry.name = "Vuvo 27B";
  entry.arch = ModelArch::Moe;
  entry.verdict = Verdict::Tight;
  entry.variant_id = "vuvo-27b-nvfp4";
  entry.quant = "NVFP4";
  entry.engine = "vllm";
  entry.engine_name = "vLLM";
  entry.needs_free_gb = 20.0;
  entry.run_hint = RunHint{"https://example.invalid", std::nullopt, "MIT"};
  entry.reasons = {FitReason::needs_gpu_arch(GpuArch::Blackwell)};
  r.ranked.push_back(entry);
  RankedModel m;
  m.model_id = "vuvo-27b";
  m.name = "Vuvo 27B";
  m.family = "vuvo";
  m.generation = 3.8;
  m.roles = {"chat", "engineer"};
  m.rank = 10;
  m.installable = true;
  m.verdict = Verdict::Tight;
  m.variant = "Q4_K_M";
  m.variant_id = "vuvo-27b-q4";
  m.setup_variant_id = "vuvo-27b-q4";
  m.placement = Placement::Gpu;
  m.need_gb = 18.5;
  m.budget_gb = 22.8;
  m.headroom_gb = 4.3;
  m.file_gb = 16.5;
  // A variant option with a reason attached. The vector keeps its own copy of it.
  VariantOption option;
  option.id = "vuvo-27b-q4";
  option.quant = "Q4_K_M";
  option.engine = "llama.cpp";
  option.engine_name = "llama.cpp";
  option.engine_state = EngineState::BuiltIn;
  option.app_support = true;
  option.status = VerifiedStatus::Verified;
  option.size_gb = 16.5;
  option.need_gb = 18.5;
  option.budget_gb = 22.8;
  option.verdict = Verdict::Tight;
  option.placement = Placement::Gpu;
  option.reasons = {FitReason::sizes(FitCode::RunsOnGraphics, 18.5, 22.8)};
  m.variants.push_back(option);
  VariantOption copy = option;  // a second option built from a copy of the first
  // Clearing reasons on option after push_back touches neither the pushed element nor copy, so
  // both variants written still carry the RunsOnGraphics reason.
  option.reasons.clear();
  // The second variant has no placement and an infinite need, which puts an absent optional and a
  // non-finite number into the golden output.
  copy.placement = std::nullopt;
  copy.id = "vuvo-27b-q8";
  copy.need_gb = std::numeric_limits<double>::infinity();
  m.variants.push_back(copy);
  r.fits.push_back(m);
  // A fits entry with only its identity fields and the image kind set, so the golden file also
  // covers a model that keeps every other default.
  RankedModel none;
  none.model_id = "vuvo-image-1";
  none.name = "Vuvo Image";
  none.family = "vuvo-image";
  none.generation = 1.0;
  none.kind = ModelKind::Image;
  r.fits.push_back(none);
  return r;
}

TEST(RecommendationWrite, FullReplyMatchesGolden) {
  // The test passes only when compare_golden returns empty text for the written reply.
  EXPECT_EQ(testing::compare_golden("catalog/recommendation.json", json::to_compact(full())), "");
}

}  // namespace
}  // namespace zovodevado::catalog
