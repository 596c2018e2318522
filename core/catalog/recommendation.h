#pragma once
// The records that tell the page how well each catalog model suits this computer: the whole
// `Recommendation` of the hardware_scan reply, the `ModelGate` of the hardware_gate reply, and
// every record nested in them. Write only, compact form, every key always written (absent values
// as null), numbers in the shortest round-trip layout, non-finite numbers as null.
//
// The values are computed by the recommendation and judging code; these are plain values that
// copy deeply. Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/writer.h"
#include "core/catalog/catalog_model.h"
#include "core/catalog/hardware_records.h"
#include "core/catalog/variant.h"

namespace zovodevado::catalog {

enum class MachineClass : std::uint8_t { Limited, Modest, Strong, Workstation };
enum class Verdict : std::uint8_t { Comfortable, Tight, WontFit };
enum class Placement : std::uint8_t { Gpu, Unified, Cpu };
enum class Bandwidth : std::uint8_t { High, Low };
enum class EngineState : std::uint8_t { BuiltIn, Installed, NotInstalled };
enum class CatalogSource : std::uint8_t { BuiltIn, DataFolder };
enum class ChoiceRole : std::uint8_t { Best, Lighter, Smarter };
enum class CloudStrength : std::uint8_t { Needed, Optional };
enum class CreativeState : std::uint8_t { ComingSoon, Available, NothingFits };
enum class CreativeSurface : std::uint8_t { Chat, Agents };

std::string_view name_of(MachineClass v);
std::string_view name_of(Verdict v);
std::string_view name_of(Placement v);
std::string_view name_of(Bandwidth v);
std::string_view name_of(EngineState v);
std::string_view name_of(CatalogSource v);
std::string_view name_of(ChoiceRole v);
std::string_view name_of(CloudStrength v);
std::string_view name_of(CreativeState v);
std::string_view name_of(CreativeSurface v);
void write(json::Writer& w, const MachineClass& v);
void write(json::Writer& w, const Verdict& v);
void write(json::Writer& w, const Placement& v);
void write(json::Writer& w, const Bandwidth& v);
void write(json::Writer& w, const EngineState& v);
void write(json::Writer& w, const CatalogSource& v);
void write(json::Writer& w, const ChoiceRole& v);
void write(json::Writer& w, const CloudStrength& v);
void write(json::Writer& w, const CreativeState& v);
void write(json::Writer& w, const CreativeSurface& v);

// The reason codes, in declaration order.
enum class FitCode : std::uint8_t {
  ScanIncomplete,
  UnknownModel,
  OldProcessor,
  FewCores,            // have, need
  TooSlowOnProcessor,  // fileGb
  LittleMemoryTotal,   // haveGb, needGb (this order)
  LittleMemory,        // needGb, haveGb
  LittleVideoMemory,   // needGb, haveGb
  NoUsableGraphics,
  LittleDisk,          // needGb, haveGb
  RunsOnGraphics,      // needGb, haveGb
  RunsInSharedMemory,  // needGb, haveGb
  RunsOnProcessor,     // needGb, haveGb
  MemoryBusyNow,       // freeGb
  NotInApp,
  NeedsOs,
  NeedsArch,
  NeedsApple,
  NeedsGpuVendor,  // vendor
  NeedsGpuArch,    // arch
  NeedsVram,       // gb
  NoSupportedEngine,
  BelowQualityFloor,
  NeedsHeadless,
  NotForThisMachine,
};
std::string_view name_of(FitCode v);

// One reason why a model or variant fits or does not. Only the values its code carries are
// written; build it with the named constructors.
struct FitReason {
  FitCode code = FitCode::ScanIncomplete;
  std::uint32_t have = 0;
  std::uint32_t need = 0;
  double need_gb = 0.0;
  double have_gb = 0.0;
  double file_gb = 0.0;
  double free_gb = 0.0;
  double gb = 0.0;
  GpuVendor vendor = GpuVendor::Other;
  GpuArch arch = GpuArch::Older;

  // A reason that carries no value.
  static FitReason plain(FitCode code);
  static FitReason few_cores(std::uint32_t have, std::uint32_t need);
  static FitReason too_slow_on_processor(double file_gb);
  // One of the codes that carry a need and a have in GB (little_memory_total, little_memory,
  // little_video_memory, little_disk, runs_on_graphics, runs_in_shared_memory,
  // runs_on_processor).
  static FitReason sizes(FitCode code, double need_gb, double have_gb);
  static FitReason memory_busy_now(double free_gb);
  static FitReason needs_gpu_vendor(GpuVendor vendor);
  static FitReason needs_gpu_arch(GpuArch arch);
  static FitReason needs_vram(double gb);

  friend bool operator==(const FitReason&, const FitReason&) = default;
};

struct RecommendedPick {
  enum class Kind : std::uint8_t { Cloud, Local };
  Kind kind = Kind::Cloud;
  // Local picks only.
  std::string model_id;
  std::string name;
  std::string variant;
  Placement placement = Placement::Cpu;
  Verdict verdict = Verdict::WontFit;
};

struct CloudSuggestion {
  CloudStrength strength = CloudStrength::Optional;
  std::string model;
};

struct EngineerPick {
  std::string model_id;
  std::string name;
  std::string variant;
  Placement placement = Placement::Cpu;
  bool installable = false;
};

struct ModelGate {
  std::string model_id;
  bool allowed = false;
  Verdict verdict = Verdict::WontFit;
  std::vector<FitReason> reasons;
};

struct ModelChoice {
  std::string model_id;
  std::string name;
  std::string variant_id;
  ChoiceRole role = ChoiceRole::Best;
  bool preselected = false;
  double need_gb = 0.0;
  double headroom_gb = 0.0;
  bool discovered = false;
};

struct DiscoveredFit {
  std::string model_id;
  std::string name;
  std::string variant_id;
  std::string quant;
  double size_gb = 0.0;
  double need_gb = 0.0;
  std::string license;
  Verdict verdict = Verdict::WontFit;
};

struct CreativePick {
  std::string model_id;
  std::string model_name;
  std::string variant_id;
  std::string quant;
  VariantFormat format = VariantFormat::Gguf;
  std::string engine;
  double size_gb = 0.0;
  double resident_gb = 0.0;
  std::optional<double> min_vram_gb;
  std::optional<double> min_ram_gb;
  Placement placement = Placement::Cpu;
  bool engine_ready = false;
  bool verified = false;
  std::optional<std::string> license;
  std::optional<std::string> commercial_use;
};

struct CreativeAdvice {
  std::string model_id;
  std::string name;
  CreativeState state = CreativeState::ComingSoon;
  std::optional<CreativePick> pick;
  std::optional<CreativeSurface> lives_in;
};

struct EngineRow {
  std::string id;
  std::string name;
  EngineState state = EngineState::NotInstalled;
  bool app_support = false;
};

struct RankedEntry {
  std::string model_id;
  std::string name;
  ModelArch arch = ModelArch::Dense;
  Verdict verdict = Verdict::WontFit;
  std::string variant_id;
  std::string quant;
  std::string engine;
  std::string engine_name;
  bool set_up_in_app = false;
  std::optional<double> needs_free_gb;
  std::optional<RunHint> run_hint;
  std::vector<FitReason> reasons;
};

struct VariantOption {
  std::string id;
  VariantFormat format = VariantFormat::Gguf;
  std::string quant;
  std::string engine;
  std::string engine_name;
  EngineState engine_state = EngineState::NotInstalled;
  bool app_support = false;
  bool auto_ = true;  // JSON key "auto"
  VerifiedStatus status = VerifiedStatus::Unverified;
  double size_gb = 0.0;
  double need_gb = 0.0;
  double budget_gb = 0.0;
  Verdict verdict = Verdict::WontFit;
  std::optional<Placement> placement;
  std::vector<FitReason> reasons;
};

struct RankedModel {
  std::string model_id;
  std::string name;
  std::string family;
  double generation = 0.0;
  ModelKind kind = ModelKind::Chat;
  ModelArch arch = ModelArch::Dense;
  bool recommended = false;
  std::vector<std::string> roles;
  std::uint32_t rank = 0;
  bool installable = false;
  Verdict verdict = Verdict::WontFit;
  std::optional<std::string> variant;
  std::optional<std::string> variant_id;
  std::optional<std::string> setup_variant_id;
  std::optional<Placement> placement;
  double need_gb = 0.0;
  double budget_gb = 0.0;
  double headroom_gb = 0.0;
  double file_gb = 0.0;
  std::vector<FitReason> reasons;
  std::vector<VariantOption> variants;
};

struct Recommendation {
  MachineClass machine_class = MachineClass::Limited;  // JSON key "class"
  RecommendedPick primary;
  std::optional<CloudSuggestion> cloud;
  std::optional<EngineerPick> engineer;
  ModelGate local_chat;
  std::vector<ModelChoice> choices;
  std::vector<DiscoveredFit> discovered;
  std::optional<CreativeAdvice> creative;
  std::vector<EngineRow> engines;
  Bandwidth bandwidth = Bandwidth::Low;
  std::vector<RankedEntry> ranked;
  std::vector<RankedModel> fits;
};

void write(json::Writer& w, const FitReason& v);
void write(json::Writer& w, const RecommendedPick& v);
void write(json::Writer& w, const CloudSuggestion& v);
void write(json::Writer& w, const EngineerPick& v);
void write(json::Writer& w, const ModelGate& v);
void write(json::Writer& w, const ModelChoice& v);
void write(json::Writer& w, const DiscoveredFit& v);
void write(json::Writer& w, const CreativePick& v);
void write(json::Writer& w, const CreativeAdvice& v);
void write(json::Writer& w, const EngineRow& v);
void write(json::Writer& w, const RankedEntry& v);
void write(json::Writer& w, const VariantOption& v);
void write(json::Writer& w, const RankedModel& v);
void write(json::Writer& w, const Recommendation& v);

}  // namespace zovodevado::catalog
