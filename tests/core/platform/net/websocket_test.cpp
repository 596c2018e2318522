/*
 * Runs the WebSocket client and WsServer against each other and against a python websockets peer
 * in a child process. The server side is the `echo` coroutine guarded by check_bearer. Each client
 * session runs through `talk`, which sends text, binary and a ping, reads the echoes, asks for a
 * close and records the outcome in Seen. run_on drives each session on the test's Runtime and
 * fails instead of hanging. The peer tests are skipped when python3 or its websockets module is
 * missing.
 */
#include "core/platform/net/websocket.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/platform/net/http_server.h"
#include "core/platform/runtime.h"
#include "tests/core/platform/net/net_test_util.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace zovodevado::platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on;

// This token differs from the HTTP tests' token; the wrong-token cases use 64 'd' or 'x' bytes.
const std::string kToken(64, 'c');
const char* kPython = "/usr/bin/python3";

std::string peer_script() { return (testing::source_dir() / "tests/fakes/ws_peer.py").string(); }

// Both the interpreter path and an importable websockets module are required; the shell command
// exits 0 only if the import succeeds.
bool python_peer_available() {
  return std::filesystem::exists(kPython) &&
         std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") == 0;
}

// Echoes every message until the peer closes; a text "close" closes with 4001.
asio::awaitable<void> echo(WebSocket& ws) {
  // Bounded to 100,000 messages. A read error or a failed send ends the session, and the text
  // "close" triggers close code 4001, which talk records.
  for (int i = 0; i < 100'000; ++i) {
    auto m = co_await ws.read();
    if (!m) co_return;
    if (!m->binary && m->data == "close") {
      co_await ws.close(4001, "asked");
      co_return;
    }
    // The message goes back as received, binary flag included.
    auto sent = co_await ws.send(std::move(*m));
    if (!sent) co_return;
  }
}

int check_bearer(std::string_view, const Headers& headers) {
  // Returning 0 lets the upgrade proceed and 401 refuses it; the path argument is ignored. The
  // tests that pass nullptr instead still connect without any Authorization header.
  if (!bearer_matches(headers, kToken) || !is_loopback_host(find_header(headers, "host"))) return 401;
  return 0;
}

// What a client session saw.
struct Seen {
  std::vector<WsMessage> messages;
  // Filled from the connect error, or from the final read after the close request; it stays empty
  // if that read returned a message.
  std::optional<WsErrorKind> error;
  std::optional<std::uint16_t> close_code;
  bool ping_ok = false;
};

asio::awaitable<Seen> talk(asio::any_io_executor ex, std::string url, WsOptions options,
                           bool expect_greeting) {
  Seen seen;
  auto ws = co_await WebSocket::connect(ex, url, options);
  if (!ws) {
    seen.error = ws.error().kind;
    co_return seen;
  }
  // The python server sends one message first, which the peer test expects to be the X-Test header
  // value the client sent.
  if (expect_greeting) {
    auto g = co_await ws->read();
    if (g) seen.messages.push_back(*g);
  }
  auto s1 = co_await ws->send_text("hello");
  auto s2 = co_await ws->send_binary(std::string("\x00\x01\xFF", 3));
  auto p = co_await ws->ping("p");
  // ping_ok needs all three sends to succeed. The pong is not expected among the messages, so
  // exactly two echoes are read next.
  seen.ping_ok = s1.has_value() && s2.has_value() && p.has_value();
  for (int i = 0; i < 2; ++i) {
    auto m = co_await ws->read();
    if (m) seen.messages.push_back(*m);
  }
  // The send result is ignored; what counts is the next read, which should fail as Closed with the
  // 4001 code that echo sends.
  auto c = co_await ws->send_text("close");
  (void)c;
  auto end = co_await ws->read();
  if (!end) {
    seen.error = end.error().kind;
    seen.close_code = end.error().close_code;
  }
  co_return seen;
}

class WebSocketTest : public ::testing::Test {
 protected:
  Runtime rt{Runtime::Options{.threads = 2, .blocking_threads = 1}};
};

TEST_F(WebSocketTest, ClientAndServerTalkTextBinaryPingAndClose) {
  auto server = WsServer::start(rt.executor(), {}, check_bearer, echo);
  ASSERT_TRUE(server);
  WsOptions o;
  o.headers = {{"Authorization", "Bearer " + kToken}};
  // The target carries a query string, so the upgrade must accept a path with a query.
  const std::string url = "ws://127.0.0.1:" + std::to_string((*server)->port()) + "/v1/tunnel?x=1";
  auto seen = run_on(rt, talk(rt.executor(), url, o, false));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->ping_ok);
  EXPECT_THAT(seen->messages, ::testing::ElementsAre(WsMessage{false, "hello"},
                                                      WsMessage{true, std::string("\x00\x01\xFF", 3)}));
  EXPECT_EQ(seen->error, WsErrorKind::Closed);
  EXPECT_EQ(seen->close_code, 4001);
}

TEST_F(WebSocketTest, ServerRefusesWithoutTheBearerOrFromAnotherHost) {
  auto server = WsServer::start(rt.executor(), {}, check_bearer, echo);
  ASSERT_TRUE(server);
  const std::string url = "ws://127.0.0.1:" + std::to_string((*server)->port()) + "/";
  // Three refusals: no header, a wrong 64-byte token, and the right token with a foreign Host.
  // Each must fail at connect, so no messages are seen.
  for (const Headers& h : {Headers{}, Headers{{"Authorization", "Bearer " + std::string(64, 'd')}},
                           Headers{{"Authorization", "Bearer " + kToken}, {"Host", "evil.example"}}}) {
    WsOptions o;
    o.headers = h;
    auto seen = run_on(rt, talk(rt.executor(), url, o, false));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->error);
    EXPECT_TRUE(seen->messages.empty());
  }
}

TEST_F(WebSocketTest, MessageOverTheLimitFailsTheConnection) {
  WsServerOptions so;
  // The server and, below, the client both allow 1000-byte messages.
  so.max_message = 1000;
  auto server = WsServer::start(rt.executor(), so, nullptr, echo);
  ASSERT_TRUE(server);
  const std::string url = "ws://127.0.0.1:" + std::to_string((*server)->port()) + "/";
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    WsOptions o;
    o.max_message = 1000;
    auto ws = co_await WebSocket::connect(rt.executor(), url, o);
    if (!ws) co_return got;
    // Exactly the limit passes both ways.
    auto a = co_await ws->send_text(std::string(1000, 'a'));
    auto back = co_await ws->read();
    if (a && back) got.push_back(std::to_string(back->data.size()));
    // 1001 bytes exceeds the server's limit; the send result is ignored because the server's
    // reaction shows on the next read.
    auto b = co_await ws->send_text(std::string(1001, 'b'));
    (void)b;
    auto after = co_await ws->read();
    // Maps the last read to "message", "closed" or "error", so one comparison shows which
    // happened.
    got.push_back(after ? "message" : std::string(after.error().kind == WsErrorKind::Closed ? "closed" : "error"));
    co_return got;
  };
  auto got = run_on(rt, task());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], "1000");
  EXPECT_EQ((*got)[1], "closed");  // the server closes with "message too big"
}

TEST_F(WebSocketTest, ConcurrentSendersDoNotInterleaveFrames) {
  auto server = WsServer::start(rt.executor(), {}, nullptr, echo);
  ASSERT_TRUE(server);
  const std::string url = "ws://127.0.0.1:" + std::to_string((*server)->port()) + "/";
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    WsOptions defaults;
    auto ws = co_await WebSocket::connect(rt.executor(), url, defaults);
    if (!ws) co_return got;
    // The shared_ptr lets the five detached senders and the reader use one WebSocket concurrently,
    // and keeps it alive for as long as any sender runs.
    auto shared = std::make_shared<WebSocket>(std::move(*ws));
    for (int s = 0; s < 5; ++s) {
      // Each sender gets its own strand, so sends from different senders can overlap in time; any
      // frame interleaving would corrupt the echoed messages.
      asio::co_spawn(
          rt.make_strand(),
          [](std::shared_ptr<WebSocket> w, int sender) -> asio::awaitable<void> {
            for (int i = 0; i < 10; ++i) {
              // Each message is 20,000 copies of one letter, 'a' + sender, so a mixed message
              // shows up as a second letter.
              auto r = co_await w->send_text(std::string(20'000, static_cast<char>('a' + sender)));
              if (!r) co_return;
            }
          }(shared, s),
          asio::detached);
    }
    // 5 senders times 10 messages gives the 50 echoes read back.
    for (int i = 0; i < 50; ++i) {
      auto m = co_await shared->read();
      if (!m) break;
      got.push_back(m->data);
    }
    co_return got;
  };
  auto got = run_on(rt, task());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 50u);
  for (const auto& m : *got) {
    ASSERT_EQ(m.size(), 20'000u);
    EXPECT_EQ(m.find_first_not_of(m[0]), std::string::npos) << "frames of two messages mixed";
  }
}

// The independent peer as a server: started with a pipe on stdin (closing it ends the peer)
// and its port read from stdout.
class PythonServer {
 public:
  PythonServer() {
    int in[2];
    int out[2];
    // The pipes are O_CLOEXEC, so the child gets only the dup2 copies; the parent keeps the write
    // end of stdin and the read end of stdout.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = peer_script();
    char* argv[] = {const_cast<char*>(kPython), const_cast<char*>(script.c_str()),
                    const_cast<char*>("server"), nullptr};
    // A failed spawn sets pid_ to -1, which skips the read loop and leaves port_ at 0, which the
    // test asserts against.
    if (posix_spawn(&pid_, kPython, &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Reads until one full line has arrived, giving up after 20 s or at EOF.
    while (pid_ > 0 && std::chrono::steady_clock::now() < end && line.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Port stays 0 unless a complete line arrived.
    if (line.find('\n') != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~PythonServer() {
    // Closing stdin is what tells the peer to exit.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      // Polls waitpid up to 400 times with a 25 ms never-true wait between polls. That is about 10
      // s in all, with SIGKILL sent after about 5 s, and the loop stops as soon as the child is
      // reaped.
      for (int i = 0; i < 400 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        if (i == 200) ::kill(pid_, SIGKILL);
        testing::wait_until([] { return false; }, 25ms);
      }
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(WebSocketTest, OurClientAgainstAnIndependentServer) {
  if (!python_peer_available()) GTEST_SKIP() << "python3-websockets is not installed";
  PythonServer peer;
  ASSERT_NE(peer.port(), 0);
  WsOptions o;
  o.headers = {{"X-Test", "from-header"}};
  auto seen = run_on(rt, talk(rt.executor(), "ws://127.0.0.1:" + std::to_string(peer.port()) + "/", o, true));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->ping_ok);
  EXPECT_THAT(seen->messages,
              ::testing::ElementsAre(WsMessage{false, "from-header"}, WsMessage{false, "hello"},
                                     WsMessage{true, std::string("\x00\x01\xFF", 3)}));
  EXPECT_EQ(seen->error, WsErrorKind::Closed);
  EXPECT_EQ(seen->close_code, 4001);
}

TEST_F(WebSocketTest, IndependentClientAgainstOurServer) {
  if (!python_peer_available()) GTEST_SKIP() << "python3-websockets is not installed";
  auto server = WsServer::start(rt.executor(), {}, check_bearer, echo);
  ASSERT_TRUE(server);
  const std::string url = "ws://127.0.0.1:" + std::to_string((*server)->port()) + "/t";
  auto run = [&](const std::string& authorization) {
    // Runs the python client with the URL and an optional Authorization value. The test expects
    // empty output for each refusal and exactly "ok\n" for the right bearer, with stderr
    // discarded.
    std::string cmd = std::string(kPython) + " " + peer_script() + " client '" + url + "'";
    if (!authorization.empty()) cmd += " '" + authorization + "'";
    cmd += " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 256> buf{};
    std::size_t n = 0;
    while (p && (n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    if (p) ::pclose(p);
    return out;
  };
  EXPECT_EQ(run(""), "") << "accepted without the bearer";
  EXPECT_EQ(run("Bearer " + std::string(64, 'x')), "") << "accepted a wrong bearer";
  EXPECT_EQ(run("Bearer " + kToken), "ok\n");
}

TEST_F(WebSocketTest, ConnectFailuresHaveKinds) {
  // A wrong scheme, a missing host and userinfo in the authority must all fail as Other before any
  // connection is tried.
  for (const std::string& url : std::vector<std::string>{"http://127.0.0.1:1/", "ws://", "ws://user@127.0.0.1:1/"}) {
    auto seen = run_on(rt, talk(rt.executor(), url, {}, false));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->error, WsErrorKind::Other) << url;
  }
  // This relies on nothing listening on loopback port 1, so the refused connect yields the Connect
  // kind.
  auto refused = run_on(rt, talk(rt.executor(), "ws://127.0.0.1:1/", {}, false));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, WsErrorKind::Connect);
}

}  // namespace
}  // namespace zovodevado::platform::net
