/*
 * Exercises the loopback HTTP server end to end. Each fixture starts HttpServer on a two-thread
 * Runtime with the `service` coroutine. That coroutine answers 401 when bearer_matches or
 * is_loopback_host fails, and otherwise routes to echo, stream, broken, held or a 404. Requests
 * arrive three ways: the curl command line through run_curl, HttpClient through run_on, and the
 * Raw socket class for byte-level framing, slow heads, pipelining and the connection cap.
 * has_response_end lets Raw::read stop once a whole response has arrived. The last two tests call
 * bearer_matches and is_loopback_host directly, case by case.
 */
#include "core/platform/net/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "core/platform/net/http_client.h"
#include "core/platform/net/sse.h"
#include "core/platform/runtime.h"
#include "tests/core/platform/net/net_test_util.h"
#include "tests/support/test_support.h"

namespace zovodevado::platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on;

// The bearer that authorized requests carry is 64 'a' bytes; the curl cases derive their
// one-byte-short and wrong-letter tokens from the same length.
const std::string kToken(64, 'a');

// A raw client socket, for what neither curl nor our client would send.
class Raw {
 public:
  explicit Raw(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // connect runs blocking on a fresh socket, so when the constructor returns the TCP handshake
    // has completed or failed; tests assert connected() before relying on sends.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { close(); }
  bool connected() const { return connected_; }
  // Setting fd_ to -1 makes close idempotent, so an explicit close followed by the destructor does
  // not close the same descriptor number twice.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view s) {
    // MSG_NOSIGNAL turns a write to a socket the server already closed into an error return
    // instead of SIGPIPE, so the test process survives dropped connections; a short send counts as
    // failure.
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until the peer closes or `until` holds on what was read, within the deadline.
  std::string read(std::chrono::milliseconds deadline, bool* closed = nullptr,
                   const std::function<bool(const std::string&)>& until = nullptr) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    if (closed) *closed = false;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Polls in 20 ms slices so the deadline is rechecked even when nothing arrives; a timeout or
      // poll error simply loops.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // recv gives 0 on an orderly close and a negative value on error; both set *closed and end
      // the read, which is how tests tell a dropped connection from a timeout with empty output.
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
      // `until` sees the whole accumulated text, so a predicate such as has_response_end stops the
      // read at a complete response on a kept-alive connection instead of waiting out the
      // deadline.
      if (until && until(out)) break;
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// True once the blank line after the head has arrived and, when a Content-Length header appears
// before it, that many body bytes follow. For example, a head ending at index 100 with
// 'Content-Length: 3' needs size >= 107. A response without that header is complete at the blank
// line.
bool has_response_end(const std::string& s) {
  const auto head_end = s.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const auto cl = s.find("Content-Length: ");
  if (cl == std::string::npos || cl > head_end) return true;
  // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits. Only the first
  // occurrence, in exactly this case, is considered.
  const std::size_t len = std::stoul(s.substr(cl + 16));
  return s.size() >= head_end + 4 + len;
}

// A loopback service as the program's own services are built: bearer and Host checks first,
// then routes.
asio::awaitable<void> service(Exchange& ex) {
  // Both checks run before the path is looked at, so body reads, streams and even the 404 need the
  // token and a loopback Host. The refusal body is fixed JSON that the curl cases compare
  // verbatim.
  if (!bearer_matches(ex.headers(), kToken) || !is_loopback_host(ex.header("host"))) {
    Headers json{{"Content-Type", "application/json"}};
    co_await ex.respond(401, std::move(json), std::string(R"({"code":"unauthorized"})"));
    co_return;
  }
  if (ex.path() == "/echo") {
    // Caps the body at 16 bytes with a 300 ms deadline. An empty result becomes 413: the body
    // tests expect this for an oversized, a stalled and a chunked-over-cap body. The curl cases
    // pin the cap, with 16 bytes passing and 17 refused.
    auto body = co_await ex.read_body(16, 300ms);
    if (!body) {
      Headers none;
      co_await ex.respond(413, std::move(none), std::string());
      co_return;
    }
    Headers none;
    // The size prefix makes truncation visible: "hello" echoes as "5:hello".
    std::string reply = std::to_string(body->size()) + ":" + *body;
    co_await ex.respond(200, std::move(none), std::move(reply));
  } else if (ex.path() == "/stream") {
    Headers sse{{"Content-Type", "text/event-stream"}};
    co_await ex.start_stream(200, std::move(sse));
    co_await ex.write(std::string("data: one\n\n"));
    // The raw curl test expects only the two 11-byte chunks and the final zero chunk, so this
    // empty write must not produce a chunk of its own that would end the body early.
    co_await ex.write(std::string(""));
    co_await ex.write(std::string("data: two\n\n"));
    co_await ex.end();
  } else if (ex.path() == "/broken") {
    Headers plain;
    co_await ex.start_stream(200, std::move(plain));
    co_await ex.write(std::string("partial"));
    // Returning without end(): the client must see a cut-off body, not a complete one.
  } else if (ex.path() == "/held") {
    // Holds the connection until the client goes away.
    Headers plain;
    co_await ex.start_stream(200, std::move(plain));
    // Writes one byte every 10 ms, at most 10,000 times (about 100 s), and leaves as soon as a
    // write reports failure, so a client going away ends the handler within one write.
    for (int i = 0; i < 10'000; ++i) {
      const bool ok = co_await ex.write(std::string("x"));
      if (!ok) break;
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      // as_tuple makes a failed or cancelled wait return an error code instead of throwing, so the
      // loop goes on to the next write, whose result decides.
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  } else {
    Headers none;
    co_await ex.respond(404, std::move(none), std::string("no"));
  }
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual options() lets subclasses change timeouts without repeating setup, and
    // ASSERT_TRUE stops the test before `server` is dereferenced when the listener could not
    // start.
    auto s = HttpServer::start(rt.executor(), options(), service);
    ASSERT_TRUE(s);
    server = std::move(*s);
  }
  virtual ServerOptions options() {
    ServerOptions o;
    // 300 ms is long enough for the byte-by-byte head to arrive and short enough that stalled
    // heads are dropped well inside Raw's 5 s reads.
    o.head_timeout = 300ms;
    return o;
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
  }

  // rt is declared before server, so server is destroyed first, while the runtime it runs on still
  // exists.
  Runtime rt{Runtime::Options{.threads = 2, .blocking_threads = 1}};
  std::unique_ptr<HttpServer> server;
};

// Runs the curl command line; answers "<status> <body>".
std::string run_curl(const std::string& args) {
  // -w appends a space and the status after the body, giving "<body> <status>", for example
  // "5:hello 200", or " 413" for an empty body. --noproxy keeps proxy settings from intercepting
  // loopback, and stderr is discarded.
  const std::string cmd = "curl -s --noproxy '*' --max-time 10 -w ' %{http_code}' " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failed popen yields a string that no case expects, so every case fails visibly instead of
  // the test crashing.
  if (p == nullptr) return "no curl";
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST_F(HttpServerTest, CurlCommandLineSeesTheBearerAndHostChecks) {
  const std::string auth = "-H 'Authorization: Bearer " + kToken + "' ";
  struct Case {
    const char* name;
    std::string args;
    std::string want;
  };
  // The cases cover scheme case-folding with extra spaces, wrong and short tokens, a missing
  // header, foreign and localhost Host values, and the 16-byte body cap from both sides.
  const std::vector<Case> cases = {
      {"right token", auth + "--data-binary 'hello' " + url("/echo"), "5:hello 200"},
      {"scheme in any case", "-H 'Authorization: bEaReR  " + kToken + " ' " + url("/nothing"), "no 404"},
      {"wrong token", "-H 'Authorization: Bearer " + std::string(64, 'b') + "' " + url("/echo"),
       R"({"code":"unauthorized"} 401)"},
      {"token one short", "-H 'Authorization: Bearer " + std::string(63, 'a') + "' " + url("/echo"),
       R"({"code":"unauthorized"} 401)"},
      {"missing token", url("/echo"), R"({"code":"unauthorized"} 401)"},
      {"other host", auth + "-H 'Host: evil.example' " + url("/echo"), R"({"code":"unauthorized"} 401)"},
      {"localhost host", auth + "-H 'Host: localhost:9' --data-binary 'x' " + url("/echo"), "1:x 200"},
      {"body over the cap", auth + "--data-binary '12345678901234567' " + url("/echo"), " 413"},
      {"body exactly the cap", auth + "--data-binary '1234567890123456' " + url("/echo"),
       "16:1234567890123456 200"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_curl(c.args), c.want) << c.name;
}

TEST_F(HttpServerTest, CurlSeesChunkedFramingAndTheLastChunk) {
  const std::string raw =
      run_curl("--raw -H 'Authorization: Bearer " + kToken + "' " + url("/stream"));
  // --raw keeps the chunk framing: two 11-byte chunks with hex size "b", then the zero-length last
  // chunk and an empty trailer.
  EXPECT_EQ(raw, "b\r\ndata: one\n\n\r\nb\r\ndata: two\n\n\r\n0\r\n\r\n 200");
}

TEST_F(HttpServerTest, OurClientReadsStreamsAndSeesACutOffStream) {
  HttpClient client(rt.executor(), {});
  // Returns the body and whether fetch succeeded; an error maps to false, which is what the broken
  // route must produce.
  auto task = [&](std::string path) -> asio::awaitable<std::pair<std::string, bool>> {
    Request req;
    req.url = url(path);
    req.headers = {{"Authorization", "Bearer " + kToken}};
    auto r = co_await client.fetch(req, 1000);
    if (!r) co_return std::pair<std::string, bool>{"", false};
    co_return std::pair<std::string, bool>{r->body, true};
  };
  auto stream = run_on(rt, task("/stream"));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->second);
  // A fresh buffer holds no leftover partial line, so the whole body parses to exactly the two
  // payloads.
  std::string buffer;
  EXPECT_THAT(sse_data_lines(buffer, stream->first), ::testing::ElementsAre("one", "two"));
  auto broken = run_on(rt, task("/broken"));
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->second) << "a stream without its last chunk read as complete";
}

TEST_F(HttpServerTest, KeepAliveAnswersRequestsInOrderOnOneConnection) {
  Raw c(server->port());
  ASSERT_TRUE(c.connected());
  const std::string head = "Host: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n";
  // Both requests go in one send, so the server sees them pipelined on one connection and must
  // answer A before B.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\n" + head + "Content-Length: 1\r\n\r\nA" +
                     "POST /echo HTTP/1.1\r\n" + head + "Content-Length: 1\r\n\r\nB"));
  // Stops as soon as both echoes are in, without waiting for the connection to close.
  const std::string got = c.read(5s, nullptr, [](const std::string& s) {
    const auto first = s.find("1:A");
    return first != std::string::npos && s.find("1:B", first) != std::string::npos;
  });
  const auto a = got.find("1:A");
  const auto b = got.find("1:B");
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  EXPECT_LT(a, b);
  // Responses are also expected to carry a Date header.
  EXPECT_NE(got.find("Date: "), std::string::npos);
}

TEST_F(HttpServerTest, SlowButTimelyHeadIsServedAndStalledHeadIsDropped) {
  {
    Raw slow(server->port());
    const std::string req = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
    // Byte by byte, well inside the head timeout altogether.
    for (const char ch : req) ASSERT_TRUE(slow.send(std::string_view(&ch, 1)));
    EXPECT_THAT(slow.read(5s, nullptr, has_response_end), ::testing::StartsWith("HTTP/1.1 404"));
  }
  // An empty head and a head cut mid-header must both be dropped at the head timeout, with no
  // bytes written at all, not even an error response.
  for (const std::string& partial : std::vector<std::string>{"", "GET /x HTTP/1.1\r\nHost: 127"}) {
    Raw stalled(server->port());
    ASSERT_TRUE(partial.empty() || stalled.send(partial));
    bool closed = false;
    const std::string got = stalled.read(5s, &closed);
    EXPECT_TRUE(closed) << "partial head '" << partial << "' kept the connection";
    EXPECT_EQ(got, "") << "a response was written to a connection without a head";
  }
  // A kept-alive connection that stays idle after its response is closed too.
  Raw idle(server->port());
  // Without an Authorization header this request gets a 401; what matters is that the connection
  // is closed once no further request follows.
  ASSERT_TRUE(idle.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  bool closed = false;
  idle.read(5s, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, BodyThatStallsOrBreaksIsRefused) {
  Raw c(server->port());
  // Declares 10 bytes but sends 3 and then stalls, so the 300 ms body deadline expires and the
  // handler answers 413.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                     "\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_THAT(c.read(5s, nullptr, has_response_end), ::testing::StartsWith("HTTP/1.1 413"));
  Raw chunked(server->port());
  // Chunk sizes are hex: 0x10 is 16 bytes, exactly the cap, and the next 1-byte chunk takes the
  // body to 17.
  ASSERT_TRUE(chunked.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nX\r\n0\r\n\r\n"));
  EXPECT_THAT(chunked.read(5s, nullptr, has_response_end), ::testing::StartsWith("HTTP/1.1 413"));
  // A declared length far over the cap is refused from the head alone.
  Raw huge(server->port());
  // No body bytes follow, so the 413 must come from the declared length alone.
  ASSERT_TRUE(huge.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                        "\r\nContent-Length: 99999999999999\r\n\r\n"));
  EXPECT_THAT(huge.read(5s, nullptr, has_response_end), ::testing::StartsWith("HTTP/1.1 413"));
}

// Same service with a 30 s head timeout, so connections that never send a request stay counted for
// the whole test instead of being dropped at 300 ms.
class CappedServerTest : public HttpServerTest {
 protected:
  ServerOptions options() override {
    ServerOptions o;
    o.head_timeout = 30s;
    return o;
  }
};

// The 65th connect succeeds at the TCP level through the kernel backlog, but the server must close
// it without writing anything.
TEST_F(CappedServerTest, SixtyFifthConnectionIsClosedUnansweredUntilOneEnds) {
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Raw>(server->port()));
    ASSERT_TRUE(held.back()->connected());
  }
  // Waiting until all 64 are counted ensures the extra connection really is the 65th and does not
  // race earlier accepts.
  ASSERT_TRUE(testing::wait_until([&] { return server->open_connections() == 64; }));
  Raw extra(server->port());
  ASSERT_TRUE(extra.connected());
  // The send result is ignored because the server may already have closed this socket.
  extra.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(extra.read(5s, &closed), "");
  EXPECT_TRUE(closed);

  // Closing one held connection frees a slot; the wait makes sure the server has noticed before
  // the next connect.
  held.front()->close();
  ASSERT_TRUE(testing::wait_until([&] { return server->open_connections() == 63; }));
  Raw next(server->port());
  ASSERT_TRUE(next.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n"));
  EXPECT_THAT(next.read(5s, nullptr, has_response_end), ::testing::StartsWith("HTTP/1.1 404"));
}

TEST_F(HttpServerTest, StopClosesListenerAndOpenConnections) {
  Raw held(server->port());
  ASSERT_TRUE(held.send("GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n"));
  // Waits only for the response head, so the held handler is known to be mid-stream when stop
  // runs.
  held.read(5s, nullptr, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  // The port is read before stop so the final check never queries the stopped server.
  const auto port = server->port();
  server->stop();
  bool closed = false;
  held.read(5s, &closed);
  EXPECT_TRUE(closed);
  // Each retry builds a fresh Raw; the listener is gone once a connect to the old port is refused.
  ASSERT_TRUE(testing::wait_until([&] { return !Raw(port).connected(); }));
}

TEST_F(HttpServerTest, SocketsAreCloseOnExec) {
  Raw c(server->port());
  ASSERT_TRUE(c.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Reading a whole response ensures the accepted connection exists when descriptors are scanned.
  c.read(5s, nullptr, has_response_end);
  int sockets = 0;
  // Scans every socket in this process, including Raw's own client socket, which is opened with
  // SOCK_CLOEXEC as well.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    std::string flags;
    while (info >> key) {
      if (key == "flags:") {
        info >> flags;
        break;
      }
    }
    ++sockets;
    // The fdinfo flags field is written in octal, hence base 8.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << "fd " << e.path().filename();
  }
  EXPECT_GE(sockets, 2);  // the listener and the accepted connection at least
}

// The cases fix the rules: only the first Authorization header counts, the scheme is
// case-insensitive and must be followed by a space, spaces and tabs around the token are trimmed,
// and the token must match exactly in length, case and every byte.
TEST(BearerMatches, FollowsTheCheckRuleByRule) {
  const std::string t = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    Headers headers;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"exact", {{"Authorization", "Bearer " + t}}, true},
      {"scheme case folded", {{"authorization", "BEARER " + t}}, true},
      {"spaces and tabs trimmed", {{"Authorization", "Bearer  \t" + t + " \t"}}, true},
      {"missing", {}, false},
      {"first header counts", {{"Authorization", "Bearer x"}, {"Authorization", "Bearer " + t}}, false},
      {"other scheme", {{"Authorization", "Basic " + t}}, false},
      {"no space after scheme", {{"Authorization", "Bearer\t" + t}}, false},
      {"longer scheme", {{"Authorization", "Bearerx " + t}}, false},
      {"token too long", {{"Authorization", "Bearer " + t + "0"}}, false},
      {"token one byte off", {{"Authorization", "Bearer " + t.substr(0, 63) + "0"}}, false},
      {"token in other case", {{"Authorization", "Bearer " + std::string(64, 'A')}}, false},
      {"byte outside visible ASCII", {{"Authorization", "Bearer " + t + "\x7F"}}, false},
      {"empty token", {{"Authorization", "Bearer "}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_matches(c.headers, t), c.ok) << c.name;
}

// Accepted hosts are 127.x.y.z, localhost in any case, or [::1], each with an optional numeric
// port. Suffixed names, an empty or non-numeric port, a seven-digit port, octets over 255,
// three-part addresses and other hosts are refused.
TEST(IsLoopbackHost, AcceptsOnlyLoopbackNames) {
  struct Case {
    std::optional<std::string_view> host;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:8080", true},
                                         {"127.0.0.1", true},
                                         {"127.1.2.3:1", true},
                                         {"localhost", true},
                                         {"LocalHost:42", true},
                                         {"[::1]:5", true},
                                         {"[::1]", true},
                                         {std::nullopt, false},
                                         {"", false},
                                         {"evil.example", false},
                                         {"localhost.evil.example", false},
                                         {"127.0.0.1.evil.example", false},
                                         {"128.0.0.1", false},
                                         {"10.0.0.1:80", false},
                                         {"127.0.0.1:", false},
                                         {"127.0.0.1:80x", false},
                                         {"127.0.0.256", false},
                                         {"127.0.0", false},
                                         {"[::2]", false},
                                         {"localhost:1234567", false}}) {
    EXPECT_EQ(is_loopback_host(c.host), c.ok) << (c.host ? *c.host : "(none)");
  }
}

}  // namespace
}  // namespace zovodevado::platform::net
