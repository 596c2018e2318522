// The fake account service as a program of its own, scripted for one person's whole chat session:
// the e-mail code sign-in, the device key registration, the profile, a token refresh, the cloud
// model list, sign-out, and a cloud chat answer streamed in pieces with a pause in the middle.
//
// Usage: fake_account_service [--record FILE] [--hold] [--pause-ms N] [--lifetime-s N]
//   Prints "PORT <n>" on its first line (it listens on 127.0.0.1, a port the system picks).
//   --record FILE   every request as one JSON line {method, target, authorization, body}.
//   --hold          the chat answer stops half-way, prints "HELD chat <k>" and goes on only when
//                   a line "release" arrives on standard input (60 s at most); without it the
//                   pause is --pause-ms (1500 by default), long enough to see the half answer.
//   --lifetime-s N  ends by itself after N seconds (600 by default); standard input closing or
//                   SIGTERM end it sooner.
//
// The code the person types is not checked: any code signs in as ana@example.com. The tests read
// the recorded verify body to see which code was sent.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/account_service/fake_account_service.h"

namespace {

using namespace std::chrono_literals;
using zovodevado::testing::AccountReply;
using zovodevado::testing::FakeAccountService;
using zovodevado::testing::json_reply;

std::atomic<bool> g_stop{false};

void on_signal(int) {
  g_stop = true;
}

struct Options {
  std::string record;
  bool hold = false;
  std::chrono::milliseconds pause{1500};
  std::chrono::seconds lifetime{600};
};

bool parse_options(int argc, char** argv, Options& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--record" && has_value) {
      out.record = argv[++i];
    } else if (arg == "--hold") {
      out.hold = true;
    } else if (arg == "--pause-ms" && has_value) {
      out.pause = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--lifetime-s" && has_value) {
      out.lifetime = std::chrono::seconds(std::strtoul(argv[++i], nullptr, 10));
    } else {
      return false;
    }
  }
  return true;
}

// Where the streamed answer waits half-way: until a "release" line (counted, so a release that
// comes before the stream reaches its pause is not lost), or the pause when nobody holds it.
class Pause {
 public:
  Pause(bool hold, std::chrono::milliseconds pause) : hold_(hold), pause_(pause) {}

  void wait() {
    std::unique_lock lock(mu_);
    const int k = ++held_;
    std::printf("HELD chat %d\n", k);
    std::fflush(stdout);
    if (!hold_) {
      cv_.wait_for(lock, pause_, [&] { return stopping_; });
      return;
    }
    cv_.wait_for(lock, 60s, [&] { return stopping_ || released_ >= k; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++released_;
    }
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  const bool hold_;
  const std::chrono::milliseconds pause_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  int released_ = 0;
  bool stopping_ = false;
};

std::string sse_piece(std::string_view content) {
  nlohmann::json chunk = {{"choices", {{{"delta", {{"content", content}}}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

// The streamed answer: its first pieces, the pause, then the rest and the end mark.
AccountReply chat_answer(Pause& pause) {
  static const std::vector<std::string_view> first = {"Paris", " is the capital", " of France."};
  static const std::vector<std::string_view> rest = {" It sits on the Seine", " and has about",
                                                      " two million people."};
  AccountReply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  for (auto p : first)
    r.body += sse_piece(p);
  r.split_at = r.body.size();
  for (auto p : rest)
    r.body += sse_piece(p);
  r.body += "data: [DONE]\n\n";
  r.mid_body = [&pause] { pause.wait(); };
  return r;
}

void script(FakeAccountService& fake, Pause& pause) {
  const std::string signed_in =
      R"({"refresh_token":"r1","access_token":"a1","expires_at":"2099-01-01T00:00:00Z",)"
      R"("account":{"id":"acct-e2e","email":"ana@example.com"},)"
      R"j("device":{"id":"dev-e2e","name":"e2e desk (Linux)"}})j";
  AccountReply no_content;
  no_content.status = 204;
  fake.set_fallback("POST", "/v1/auth/email/start", json_reply(200, "{}"));
  fake.set_fallback("POST", "/v1/auth/email/verify", json_reply(200, signed_in));
  fake.set_fallback("PATCH", "/v1/devices/dev-e2e", no_content);
  fake.set_fallback("GET", "/v1/me",
                    json_reply(200, R"({"account":{"id":"acct-e2e","email":"ana@example.com"}})"));
  fake.set_fallback("POST", "/v1/auth/token",
                    json_reply(200, R"({"refresh_token":"r2","access_token":"a2",)"
                                    R"("expires_at":"2099-01-01T00:00:00Z"})"));
  fake.set_fallback("POST", "/v1/auth/logout", no_content);
  fake.set_fallback(
      "GET", "/v1/agents/models",
      json_reply(200, R"({"data":[{"id":"deepseek-ai/DeepSeek-V4-Flash-0731",)"
                      R"("display_name":"DeepSeek V4 Flash"}]})"));
  fake.set_fallback("POST", "/v1/agents/chat", chat_answer(pause));
}

// Appends the requests recorded since the last call, one JSON line each.
void write_new_requests(const FakeAccountService& fake, std::ofstream& out, std::size_t& written) {
  const auto all = fake.requests();
  for (; written < all.size(); ++written) {
    const auto& r = all[written];
    nlohmann::json line = {{"method", r.method},
                           {"target", r.target},
                           {"authorization", r.header("Authorization")},
                           {"body", r.body}};
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  out.flush();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: fake_account_service [--record FILE] [--hold] [--pause-ms N] "
                 "[--lifetime-s N]\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Pause pause(options.hold, options.pause);
  std::ofstream record;
  if (!options.record.empty()) {
    record.open(options.record, std::ios::out | std::ios::trunc);
    if (!record) {
      std::fprintf(stderr, "cannot write %s\n", options.record.c_str());
      return 1;
    }
  }
  {
    FakeAccountService fake;
    script(fake, pause);
    std::printf("PORT %u\n", static_cast<unsigned>(fake.port()));
    std::fflush(stdout);

    std::size_t written = 0;
    std::string pending;
    bool input_open = true;
    const auto end = std::chrono::steady_clock::now() + options.lifetime;
    while (!g_stop && std::chrono::steady_clock::now() < end) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      const int ready = input_open ? ::poll(&p, 1, 50) : ::poll(nullptr, 0, 50);
      if (ready > 0 && (p.revents & (POLLIN | POLLHUP)) != 0) {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
          // Standard input closed: the one who started us is gone unless it never used it.
          input_open = false;
          if (options.hold) break;
        } else {
          pending.append(buf, static_cast<std::size_t>(n));
          for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            if (pending.substr(0, nl) == "release") pause.release();
            pending.erase(0, nl + 1);
          }
        }
      }
      if (record.is_open()) write_new_requests(fake, record, written);
    }
    pause.stop();
    if (record.is_open()) write_new_requests(fake, record, written);
  }
  return 0;
}
