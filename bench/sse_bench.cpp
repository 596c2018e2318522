// Server-sent-event line reading: events per second through sse_data_lines, the body arriving in
// network-sized pieces (so lines are cut at piece boundaries as they are on the wire).

#include <benchmark/benchmark.h>

#include <string>

#include "core/platform/net/sse.h"

namespace {

// Each event is one data line followed by a blank line, both ending in CRLF. i % 1000 keeps every
// event within a few bytes of the same length.
std::string make_events(std::size_t n) {
  std::string body;
  for (std::size_t i = 0; i < n; ++i) {
    body += "data: {\"choices\":[{\"delta\":{\"content\":\"tok";
    body += std::to_string(i % 1000);
    body += "\"}}]}\r\n\r\n";
  }
  return body;
}

void BM_SseDataLines(benchmark::State& state) {
  const std::size_t events = 100'000;
  const std::string body = make_events(events);
  // Piece sizes are 16, 1024 or 16 KiB. substr clamps, so the last piece may be shorter.
  const auto piece = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // A fresh buffer each pass, so nothing carried over from the previous pass's calls affects the
    // count.
    std::string buffer;
    std::size_t count = 0;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      const auto got = zovodevado::platform::net::sse_data_lines(
          buffer, std::string_view(body).substr(at, piece));
      count += got.size();
    }
    benchmark::DoNotOptimize(count);
  }
  // Items are events, not lines, so the figure is events per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SseDataLines)->Arg(16)->Arg(1024)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

// The same body goes through LineSplitter in fixed 4096-byte pieces, with a callback that counts
// every line handed to it.
void BM_LineSplitter(benchmark::State& state) {
  const std::size_t events = 100'000;
  const std::string body = make_events(events);
  for (auto _ : state) {
    zovodevado::platform::net::LineSplitter s;
    std::size_t count = 0;
    for (std::size_t at = 0; at < body.size(); at += 4096) {
      s.push(std::string_view(body).substr(at, 4096), [&](std::string_view) { ++count; });
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
}
BENCHMARK(BM_LineSplitter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
