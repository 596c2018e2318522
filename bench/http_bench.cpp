// HTTP layer speed on loopback:
// - a 1 GiB body through our client, side by side in the same run with the curl command line
//   fetching the same address (compare the two bytes_per_second figures);
// - 200 concurrent slow requests served by a server whose runtime has one thread (no thread per
//   request: the process's thread count is reported next to the wall time).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/platform/net/http_client.h"
#include "core/platform/net/http_server.h"
#include "core/platform/runtime.h"

namespace {

namespace asio = boost::asio;
namespace net = zovodevado::platform::net;
using zovodevado::platform::Runtime;

// The body is 1 GiB written in 1 MiB pieces, so each download takes 1,024 writes.
constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Serves "/big" as 1 GiB of streamed chunks and "/slow" after a 200 ms pause.
struct BenchServer {
  // The handler routes by path. "/big" streams kGiB in kPiece writes, and any other path answers
  // "slow" after a 200 ms timer. server stays empty if start fails.
  explicit BenchServer(std::size_t threads)
      : rt(Runtime::Options{.threads = threads, .blocking_threads = 1}) {
    auto s = net::HttpServer::start(
        rt.executor(), options(),
        [this](net::Exchange& ex) -> asio::awaitable<void> {
          if (ex.path() == "/big") {
            net::Headers h{{"Content-Type", "application/octet-stream"}};
            // The status and headers go out first, then the body follows as separate writes.
            co_await ex.start_stream(200, std::move(h));
            for (std::size_t sent = 0; sent < kGiB; sent += kPiece) {
              // If a write reports false, the handler returns without calling end().
              const bool ok = co_await ex.write(piece);
              if (!ok) co_return;
            }
            co_await ex.end();
          } else {
            // The timer runs on the coroutine's own executor, so a waiting request holds no thread
            // and 200 waits can share the one server thread.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
            // as_tuple delivers the wait's error code as a value instead of throwing it, so the
            // reply is sent either way.
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            net::Headers none;
            co_await ex.respond(200, std::move(none), std::string("slow"));
          }
        });
    if (s) server = std::move(*s);
  }
  static net::ServerOptions options() {
    net::ServerOptions o;
    // 512 connections leaves room for the 200 concurrent slow requests.
    o.max_connections = 512;
    return o;
  }
  std::string url(const char* path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
  // One 1 MiB buffer of 'z' is reused for every write. Members are built in declaration order, so
  // piece and rt exist before the constructor body starts the server, and server is destroyed
  // before rt.
  std::string piece = std::string(kPiece, 'z');
  Runtime rt;
  std::unique_ptr<net::HttpServer> server;
};

// A static two-thread server is shared by both download benchmarks, so ours and curl fetch from
// the same one.
BenchServer& big_server() {
  static BenchServer s(2);
  return s;
}

// Runs the request on a strand of the given runtime and blocks the calling thread on the future
// until the body is drained or the request fails. It returns the number of body bytes seen.
std::size_t download(Runtime& rt, net::HttpClient& client, const std::string& url) {
  std::promise<std::size_t> done;
  auto f = done.get_future();
  asio::co_spawn(
      rt.make_strand(),
      [&]() -> asio::awaitable<void> {
        std::size_t total = 0;
        net::Request req;
        req.url = url;
        auto r = co_await client.send(req);
        if (r) {
          // The loop is capped at 1,048,576 + 16 = 1,048,592 pieces. An empty optional, an empty
          // piece or an error breaks it sooner.
          for (std::size_t i = 0; i < (kGiB / 1024) + 16; ++i) {
            auto p = co_await r->next_piece();
            if (!p || !*p) break;
            total += (*p)->size();
          }
        }
        done.set_value(total);
      },
      asio::detached);
  return f.get();
}

void BM_Download1GiB_Ours(benchmark::State& state) {
  auto& server = big_server();
  Runtime rt(Runtime::Options{.threads = 2, .blocking_threads = 1});
  net::HttpClient client(rt.executor(), {});
  for (auto _ : state) {
    const std::size_t got = download(rt, client, server.url("/big"));
    if (got != kGiB) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_Download1GiB_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Download1GiB_CurlCommandLine(benchmark::State& state) {
  auto& server = big_server();
  // -o /dev/null discards the body and -w prints only the downloaded size. --noproxy '*' keeps the
  // loopback request direct.
  const std::string cmd = "curl -s --noproxy '*' -o /dev/null -w '%{size_download}' " + server.url("/big");
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    const std::size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
    if (p) ::pclose(p);
    // Success means curl printed exactly "1073741824", the decimal form of kGiB.
    if (std::string(buf, n) != std::to_string(kGiB)) state.SkipWithError("curl short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_Download1GiB_CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// On Linux, /proc/self/task has one entry per thread of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void BM_200SlowRequestsOneServerThread(benchmark::State& state) {
  // A server with a single worker thread is built for this benchmark alone.
  BenchServer server(1);
  Runtime client_rt(Runtime::Options{.threads = 2, .blocking_threads = 1});
  net::HttpClient client(client_rt.executor(), {});
  std::size_t peak_threads = 0;
  for (auto _ : state) {
    constexpr int kRequests = 200;
    // Both counters are shared by all 200 coroutines. left counts down, and ok counts replies
    // whose body is "slow".
    auto left = std::make_shared<std::atomic<int>>(kRequests);
    auto ok = std::make_shared<std::atomic<int>>(0);
    std::promise<void> all;
    auto f = all.get_future();
    for (int i = 0; i < kRequests; ++i) {
      asio::co_spawn(
          client_rt.make_strand(),
          [&, left, ok]() -> asio::awaitable<void> {
            net::Request req;
            req.url = server.url("/slow");
            auto r = co_await client.fetch(req, 64);
            if (r && r->body == "slow") ok->fetch_add(1);
            // fetch_sub returns the previous value, so exactly one request sees 1 and fulfils the
            // promise.
            if (left->fetch_sub(1) == 1) all.set_value();
          },
          asio::detached);
    }
    // Threads are sampled right after spawning, while requests are in flight, and the highest
    // count across iterations is kept.
    peak_threads = std::max(peak_threads, thread_count());
    f.wait();
    if (ok->load() != kRequests) state.SkipWithError("a slow request failed");
  }
  state.counters["process_threads"] = static_cast<double>(peak_threads);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 200));
}
// If the 200 waits overlap on the one thread, an iteration takes about 200 ms. Serving them one
// after another would take 200 × 200 ms = 40 s.
BENCHMARK(BM_200SlowRequestsOneServerThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
