// The fake account service as a program of its own, scripted for one person's whole chat session:
// the e-mail code sign-in, the device key registration, the profile, a token refresh, the cloud
// model list, sign-out, and cloud chat answers streamed piece by piece with pauses between them.
//
// Usage: fake_account_service [--record FILE] [--hold] [--pause-ms N] [--lifetime-s N]
//   Prints "PORT <n>" on its first line (it listens on 127.0.0.1, a port the system picks).
//   --record FILE   every request as one JSON line {method, target, authorization, body}.
//   --pause-ms N    the pause before each piece of an answer after the first (400 by default).
//   --hold          each answer also stops half-way: it prints "HELD chat <n>" (n counts the
//                   answers from 1) and goes on only when a line "release" arrives on standard
//                   input (20 s at most), so a screenshot can catch the half answer.
//   --lifetime-s N  ends by itself after N seconds (600 by default); SIGTERM, or standard input
//                   closing under --hold, end it sooner.
//
// The code the person types is not checked: any code signs in as ana@example.com. The tests read
// the recorded verify body to see which code was sent.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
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
  std::chrono::milliseconds pause{400};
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

// The pieces of every answer; the gate before piece i (i >= 1) of answer n is "chat<n>#<i>".
const std::vector<std::string_view> kAnswer = {"Paris",         " is the capital", " of France.",
                                               " It sits on",   " the Seine and",  " has about",
                                               " two million people."};
constexpr std::size_t kHoldPiece = 3;  // the half answer shows "Paris is the capital of France."
// Answers with gates; later ones (a long session) stream with no pauses.
constexpr int kGatedAnswers = 8;

std::string sse_piece(std::string_view content) {
  nlohmann::json chunk = {{"choices", {{{"delta", {{"content", content}}}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

AccountReply chat_answer(int n) {
  AccountReply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  for (auto p : kAnswer)
    r.pieces.push_back(sse_piece(p));
  r.pieces.back() += "data: [DONE]\n\n";
  if (n > 0) r.piece_gate = "chat" + std::to_string(n);
  return r;
}

std::string gate_name(int answer, std::size_t piece) {
  return "chat" + std::to_string(answer) + "#" + std::to_string(piece);
}

void script(FakeAccountService& fake) {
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
  for (int n = 1; n <= kGatedAnswers; ++n)
    fake.enqueue("POST", "/v1/agents/chat", chat_answer(n));
  fake.set_fallback("POST", "/v1/agents/chat", chat_answer(0));
}

// Opens the gates of the answers as they reach them: after the pause, or for the held piece
// under --hold once a "release" line came (or the fake's own gate deadline passes).
class Pacer {
 public:
  Pacer(FakeAccountService& fake, const Options& options) : fake_(fake), options_(options) {}

  void release() { ++releases_; }

  void step() {
    const auto now = std::chrono::steady_clock::now();
    for (int n = 1; n <= kGatedAnswers; ++n) {
      for (std::size_t i = 1; i < kAnswer.size(); ++i) {
        const std::string gate = gate_name(n, i);
        if (opened_.contains(gate) || fake_.held_at(gate) == 0) continue;
        auto [at, fresh] = seen_.try_emplace(gate, now);
        if (options_.hold && i == kHoldPiece) {
          if (fresh) {
            std::printf("HELD chat %d\n", n);
            std::fflush(stdout);
          }
          if (releases_ <= used_) continue;
          ++used_;
        } else if (now - at->second < options_.pause) {
          continue;
        }
        opened_.insert(gate);
        fake_.open_gate(gate);
      }
    }
  }

 private:
  FakeAccountService& fake_;
  const Options& options_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
  std::set<std::string> opened_;
  int releases_ = 0;
  int used_ = 0;
};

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
    script(fake);
    Pacer pacer(fake, options);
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
            if (pending.substr(0, nl) == "release") pacer.release();
            pending.erase(0, nl + 1);
          }
        }
      }
      pacer.step();
      if (record.is_open()) write_new_requests(fake, record, written);
    }
    if (record.is_open()) write_new_requests(fake, record, written);
  }
  return 0;
}
