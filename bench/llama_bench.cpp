// Streaming overhead of the on-device runtime's reply: the fake "llama-server" sends 20,000
// content events as fast as it can, and the same stream is read side by side in one run by
// `curl -N`, by the real chat turn (run_chat_turn on the local route, its "chat-stream" events
// caught by a timing sink) and by the completion reader alone (its shown texts taken and
// dropped). A second pair repeats curl and the chat turn at a paced 2,000 events per second.
// Counters:
//   tokens_per_s     events per second from the fake's first event to the end of the reading
//   first_event_ms   from the first event leaving the fake to the first "chat-stream" payload
// Rates use the fake's own timestamps (steady clock, shared by both processes).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/chat_context.h"
#include "app/chat_turn.h"
#include "app/shell/events.h"
#include "app/state.h"
#include "core/chat/conversations.h"
#include "core/llama/completion.h"
#include "core/llama/runtime.h"
#include "core/platform/runtime.h"
#include "tests/app/state/fake_app_handle.h"
#include "tests/fakes/llama_server/fake_llama_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace zovodevado;

constexpr int kTokens = 20'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <class T>
platform::Task<void> fulfil(std::shared_ptr<std::promise<T>> p, platform::Task<T> task) {
  T v = co_await std::move(task);
  p->set_value(std::move(v));
}

platform::Task<void> fulfil_void(std::shared_ptr<std::promise<void>> p, platform::Task<void> task) {
  co_await std::move(task);
  p->set_value();
}

void run_void(platform::Runtime& rt, platform::Task<void> task) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  boost::asio::co_spawn(rt.make_strand(), fulfil_void(p, std::move(task)), boost::asio::detached);
  f.get();
}

template <class T>
T run(platform::Runtime& rt, platform::Task<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  boost::asio::co_spawn(rt.make_strand(), fulfil(p, std::move(task)), boost::asio::detached);
  return f.get();
}

// One fake runtime for the whole run, started through the real start path.
struct Stand {
  app::testing::FakeAppHandle handle;
  platform::Runtime& rt = handle.runtime();
  testing::TempDir dir;
  fs::path cpu;
  std::optional<llama::LocalRuntime> runtime;
  std::string body = llama::completion_request_json("bench prompt");

  explicit Stand(double tokens_per_second) {
    testing::FakeLlamaConfig c;
    c.tokens_per_second = tokens_per_second;
    c.content.clear();
    // Distinct pieces, so that the repetition guard never cuts the reply.
    for (int i = 0; i < kTokens; ++i)
      c.content.push_back("w" + std::to_string(i) + " ");
    const fs::path root = testing::make_runtime_folder(dir.path(), c);
    cpu = root / "cpu";
    testing::write_file(dir / "model.gguf", "gguf");
    llama::StartOptions o;
    o.gpu_env = std::optional<std::string>("0");
    o.capture_output = false;
    Result<llama::LocalRuntime> r =
        run(rt, llama::start_local_runtime(root, dir / "model.gguf", std::nullopt, o));
    if (!r) {
      std::fprintf(stderr, "the fake runtime did not start: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    runtime.emplace(std::move(*r));
    testing::write_file(dir / "headers", "Authorization: " + runtime->bearer() +
                                             "\nContent-Type: application/json\n");
    testing::write_file(dir / "body.json", body);
  }
  ~Stand() {
    if (runtime) run_void(rt, runtime->stop());
  }
};

Stand& stand() {
  static Stand* s = new Stand(0);
  return *s;
}

Stand& paced_stand() {
  static Stand* s = new Stand(2000);
  return *s;
}

void BM_CurlStream(benchmark::State& state) {
  Stand& s = state.range(0) == 0 ? stand() : paced_stand();
  const std::string url = s.runtime->url("/completion");
  const std::string headers = "@" + (s.dir / "headers").string();
  const std::string body = "@" + (s.dir / "body.json").string();
  double rate = 0;
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/curl", "curl", "-N", "-s", "-o", "/dev/null", "-H", headers.c_str(),
              "--data-binary", body.c_str(), url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    const std::int64_t end = now_ns();
    const auto timing = testing::fake_llama_timing(s.cpu);
    if (!timing || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("curl or the fake failed");
      break;
    }
    const double secs = static_cast<double>(end - timing->first_token_ns) / 1e9;
    state.SetIterationTime(secs);
    rate = timing->tokens / secs;
  }
  state.counters["tokens_per_s"] = rate;
}

// The completion reader alone: every shown text is looked at (its size taken) and dropped, so the
// figure is the reader's own ceiling without building events.
void BM_CompletionReaderAlone(benchmark::State& state) {
  Stand& s = stand();
  double rate = 0;
  double first_ms = 0;
  for (auto _ : state) {
    std::int64_t first_event = 0;
    std::int64_t last_event = 0;
    std::size_t events = 0;
    std::size_t bytes = 0;
    llama::ShownText shown = [&](std::string_view visible) {
      bytes += visible.size();
      ++events;
      last_event = now_ns();
      if (first_event == 0) first_event = last_event;
    };
    auto [tx, rx] = platform::make_watch(false);
    Result<std::string> r =
        run(s.rt, llama::stream_completion(*s.runtime, s.body, rx, std::move(shown)));
    const auto timing = testing::fake_llama_timing(s.cpu);
    if (!r || !timing || events != static_cast<std::size_t>(kTokens)) {
      state.SkipWithError("the stream did not arrive whole");
      break;
    }
    const double secs = static_cast<double>(last_event - timing->first_token_ns) / 1e9;
    state.SetIterationTime(secs);
    rate = timing->tokens / secs;
    first_ms = static_cast<double>(first_event - timing->first_token_ns) / 1e6;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["tokens_per_s"] = rate;
  state.counters["first_event_ms"] = first_ms;
}

// Times the "chat-stream" events of a turn: the first and the last one before the final chunk.
class TimingSink final : public shell::EventSink {
 public:
  Status emit_to(std::string_view, std::string name, std::string payload) override {
    if (name != "chat-stream") return {};
    const std::int64_t t = now_ns();
    std::lock_guard lock(mu_);
    // "done" follows the text, so it is looked for from the end: scanning the whole text of
    // every chunk would time this sink rather than the turn.
    const std::size_t done = payload.rfind("\"done\":");
    if (done != std::string::npos && payload.compare(done + 7, 4, "true") == 0) {
      finished_ = true;
      return {};
    }
    if (first_ == 0) first_ = t;
    last_ = t;
    ++events_;
    return {};
  }
  Status emit_all(std::string, std::string) override { return {}; }
  struct Seen {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::size_t events = 0;
    bool finished = false;
  };
  Seen seen() {
    std::lock_guard lock(mu_);
    return {first_, last_, events_, finished_};
  }

 private:
  std::mutex mu_;
  std::int64_t first_ = 0;
  std::int64_t last_ = 0;
  std::size_t events_ = 0;
  bool finished_ = false;
};

void BM_ChatTurnEvents(benchmark::State& state) {
  Stand& s = state.range(0) == 0 ? stand() : paced_stand();
  double rate = 0;
  double first_ms = 0;
  for (auto _ : state) {
    TimingSink sink;
    auto app_state = std::make_shared<app::AppState>();
    app_state->data_dir = s.dir.path() / "data";
    fs::create_directories(app_state->data_dir);
    app_state->conversations = chat::load_conversations(app_state->data_dir / "conversations.json");
    chat::Conversation conv = chat::Conversation::create();
    chat::Message user = chat::Message::create(chat::MessageRole::User, "Tell me a long story");
    conv.messages.push_back(user);
    app_state->conversations.conversations.push_back(conv);
    app_state->local_runtime = std::move(*s.runtime);
    s.runtime.reset();
    s.handle.manage_state(app_state);
    auto ctx = std::make_shared<app::ChatContext>();
    ctx->handle = &s.handle;
    ctx->sink = &sink;
    auto [tx, rx] = platform::make_watch(false);
    {
      std::lock_guard lock(app_state->chat_stop_lock);
      app_state->chat_stop_signal.emplace(std::move(tx));
      app_state->chat_stop_owner = 1;
    }
    app::ChatTurnInputs input;
    input.conversation_id = conv.id;
    input.assistant_message_id = "bench-answer";
    input.history = {user};
    input.web_search = false;
    input.stop = rx;
    input.owner = 1;
    run_void(s.rt, app::run_chat_turn(ctx, std::move(input)));
    // The runtime goes back to the stand for the next measurement.
    s.runtime = std::move(app_state->local_runtime);
    const auto seen = sink.seen();
    const auto timing = testing::fake_llama_timing(s.cpu);
    if (!s.runtime || !timing || !seen.finished ||
        seen.events != static_cast<std::size_t>(kTokens)) {
      state.SkipWithError("the turn did not stream the whole reply");
      break;
    }
    const double secs = static_cast<double>(seen.last - timing->first_token_ns) / 1e9;
    state.SetIterationTime(secs);
    rate = timing->tokens / secs;
    first_ms = static_cast<double>(seen.first - timing->first_token_ns) / 1e6;
  }
  state.counters["tokens_per_s"] = rate;
  state.counters["first_event_ms"] = first_ms;
}

// As fast as the fake can send, then paced at 2,000 events per second.
BENCHMARK(BM_CurlStream)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatTurnEvents)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompletionReaderAlone)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlStream)->Arg(2000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatTurnEvents)
    ->Arg(2000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
