/*
 * Turns recommendation results into JSON. Each enumeration has a names table and a name_of that
 * indexes it by the enum's value. Each result record has a write that emits an object with fixed
 * camelCase keys in a fixed order, passing nested records and enum fields to member() and
 * floating-point fields through the local num helpers to write_f64. FitReason is built by named
 * factories that set its code and only the payload fields that code uses, and its write emits just
 * those fields for that code.
 */
#include "core/catalog/recommendation.h"

#include <array>

#include "core/catalog/record_io.h"

namespace zovodevado::catalog {

namespace {

// Each table below is indexed by the value of its enumeration, so entry order must match the
// enum's declaration order and the array size its number of values. For example, a MachineClass
// with value 2 is named "strong".
constexpr std::array<std::string_view, 4> kMachineClassNames{"limited", "modest", "strong",
                                                             "workstation"};
constexpr std::array<std::string_view, 3> kVerdictNames{"comfortable", "tight", "wont_fit"};
constexpr std::array<std::string_view, 3> kPlacementNames{"gpu", "unified", "cpu"};
constexpr std::array<std::string_view, 2> kBandwidthNames{"high", "low"};
constexpr std::array<std::string_view, 3> kEngineStateNames{"built_in", "installed",
                                                            "not_installed"};
constexpr std::array<std::string_view, 2> kCatalogSourceNames{"built_in", "data_folder"};
constexpr std::array<std::string_view, 3> kChoiceRoleNames{"best", "lighter", "smarter"};
constexpr std::array<std::string_view, 2> kCloudStrengthNames{"needed", "optional"};
constexpr std::array<std::string_view, 3> kCreativeStateNames{"coming_soon", "available",
                                                              "nothing_fits"};
constexpr std::array<std::string_view, 2> kCreativeSurfaceNames{"chat", "agents"};
// 25 names, one per FitCode value in declaration order; these are the "code" strings of each
// written FitReason.
constexpr std::array<std::string_view, 25> kFitCodeNames{"scan_incomplete",
                                                         "unknown_model",
                                                         "old_processor",
                                                         "few_cores",
                                                         "too_slow_on_processor",
                                                         "little_memory_total",
                                                         "little_memory",
                                                         "little_video_memory",
                                                         "no_usable_graphics",
                                                         "little_disk",
                                                         "runs_on_graphics",
                                                         "runs_in_shared_memory",
                                                         "runs_on_processor",
                                                         "memory_busy_now",
                                                         "not_in_app",
                                                         "needs_os",
                                                         "needs_arch",
                                                         "needs_apple",
                                                         "needs_gpu_vendor",
                                                         "needs_gpu_arch",
                                                         "needs_vram",
                                                         "no_supported_engine",
                                                         "below_quality_floor",
                                                         "needs_headless",
                                                         "not_for_this_machine"};

// Maps an enum to its name by casting it to an index, so the caller's value must lie within the
// table.
template <class E, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& names, E v) {
  return names[static_cast<std::size_t>(v)];
}

// Emits the key and then the value through write_f64, so fit sizes and other doubles share
// write_f64's number form instead of going through member().
void num(json::Writer& w, std::string_view key, double d) {
  w.key(key);
  write_f64(w, d);
}

// Same as the overload above for an optional double; the form an empty optional takes is left to
// write_f64.
void num(json::Writer& w, std::string_view key, const std::optional<double>& d) {
  w.key(key);
  write_f64(w, d);
}

}  // namespace

std::string_view name_of(MachineClass v) {
  return lookup(kMachineClassNames, v);
}
std::string_view name_of(Verdict v) {
  return lookup(kVerdictNames, v);
}
std::string_view name_of(Placement v) {
  return lookup(kPlacementNames, v);
}
std::string_view name_of(Bandwidth v) {
  return lookup(kBandwidthNames, v);
}
std::string_view name_of(EngineState v) {
  return lookup(kEngineStateNames, v);
}
std::string_view name_of(CatalogSource v) {
  return lookup(kCatalogSourceNames, v);
}
std::string_view name_of(ChoiceRole v) {
  return lookup(kChoiceRoleNames, v);
}
std::string_view name_of(CloudStrength v) {
  return lookup(kCloudStrengthNames, v);
}
std::string_view name_of(CreativeState v) {
  return lookup(kCreativeStateNames, v);
}
std::string_view name_of(CreativeSurface v) {
  return lookup(kCreativeSurfaceNames, v);
}
std::string_view name_of(FitCode v) {
  return lookup(kFitCodeNames, v);
}

// Enumerations are written as strings from the tables above; for example, Verdict value 2 is
// written as "wont_fit".
void write(json::Writer& w, const MachineClass& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const Verdict& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const Placement& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const Bandwidth& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const EngineState& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const CatalogSource& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const ChoiceRole& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const CloudStrength& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const CreativeState& v) {
  w.string(name_of(v));
}
void write(json::Writer& w, const CreativeSurface& v) {
  w.string(name_of(v));
}

// Base of every factory below: a FitReason with only its code set and every payload field left at
// its default.
FitReason FitReason::plain(FitCode code) {
  FitReason r;
  r.code = code;
  return r;
}
// have and need are stored as given, and write emits them under the keys "have" and "need".
FitReason FitReason::few_cores(std::uint32_t have, std::uint32_t need) {
  FitReason r = plain(FitCode::FewCores);
  r.have = have;
  r.need = need;
  return r;
}
FitReason FitReason::too_slow_on_processor(double file_gb) {
  FitReason r = plain(FitCode::TooSlowOnProcessor);
  r.file_gb = file_gb;
  return r;
}
// Shared by every code that reports a need against a have; the caller picks the code. write emits
// the two sizes only for LittleMemoryTotal and the LittleMemory group below, so any other code
// drops them.
FitReason FitReason::sizes(FitCode code, double need_gb, double have_gb) {
  FitReason r = plain(code);
  r.need_gb = need_gb;
  r.have_gb = have_gb;
  return r;
}
FitReason FitReason::memory_busy_now(double free_gb) {
  FitReason r = plain(FitCode::MemoryBusyNow);
  r.free_gb = free_gb;
  return r;
}
FitReason FitReason::needs_gpu_vendor(GpuVendor vendor) {
  FitReason r = plain(FitCode::NeedsGpuVendor);
  r.vendor = vendor;
  return r;
}
FitReason FitReason::needs_gpu_arch(GpuArch arch) {
  FitReason r = plain(FitCode::NeedsGpuArch);
  r.arch = arch;
  return r;
}
FitReason FitReason::needs_vram(double gb) {
  FitReason r = plain(FitCode::NeedsVram);
  r.gb = gb;
  return r;
}

// Writes "code" first, then only the payload that code's factory fills. For example, few_cores(4,
// 8) becomes an object with code "few_cores", have 4 and need 8. Codes without a payload fall to
// default and write the code alone.
void write(json::Writer& w, const FitReason& v) {
  w.begin_object().member("code", name_of(v.code));
  switch (v.code) {
    case FitCode::FewCores:
      w.member("have", v.have).member("need", v.need);
      break;
    case FitCode::TooSlowOnProcessor:
      num(w, "fileGb", v.file_gb);
      break;
    // LittleMemoryTotal writes haveGb before needGb, the reverse of the group below; both carry
    // the same pair set by sizes().
    case FitCode::LittleMemoryTotal:
      num(w, "haveGb", v.have_gb);
      num(w, "needGb", v.need_gb);
      break;
    case FitCode::LittleMemory:
    case FitCode::LittleVideoMemory:
    case FitCode::LittleDisk:
    case FitCode::RunsOnGraphics:
    case FitCode::RunsInSharedMemory:
    case FitCode::RunsOnProcessor:
      num(w, "needGb", v.need_gb);
      num(w, "haveGb", v.have_gb);
      break;
    case FitCode::MemoryBusyNow:
      num(w, "freeGb", v.free_gb);
      break;
    case FitCode::NeedsGpuVendor:
      w.member("vendor", v.vendor);
      break;
    case FitCode::NeedsGpuArch:
      w.member("arch", v.arch);
      break;
    case FitCode::NeedsVram:
      num(w, "gb", v.gb);
      break;
    default:
      break;
  }
  w.end_object();
}

// A cloud pick writes only kind "cloud". modelId, name, variant, placement and verdict are written
// only for local picks, so whatever those fields hold on a cloud pick is dropped.
void write(json::Writer& w, const RecommendedPick& v) {
  w.begin_object();
  if (v.kind == RecommendedPick::Kind::Cloud) {
    w.member("kind", "cloud");
  } else {
    w.member("kind", "local")
        .member("modelId", v.model_id)
        .member("name", v.name)
        .member("variant", v.variant)
        .member("placement", v.placement)
        .member("verdict", v.verdict);
  }
  w.end_object();
}

void write(json::Writer& w, const CloudSuggestion& v) {
  w.begin_object().member("strength", v.strength).member("model", v.model).end_object();
}

void write(json::Writer& w, const EngineerPick& v) {
  w.begin_object()
      .member("modelId", v.model_id)
      .member("name", v.name)
      .member("variant", v.variant)
      .member("placement", v.placement)
      .member("installable", v.installable)
      .end_object();
}

void write(json::Writer& w, const ModelGate& v) {
  w.begin_object()
      .member("modelId", v.model_id)
      .member("allowed", v.allowed)
      .member("verdict", v.verdict)
      .member("reasons", v.reasons)
      .end_object();
}

// The member() chain is broken for needGb and headroomGb and then resumed, so the sizes sit
// between preselected and discovered in the output; moving the num calls would change that key
// order.
void write(json::Writer& w, const ModelChoice& v) {
  w.begin_object()
      .member("modelId", v.model_id)
      .member("name", v.name)
      .member("variantId", v.variant_id)
      .member("role", v.role)
      .member("preselected", v.preselected);
  num(w, "needGb", v.need_gb);
  num(w, "headroomGb", v.headroom_gb);
  w.member("discovered", v.discovered).end_object();
}

void write(json::Writer& w, const DiscoveredFit& v) {
  w.begin_object()
      .member("modelId", v.model_id)
      .member("name", v.name)
      .member("variantId", v.variant_id)
      .member("quant", v.quant);
  num(w, "sizeGb", v.size_gb);
  num(w, "needGb", v.need_gb);
  w.member("license", v.license).member("verdict", v.verdict).end_object();
}

// Key order is modelId through engine, then the four sizes through num, then placement onward to
// commercialUse.
void write(json::Writer& w, const CreativePick& v) {
  w.begin_object()
      .member("modelId", v.model_id)
      .member("modelName", v.model_name)
      .member("variantId", v.variant_id)
      .member("quant", v.quant)
      .member("format", v.format)
      .member("engine", v.engine);
  num(w, "sizeGb", v.size_gb);
  num(w, "residentGb", v.resident_gb);
  num(w, "minVramGb", v.min_vram_gb);
  num(w, "minRamGb", v.min_ram_gb);
  w.member("placement", v.placement)
      .member("engineReady", v.engine_ready)
      .member("verified", v.verified)
      .member("license", v.license)
      .member("commercialUse", v.commercial_use)
      .end_object();
}

void write(json::Writer& w, const CreativeAdvice& v) {
  w.begin_object()
      .member("modelId", v.model_id)
      .member("name", v.name)
      .member("state", v.state)
      .member("pick", v.pick)
      .member("livesIn", v.lives_in)
      .end_object();
}

void write(json::Writer& w, const EngineRow& v) {
  w.begin_object()
      .member("id", v.id)
      .member("name", v.name)
      .member("state", v.state)
      .member("appSupport", v.app_support)
      .end_object();
}

// needsFreeGb sits between setUpInApp and runHint because the chain is split around the num call.
void write(json::Writer& w, const RankedEntry& v) {
  w.begin_object()
      .member("modelId", v.model_id)
      .member("name", v.name)
      .member("arch", v.arch)
      .member("verdict", v.verdict)
      .member("variantId", v.variant_id)
      .member("quant", v.quant)
      .member("engine", v.engine)
      .member("engineName", v.engine_name)
      .member("setUpInApp", v.set_up_in_app);
  num(w, "needsFreeGb", v.needs_free_gb);
  w.member("runHint", v.run_hint).member("reasons", v.reasons).end_object();
}

// The field auto_ is written under the key "auto".
void write(json::Writer& w, const VariantOption& v) {
  w.begin_object()
      .member("id", v.id)
      .member("format", v.format)
      .member("quant", v.quant)
      .member("engine", v.engine)
      .member("engineName", v.engine_name)
      .member("engineState", v.engine_state)
      .member("appSupport", v.app_support)
      .member("auto", v.auto_)
      .member("status", v.status);
  num(w, "sizeGb", v.size_gb);
  num(w, "needGb", v.need_gb);
  num(w, "budgetGb", v.budget_gb);
  w.member("verdict", v.verdict)
      .member("placement", v.placement)
      .member("reasons", v.reasons)
      .end_object();
}

// generation is written through num like the sizes, not through member().
void write(json::Writer& w, const RankedModel& v) {
  w.begin_object().member("modelId", v.model_id).member("name", v.name).member("family", v.family);
  num(w, "generation", v.generation);
  w.member("kind", v.kind)
      .member("arch", v.arch)
      .member("recommended", v.recommended)
      .member("roles", v.roles)
      .member("rank", v.rank)
      .member("installable", v.installable)
      .member("verdict", v.verdict)
      .member("variant", v.variant)
      .member("variantId", v.variant_id)
      .member("setupVariantId", v.setup_variant_id)
      .member("placement", v.placement);
  num(w, "needGb", v.need_gb);
  num(w, "budgetGb", v.budget_gb);
  num(w, "headroomGb", v.headroom_gb);
  num(w, "fileGb", v.file_gb);
  w.member("reasons", v.reasons).member("variants", v.variants).end_object();
}

// machine_class is written under the key "class"; the other members follow in the order listed
// here, ending with fits.
void write(json::Writer& w, const Recommendation& v) {
  w.begin_object()
      .member("class", v.machine_class)
      .member("primary", v.primary)
      .member("cloud", v.cloud)
      .member("engineer", v.engineer)
      .member("localChat", v.local_chat)
      .member("choices", v.choices)
      .member("discovered", v.discovered)
      .member("creative", v.creative)
      .member("engines", v.engines)
      .member("bandwidth", v.bandwidth)
      .member("ranked", v.ranked)
      .member("fits", v.fits)
      .end_object();
}

}  // namespace zovodevado::catalog
