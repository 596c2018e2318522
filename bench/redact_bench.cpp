// redact_text over mixed text (prose, links, paths, e-mail addresses, settings, tokens and
// multi-byte letters), from 64 KiB to 1 MiB: the time grows linearly with the input. The target
// is 1 MiB in under 50 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/base/error.h"

namespace {

// Builds at least `bytes` bytes from a fixed word list and spacer list. The generator always
// starts from the same seed, so each run and size gets the same text. The loop stops once the size
// is reached, so it overshoots by at most one word and one spacer, which stays within the 64 spare
// bytes reserved.
std::string mixed_text(std::size_t bytes) {
  static const char* const kWords[] = {"the",
                                       "model",
                                       "could",
                                       "not",
                                       "load",
                                       "https://example.com/a/b?c=1",
                                       "(~/notes.txt),",
                                       "/var/lib/x/y",
                                       "api_key=abc",
                                       "me@example.org",
                                       "Bearer",
                                       "abcdefghijklmnopqrstuvw1",
                                       "eyJhbGc.eyJz.sig",
                                       "caf\u00e9",
                                       "model-q4.gguf",
                                       "0123456789abcdef0123456789abcdef",
                                       "se\u00f1or",
                                       "\"quoted\";"};
  static const char* const kSpaces[] = {" ", "  ", "\t", "\n", "\u00a0"};
  std::string out;
  out.reserve(bytes + 64);
  std::uint32_t state = 12345;
  while (out.size() < bytes) {
    // The 32-bit multiply and add wrap modulo 2^32. Word and spacer are picked from different bit
    // ranges, so the two choices do not move in step.
    state = state * 1664525u + 1013904223u;
    out += kWords[(state >> 8) % (sizeof(kWords) / sizeof(kWords[0]))];
    out += kSpaces[(state >> 20) % (sizeof(kSpaces) / sizeof(kSpaces[0]))];
  }
  return out;
}

void BM_RedactText(benchmark::State& state) {
  // The text is built once, outside the timed loop, so only redact_text is measured.
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = zovodevado::redact_text(text);
    benchmark::DoNotOptimize(out);
  }
  // Uses the real text size, which can be slightly above range(0) because of the overshoot.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  // N is the requested size, so the oN fit checks that time grows linearly with input.
  state.SetComplexityN(state.range(0));
}
// Sizes 64, 128, 256 and 512 KiB and 1 MiB.
BENCHMARK(BM_RedactText)
    ->RangeMultiplier(2)
    ->Range(64 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// One very long word: the worst case for the per-word rules.
void BM_RedactOneLongWord(benchmark::State& state) {
  // A single run of 'a' with no spacer anywhere in it.
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    std::string out = zovodevado::redact_text(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetComplexityN(state.range(0));
}
// Multiplier 4 gives the sizes 64 KiB, 256 KiB and 1 MiB.
BENCHMARK(BM_RedactOneLongWord)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
