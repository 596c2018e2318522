// Reading a 250 KB model catalog, side by side with nlohmann::json's parse of the same text in
// the same run.
//   catalog reader: under 5 ms per document, and within 1.5x of nlohmann's parse
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/catalog/catalog.h"

namespace zc = zovodevado::catalog;

namespace {

// A catalog shaped like the built-in one (policy, engines, hub settings, models with variants,
// requirements, hub references and free-text keys the reader skips), grown to 250 KB.
const std::string& catalog_text() {
  // The text is built once, by the first call, and both benchmarks call this before their timed
  // loops, so building it is never timed. Both parse the same string, which is what makes their
  // throughput figures comparable.
  static const std::string text = [] {
    // The header opens the top-level object and leaves the "models" array open. The loop below
    // appends the entries, and the closing text after it ends the array and the object.
    std::string s = R"({
  "schema": 2,
  "updated": "2026-11-18",
  "note": "Generated for the benchmark; free text the reader skips.",
  "policy": {"reserve_ram_gb": 3.0, "min_threads_cpu": 4,
             "quality_floor": [{"min_params_b": 0.0, "min_bits": 4}, {"min_params_b": 3.0, "min_bits": 3}],
             "engine_priority": ["vazovoviru", "vllm", "llama.cpp"]},
  "engines": [
    {"id": "llama.cpp", "name": "llama.cpp", "zovodevado": "built_in",
     "detect": {"binaries": ["llama-server"], "python_modules": ["llama_cpp"]}},
    {"id": "vllm", "name": "vLLM", "zovodevado": "not_yet", "detect": {"python_modules": ["vllm"]}},
    {"id": "vazovoviru", "name": "Vazovoviru", "zovodevado": "built_in"}
  ],
  "hf": {"api_base": "https://huggingface.co", "wanted_quants": ["Q4_K_M", "Q8_0"],
         "publishers": [{"org": "Vuvo", "kind": "vendor", "family": "vuvo"}, {"org": "unsloth", "kind": "quantizer"}],
         "families": [{"family": "vuvo", "display": "Vuvo", "search": "vuvo", "vendor_orgs": ["Vuvo"]}],
         "note": "free text"},
  "models": [)";
    // The size is checked before each entry is added, so the text ends past 250 × 1024 = 256,000
    // bytes by up to one entry. The counter m gives each entry a distinct id, name and rank.
    for (int m = 0; s.size() < 250 * 1024; ++m) {
      const std::string id = "vuvo-" + std::to_string(m) + "b";
      // A comma goes before every entry except the first, so the array stays valid JSON however
      // many entries fit.
      if (m > 0) s += ",";
      // Each model carries two variants. The first has hub files and an os/arch requirement. The
      // second has GPU requirements and extra keys ("auto", "trust"), so both shapes of variant
      // are read on every pass.
      s += R"(
    {
      "id": ")" +
           id + R"(",
      "name": "Vuvo )" +
           std::to_string(m) + R"(B",
      "family": "vuvo",
      "generation": 3.8,
      "kind": "chat",
      "roles": ["chat", "engineer"],
      "rank": )" +
           std::to_string(m) + R"(,
      "params_b": 27.0,
      "status": "shipping",
      "x86_needs": ["avx2", "fma"],
      "cpu_max_file_gb": 6.5,
      "license": "apache-2.0",
      "commercial_use": "ok",
      "arch": "moe",
      "active_params_b": 3.0,
      "run_hint": {"link": "https://example.invalid/vuvo", "command": "vllm serve vuvo", "license": "MIT"},
      "source": {"where": "benchmark", "checked": [1, 2, 3]},
      "variants": [
        {"id": ")" +
           id + R"(-q4", "format": "gguf", "quant": "Q4_K_M", "engine": "llama.cpp",
         "size_gb": 16.5, "min_memory_gb": 18.5, "requires": {"os": ["linux"], "arch": "x86_64"},
         "status": "verified", "size_basis": "measured",
         "hf": {"repo": "Vuvo/vuvo-GGUF", "revision": "0123456789abcdef0123456789abcdef01234567",
                "license": "apache-2.0",
                "files": [{"path": "vuvo-Q4_K_M.gguf", "size": 17716740096,
                           "sha256": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}]}},
        {"id": ")" +
           id + R"(-nvfp4", "format": "nvfp4", "quant": "NVFP4", "engine": "vllm",
         "size_gb": 16.0, "min_memory_gb": 20.0,
         "requires": {"gpu_vendor": "nvidia", "gpu_arch_min": "blackwell", "min_vram_gb": 24},
         "status": "unverified", "size_basis": "estimated", "auto": false,
         "trust": "community conversion, owner approval needed"}
      ]
    })";
    }
    // Closes the "models" array and the top-level object that the header opened.
    s += "\n  ]\n}";
    return s;
  }();
  return text;
}

// Each iteration parses the whole text. On a parse error the run is marked with the reader's own
// error text and the loop stops, so failed parses are never reported as timings.
void BM_CatalogRead(benchmark::State& state) {
  const std::string& text = catalog_text();
  for (auto _ : state) {
    auto c = zc::parse_catalog(text);
    if (!c) {
      state.SkipWithError(c.error().text.c_str());
      break;
    }
    // Passing the models' data pointer keeps the compiler from discarding the parse as unused.
    benchmark::DoNotOptimize(c->models.data());
  }
  // Bytes are iterations × text size. For example, 200 iterations of a text of about 256 KB give
  // about 51 MB. This makes bytes_per_second directly comparable with the nlohmann figure below.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The reference parse of the identical text. j.size() is used so the resulting tree counts as
// used.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = catalog_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

// Microseconds, because the target per document is a few milliseconds.
BENCHMARK(BM_CatalogRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
