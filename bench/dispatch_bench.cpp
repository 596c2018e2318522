// Dispatching a synchronous command with a small reply, the page's most common request: the name
// match, the argument decoding, the guard, the handler and the reply text. Target: at least
// 1,000,000 requests per second on one thread. The name lookup alone and a refused argument are
// measured beside it.
#include <benchmark/benchmark.h>

#include <string>

#include "app/shell/dispatcher.h"
#include "app/shell/replies.h"

namespace {

using namespace zovodevado;
using namespace zovodevado::shell;

Dispatcher make_dispatcher() {
  Dispatcher d([](std::move_only_function<void()> task) { task(); });
  d.set_managed(USES_APP_STATE | USES_VELKA_ATTACH);
  d.on_sync("conv_pin", [](Args& a) -> Result<std::string> {
    benchmark::DoNotOptimize(a.text(0).size() + (a.flag(1) ? 1 : 0));
    return reply_null();
  });
  d.on_sync("agent_ask_revoke", [](Args& a) -> Result<std::string> {
    return reply_flag(a.text(0).size() > a.text(1).size());
  });
  return d;
}

void BM_SyncSmallReply(benchmark::State& state) {
  Dispatcher d = make_dispatcher();
  const std::string args = R"({"id":"5f0c3a52-8f7e-4c1e-9d6b-2a4f7e9c1b3d","pinned":true})";
  std::size_t bytes = 0;
  for (auto _ : state) {
    d.dispatch(Request{"ui", "conv_pin", Body::from_json(args)},
               [&bytes](Reply r) { bytes += r.json.size(); });
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncSmallReply);

void BM_SyncFlagReply(benchmark::State& state) {
  Dispatcher d = make_dispatcher();
  const std::string args = R"({"project":"/home/u/project","key":"npm test"})";
  std::size_t bytes = 0;
  for (auto _ : state) {
    d.dispatch(Request{"ui", "agent_ask_revoke", Body::from_json(args)},
               [&bytes](Reply r) { bytes += r.json.size(); });
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncFlagReply);

void BM_RefusedArgument(benchmark::State& state) {
  Dispatcher d = make_dispatcher();
  const std::string args = R"({"id":5,"pinned":true})";
  for (auto _ : state) {
    d.dispatch(Request{"ui", "conv_pin", Body::from_json(args)},
               [](Reply r) { benchmark::DoNotOptimize(r.json.data()); });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefusedArgument);

void BM_NameLookup(benchmark::State& state) {
  const char* const names[] = {"agent_answer_permission", "conv_list", "velka_set_cloud",
                               "update_status", "no_such_command"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(find_command(names[i++ % 5]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NameLookup);

}  // namespace

BENCHMARK_MAIN();
