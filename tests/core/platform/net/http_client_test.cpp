/*
 * Tests HttpClient against a local BeastFakeServer, whose handler can send formatted responses,
 * write raw bytes, stall, reset or wait for the client to close. fetch_outcome and stream_outcome
 * drive the two read paths. The first is fetch, which returns the whole body under a size cap. The
 * second is send followed by next_piece calls until the body ends. Both flatten the result into an
 * Outcome, so each test compares status, body, pieces and error kind. The tests cover header
 * checks before any connection, exact body caps, timeouts, resets, cancellation, event streams,
 * redirects, proxies and find_header.
 */
#include "core/platform/net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/platform/net/sse.h"
#include "core/platform/runtime.h"
#include "tests/core/platform/net/net_test_util.h"
#include "tests/support/beast_fake_server.h"
#include "tests/support/test_support.h"

namespace zovodevado::platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BeastFakeServer;
using testing::FakeConnection;
using testing::FakeRequest;
using testing::run_on;

// What a test coroutine saw: the status, the body (or the pieces) and the error kind, if any.
struct Outcome {
  int status = 0;
  std::string body;
  std::vector<std::string> pieces;
  // Stays empty on success. When fetch or send itself fails, status stays 0.
  std::optional<HttpErrorKind> error;
};

// On failure only the error kind is set. On success the status and the capped body are copied out.
asio::awaitable<Outcome> fetch_outcome(HttpClient client, Request req, std::size_t cap) {
  Outcome out;
  auto r = co_await client.fetch(std::move(req), cap);
  if (!r) {
    out.error = r.error().kind;
    co_return out;
  }
  out.status = r->head.status;
  out.body = std::move(r->body);
  co_return out;
}

// send returns once the head arrives, and each next_piece yields a piece, nullopt at the end, or
// an error. An error keeps the status already read, so a body that breaks off still shows 200.
asio::awaitable<Outcome> stream_outcome(HttpClient client, Request req) {
  Outcome out;
  auto r = co_await client.send(std::move(req));
  if (!r) {
    out.error = r.error().kind;
    co_return out;
  }
  out.status = r->status();
  // The bound only stops a read loop that never ends.
  for (int i = 0; i < 1'000'000; ++i) {
    auto piece = co_await r->next_piece();
    if (!piece) {
      out.error = piece.error().kind;
      break;
    }
    if (!*piece) break;
    out.body += **piece;
    out.pieces.push_back(std::move(**piece));
  }
  co_return out;
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Four worker threads and one blocking thread for every test in this fixture.
  Runtime rt{Runtime::Options{.threads = 4, .blocking_threads = 1}};
  static ClientOptions with_agent() {
    ClientOptions o;
    o.user_agent = "zovodevado-test/1";
    return o;
  }
  // The user agent is set so the first test can see it arrive as a header.
  HttpClient client{rt.executor(), with_agent()};
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheResponse) {
  BeastFakeServer server([](const FakeRequest& req, FakeConnection& c) {
    c.respond(201, "got " + req.method + " " + req.body, {{"X-Reply", "yes"}});
  });
  Request req;
  req.method = "PUT";
  req.url = server.url("/things/1?q=2");
  req.headers = {{"X-Custom", "v1"}, {"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto out = run_on(rt, fetch_outcome(client, req, 1024));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->error);
  EXPECT_EQ(out->status, 201);
  EXPECT_EQ(out->body, R"(got PUT {"a":1})");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/things/1?q=2");
  EXPECT_EQ(seen[0].header("X-Custom"), "v1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "zovodevado-test/1");
  // No Expect header may go out with the body, so the server gets the body without a continue
  // round trip.
  EXPECT_FALSE(seen[0].has_header("Expect"));
}

// A POST body without a Content-Type must not gain one from the underlying library.
TEST_F(HttpClientTest, PostWithoutContentTypeSendsNoneOfCurlsOwn) {
  BeastFakeServer server([](const FakeRequest&, FakeConnection& c) { c.respond(200, ""); });
  Request req = get(server.url());
  req.method = "POST";
  req.body = "x";
  ASSERT_TRUE(run_on(rt, fetch_outcome(client, req, 16)));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].has_header("Content-Type"));
}

TEST_F(HttpClientTest, HeaderWithLineBreakIsRefusedBeforeAnythingIsSent) {
  BeastFakeServer server([](const FakeRequest&, FakeConnection& c) { c.respond(200, ""); });
  // Four bad headers: a CRLF in the value, a NUL in the value, a space in the name and an empty
  // name. Each must fail as Other.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "v\r\nX-Injected: 1"}, {"X-A", std::string("v\0w", 3)}, {"Bad Name", "v"}, {"", "v"}}) {
    Request req = get(server.url());
    req.headers = {{name, value}};
    auto out = run_on(rt, fetch_outcome(client, req, 16));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error, HttpErrorKind::Other) << name;
  }
  // Zero connections proves the headers were refused before any connect.
  EXPECT_EQ(server.connections(), 0u);
}

// The server holds back the second chunk until the reader has signalled the first. If next_piece
// waited for the whole body, the server would give up after 10 s and the second piece would never
// arrive.
TEST_F(HttpClientTest, BodyReachesTheReaderWhileTheServerIsStillSending) {
  std::promise<void> first_seen;
  auto first_seen_f = first_seen.get_future().share();
  BeastFakeServer server([first_seen_f](const FakeRequest&, FakeConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    // The second piece goes out only after the client has shown the first one.
    if (first_seen_f.wait_for(10s) != std::future_status::ready) return;
    c.write("6\r\nsecond\r\n0\r\n\r\n");
  });
  auto task = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto r = co_await client.send(get(server.url()));
    if (!r) co_return out;
    auto one = co_await r->next_piece();
    if (one && *one) out.pieces.push_back(**one);
    first_seen.set_value();
    auto rest = co_await r->read_all(100);
    if (rest) out.pieces.push_back(*rest);
    co_return out;
  };
  auto out = run_on(rt, task());
  ASSERT_TRUE(out);
  EXPECT_THAT(out->pieces, ::testing::ElementsAre("first", "second"));
}

// One body-cap row: whether the body is chunked, the body length, the cap, and whether the body
// should fit.
struct CapCase {
  const char* name;
  bool chunked;
  std::size_t body;
  std::size_t cap;
  bool fits;
};

// A body of exactly cap bytes fits, while one byte more gives TooLarge. This holds for
// Content-Length and chunked bodies, and for an empty body with a zero cap.
TEST_F(HttpClientTest, BodyCapAllowsExactlyTheLimit) {
  for (const CapCase& c : {CapCase{"length exact", false, 1000, 1000, true},
                           CapCase{"length over by one", false, 1001, 1000, false},
                           CapCase{"chunked exact", true, 1000, 1000, true},
                           CapCase{"chunked over by one", true, 1001, 1000, false},
                           CapCase{"empty body, zero cap", false, 0, 0, true}}) {
    SCOPED_TRACE(c.name);
    const std::string body(c.body, 'b');
    BeastFakeServer server([&](const FakeRequest&, FakeConnection& conn) {
      if (!c.chunked) {
        conn.respond(200, body);
        return;
      }
      conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // Two chunks so the limit is crossed inside the stream, not by one declared size.
      const std::size_t half = body.size() / 2;
      char size[32];
      // Chunk sizes are written in hex. For 1001 bytes the halves are 500 and 501, sent as "1f4"
      // and "1f5".
      std::snprintf(size, sizeof size, "%zx\r\n", half);
      conn.write(size + body.substr(0, half) + "\r\n");
      std::snprintf(size, sizeof size, "%zx\r\n", body.size() - half);
      conn.write(size + body.substr(half) + "\r\n0\r\n\r\n");
    });
    // Through fetch (curl stops at the cap) and through read_all on a plain stream.
    auto out = run_on(rt, fetch_outcome(client, get(server.url()), c.cap));
    ASSERT_TRUE(out);
    auto task = [&]() -> asio::awaitable<Outcome> {
      Outcome o;
      auto r = co_await client.send(get(server.url()));
      if (!r) {
        o.error = r.error().kind;
        co_return o;
      }
      auto b = co_await r->read_all(c.cap);
      if (!b) {
        o.error = b.error().kind;
      } else {
        o.body = *b;
      }
      co_return o;
    };
    auto streamed = run_on(rt, task());
    ASSERT_TRUE(streamed);
    // fetch and read_all must agree on every row.
    for (const Outcome* o : {&*out, &*streamed}) {
      if (c.fits) {
        EXPECT_FALSE(o->error);
        EXPECT_EQ(o->body, body);
      } else {
        EXPECT_EQ(o->error, HttpErrorKind::TooLarge);
      }
    }
  }
}

TEST_F(HttpClientTest, NothingListeningIsAConnectError) {
  // Binding port 0 lets the kernel pick a free port, and getsockname reads back which one.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);  // the port is free now and nothing listens on it
  // Connecting to the port just closed finds nothing listening, which must be reported as Connect
  // rather than Other.
  auto out = run_on(rt, fetch_outcome(client, get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"), 16));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error, HttpErrorKind::Connect);
}

// Each case sets one of the two limits to 300 ms and leaves the other at 0 ms. Both limits must
// end a stall, before the head or in the middle of the body, as Timeout.
TEST_F(HttpClientTest, StallsEndInTimeouts) {
  struct Case {
    const char* name;
    bool head_first;  // the server sends the head and a few bytes before stalling
    std::chrono::milliseconds total;
    std::chrono::milliseconds idle;
  };
  for (const Case& c : {Case{"stall before head, total", false, 300ms, 0ms},
                        Case{"stall before head, idle", false, 0ms, 300ms},
                        Case{"stall mid body, total", true, 300ms, 0ms},
                        Case{"stall mid body, idle", true, 0ms, 300ms}}) {
    SCOPED_TRACE(c.name);
    BeastFakeServer server([&](const FakeRequest&, FakeConnection& conn) {
      if (c.head_first) conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      conn.stall();
    });
    Request req = get(server.url());
    req.total_timeout = c.total;
    req.idle_read_timeout = c.idle;
    auto out = run_on(rt, stream_outcome(client, req));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error, HttpErrorKind::Timeout);
    // A stall after the head keeps the 200 status and the three bytes already read.
    if (c.head_first) {
      EXPECT_EQ(out->status, 200);
      EXPECT_EQ(out->body, "abc");
    }
    server.release();
  }
}

// A connection reset before any head must be an error, never a response with some status.
TEST_F(HttpClientTest, ResetBeforeTheHeadIsAnErrorNotAResponse) {
  BeastFakeServer server([](const FakeRequest&, FakeConnection& c) { c.reset(); });
  auto out = run_on(rt, stream_outcome(client, get(server.url())));
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->error);
  EXPECT_EQ(*out->error, HttpErrorKind::Other);
  EXPECT_EQ(out->status, 0);
}

// The head promises 10 bytes, but only 3 arrive before the reset, so the short body is an Other
// error after status 200.
TEST_F(HttpClientTest, BodyThatBreaksOffIsAnError) {
  BeastFakeServer server([](const FakeRequest&, FakeConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    c.reset();
  });
  auto out = run_on(rt, stream_outcome(client, get(server.url())));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->error, HttpErrorKind::Other);
}

TEST_F(HttpClientTest, CancellingAPendingReadEndsTheTransfer) {
  std::promise<bool> peer_closed;
  auto peer_closed_f = peer_closed.get_future();
  // The handler reports whether the client closed the connection within 10 s, and the test waits
  // up to 15 s to learn it.
  BeastFakeServer server([&](const FakeRequest&, FakeConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    peer_closed.set_value(c.wait_peer_closed(10s));
  });
  auto task = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto r = co_await client.send(get(server.url()));
    if (!r) co_return out;
    auto first = co_await r->next_piece();
    if (first && *first) out.body = **first;
    // The next read waits for bytes that never come; the signal cancels it.
    asio::cancellation_signal sig;
    // The promise is held by a shared_ptr that the completion handler copies, so it stays alive
    // however late the handler runs.
    auto done = std::make_shared<std::promise<HttpResult<std::optional<std::string>>>>();
    auto done_f = done->get_future();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, r->next_piece(),
                   asio::bind_cancellation_slot(
                       sig.slot(), [done](std::exception_ptr, HttpResult<std::optional<std::string>> v) {
                         done->set_value(std::move(v));
                       }));
    // A terminal cancellation is used, so the read cannot resume afterwards.
    sig.emit(asio::cancellation_type::terminal);
    // The cancelled read completes on this strand; give it the chance to run.
    for (int i = 0; i < 1000 && done_f.wait_for(0s) != std::future_status::ready; ++i) {
      // Each post yields to the executor, and up to 1000 yields give the cancelled read its turn
      // to complete.
      co_await asio::post(ex, asio::use_awaitable);
    }
    if (done_f.wait_for(0s) == std::future_status::ready) {
      auto v = done_f.get();
      if (!v) out.error = v.error().kind;
    }
    // Later reads stay cancelled.
    auto again = co_await r->next_piece();
    // Any successful later read sets status to -1, which fails the check that status stays 0.
    if (again) out.status = -1;
    co_return out;
  };
  auto out = run_on(rt, task());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body, "abc");
  EXPECT_EQ(out->error, HttpErrorKind::Cancelled);
  EXPECT_EQ(out->status, 0);
  ASSERT_EQ(peer_closed_f.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(peer_closed_f.get()) << "the connection stayed open after the cancel";
}

// cancel() before the first read must give Cancelled even though the 5000-byte body may already be
// buffered.
TEST_F(HttpClientTest, CancelWinsOverDataAlreadyReceived) {
  BeastFakeServer server([](const FakeRequest&, FakeConnection& c) {
    c.respond(200, std::string(5000, 'x'));
  });
  auto task = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto r = co_await client.send(get(server.url()));
    if (!r) co_return out;
    r->cancel();
    auto piece = co_await r->next_piece();
    if (!piece) out.error = piece.error().kind;
    co_return out;
  };
  auto out = run_on(rt, task());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->error, HttpErrorKind::Cancelled);
}

TEST_F(HttpClientTest, ChunkedEventStreamSentByteByByteReadsWhole) {
  const std::string events =
      "event: x\r\ndata: one\r\n\r\ndata:two\n: comment\ndata:  three\r\n\r\ndata: \xC3\xA9t\xC3\xA9\n\n";
  std::string chunked;
  // Each byte of the stream becomes its own one-byte chunk, and the server then writes everything
  // one byte at a time.
  for (const char ch : events) {
    chunked += "1\r\n";
    chunked += ch;
    chunked += "\r\n";
  }
  chunked += "0\r\n\r\n";
  BeastFakeServer server([&](const FakeRequest&, FakeConnection& c) {
    c.write_bytewise("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    c.write_bytewise(chunked);
  });
  auto out = run_on(rt, stream_outcome(client, get(server.url())));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->error);
  EXPECT_EQ(out->body, events);
  std::string buffer;
  std::vector<std::string> payloads;
  for (const auto& p : out->pieces) {
    // The same buffer carries partial lines from one piece to the next. Both CRLF and LF end
    // lines, comment lines are dropped and the event field is ignored. Only one space after
    // "data:" is removed, so "data:  three" gives " three".
    for (auto& d : sse_data_lines(buffer, p)) payloads.push_back(std::move(d));
  }
  EXPECT_THAT(payloads, ::testing::ElementsAre("one", "two", " three", "\xC3\xA9t\xC3\xA9"));
}

// A client with default options returns the 302 as the response and never contacts the other
// server. A client that follows redirects drops Authorization when it goes to another origin and
// keeps it for a target on the same server.
TEST_F(HttpClientTest, RedirectsAreTheResponseUnlessTheClientFollowsThem) {
  BeastFakeServer other([](const FakeRequest&, FakeConnection& c) { c.respond(200, "other"); });
  BeastFakeServer server([&](const FakeRequest& req, FakeConnection& c) {
    if (req.target == "/same") {
      c.respond(200, "same");
    } else if (req.target == "/to-same") {
      c.respond(302, "", {{"Location", "/same"}});
    } else {
      c.respond(302, "", {{"Location", other.url("/elsewhere")}});
    }
  });
  Request req = get(server.url("/to-other"));
  req.headers = {{"Authorization", "Bearer secret-token"}};
  auto plain = run_on(rt, fetch_outcome(client, req, 100));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(other.requests().size(), 0u);

  ClientOptions follow;
  follow.max_redirects = 3;
  HttpClient following(rt.executor(), follow);
  auto cross = run_on(rt, fetch_outcome(following, req, 100));
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->body, "other");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has_header("Authorization"))
      << "a bearer token went to another origin";

  req.url = server.url("/to-same");
  auto same = run_on(rt, fetch_outcome(following, req, 100));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->body, "same");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer secret-token");
}

// The environment is changed in a separate process started afresh (a re-executed test binary,
// not a bare fork of this threaded one), so no lock another thread held can hang it.
int proxy_check(bool use_proxy) {
  BeastFakeServer proxy([](const FakeRequest&, FakeConnection& c) { c.respond(200, "via proxy"); });
  BeastFakeServer target([](const FakeRequest&, FakeConnection& c) { c.respond(200, "direct"); });
  const std::string target_url = target.url("/t");
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The child builds its own Runtime and client after setting http_proxy, so the client starts
  // with that environment in place.
  Runtime child_rt(Runtime::Options{.threads = 1, .blocking_threads = 1});
  ClientOptions o;
  // Only this flag decides whether http_proxy is used, because the target is not listed in
  // no_proxy.
  o.proxy_from_environment = use_proxy;
  HttpClient c(child_rt.executor(), o);
  auto out = run_on(child_rt, fetch_outcome(c, get(target_url), 100));
  if (!out) return 3;
  if (out->body != (use_proxy ? "via proxy" : "direct")) {
    std::fprintf(stderr, "got %s\n", out->body.c_str());
    return 1;
  }
  const auto seen = proxy.requests();
  // Distinct return codes tell the parent which check failed.
  if (seen.size() != (use_proxy ? 1u : 0u)) return 4;
  // A proxy gets the absolute address.
  if (use_proxy && seen[0].target != target_url) return 5;
  return 0;
}

TEST(HttpClientProxy, FromTheEnvironmentOnlyWhenAsked) {
  // EXPECT_EXIT runs proxy_check in the child, and _Exit ends it with that code without running
  // exit handlers or static destructors.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(proxy_check(false)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::_Exit(proxy_check(true)), ::testing::ExitedWithCode(0), "");
}

// Names match in any case, and the first match wins. A header with an empty value is still found,
// unlike a missing one.
TEST(FindHeader, MatchesNamesInAnyCaseAndTakesTheFirst) {
  const Headers h{{"Content-Type", "a"}, {"content-type", "b"}, {"X", ""}};
  EXPECT_EQ(find_header(h, "CONTENT-TYPE"), "a");
  EXPECT_EQ(find_header(h, "x"), "");
  EXPECT_FALSE(find_header(h, "y"));
}

}  // namespace
}  // namespace zovodevado::platform::net
