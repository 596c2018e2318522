/*
 * Runs an in-process HTTP server on a system-chosen loopback port that answers POST
 * <base_path>/chat/completions with replies the test queues. An accept thread starts one thread
 * per connection; serve parses and records each request, and answer takes the next queued reply,
 * the fallback or a one-piece default and writes it as a fixed body or a chunked event stream. One
 * mutex guards the queue, records, gates and counters, and one condition variable wakes server
 * threads held at gates as well as test threads waiting on requests, held gates or sent segments.
 */
#include "tests/fakes/openai_server/fake_openai_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace zovodevado::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// A gate not opened within kGateDeadline lets its reply go on anyway, so a test that never opens
// it can't hold the server; padding lines are at most kPadLine bytes long.
constexpr auto kGateDeadline = std::chrono::seconds(20);
constexpr std::size_t kPadLine = 64 * 1024;

// ASCII case-insensitive comparison, as header names need; different lengths are unequal at once.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string event(std::string_view payload) {
  std::string out = "data: ";
  out.append(payload);
  out.append("\n\n");
  return out;
}

// The wire segments of a streamed reply, in order.
std::vector<std::string> stream_segments(const OpenAiReply& reply) {
  // Explicit segments replace everything below; otherwise the order is pieces, an error event, a
  // usage event, padding, and [DONE] last.
  if (!reply.segments.empty()) return reply.segments;
  std::vector<std::string> out;
  for (const auto& piece : reply.pieces)
    out.push_back(event(content_event(piece)));
  if (reply.error) out.push_back(event(R"({"error":)" + *reply.error + "}"));
  if (reply.completion_tokens) {
    out.push_back(event(R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","choices":[],)"
                        R"("usage":{"prompt_tokens":11,"completion_tokens":)" +
                        std::to_string(*reply.completion_tokens) + "}}"));
  }
  const std::string done = reply.done ? event("[DONE]") : std::string();
  std::size_t size = done.size();
  for (const auto& s : out)
    size += s.size();
  // body_size counts event bytes, not chunk framing; the shortfall is filled with comment lines of
  // up to kPadLine bytes counting colon and newline, e.g. 70 000 missing bytes give a 65 536-byte
  // line and a 4 464-byte one. A remainder of 1 becomes a bare newline, since a comment line needs
  // two bytes.
  if (reply.body_size > size) {
    std::size_t remaining = reply.body_size - size;
    while (remaining > 0) {
      const std::size_t n = std::min(remaining, kPadLine);
      out.push_back(n == 1 ? std::string("\n") : ":" + std::string(n - 2, 'x') + "\n");
      remaining -= n;
    }
  }
  if (!done.empty()) out.push_back(done);
  return out;
}

std::string chunk_frame(std::string_view data) {
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  // The constructor takes exactly the n characters snprintf wrote.
  std::string out(size, static_cast<std::size_t>(n));
  out.append(data);
  out.append("\r\n");
  return out;
}

}  // namespace

// The replace handler turns invalid UTF-8 in a piece into U+FFFD instead of throwing, so tests can
// stream arbitrary bytes.
std::string content_event(std::string_view piece) {
  nlohmann::json delta = {{"content", std::string(piece)}};
  nlohmann::json chunk = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion.chunk"},
      {"choices",
       nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}};
  return chunk.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

OpenAiReply stream_reply(std::vector<std::string> pieces,
                         std::optional<std::uint64_t> completion_tokens) {
  OpenAiReply r;
  r.pieces = std::move(pieces);
  r.completion_tokens = completion_tokens;
  return r;
}

// Setting body makes the reply one fixed-length body even for a 2xx status.
OpenAiReply status_reply(int status, std::string body) {
  OpenAiReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// First match by case-insensitive name; an absent header gives an empty string, which has_header
// tells apart from an empty value.
std::string OpenAiRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

bool OpenAiRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return true;
  }
  return false;
}

// held counts server threads now waiting at each gate name; open_gates only grows; open_fds lists
// live connection sockets for the destructor; threads holds every connection thread, joined only
// in the destructor.
struct FakeOpenAiServer::Impl {
  std::string base_path;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::deque<OpenAiReply> queue;
  std::optional<OpenAiReply> fallback;
  std::vector<OpenAiRequest> requests;
  std::set<std::string> open_gates;
  std::map<std::string, std::size_t> held;
  std::size_t segments_sent = 0;
  std::vector<std::thread> threads;
  std::vector<int> open_fds;

  // Queued replies are used once each, in order; after that the fallback is copied for every
  // request, and without one a single "Hello" piece is streamed.
  OpenAiReply pick() {
    std::lock_guard lock(mu);
    if (!queue.empty()) {
      OpenAiReply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    if (fallback) return *fallback;
    return stream_reply({"Hello"});
  }

  // False when the server is stopping.
  bool wait_gate(const std::string& gate) {
    // held rises before the wait so wait_held sees the thread arrive and falls when it leaves. The
    // wait ends when the gate opens, the server stops or kGateDeadline passes; only stopping gives
    // false, so a timed-out gate goes on.
    std::unique_lock lock(mu);
    ++held[gate];
    cv.notify_all();
    cv.wait_for(lock, kGateDeadline, [&] { return stopping || open_gates.contains(gate); });
    --held[gate];
    cv.notify_all();
    return !stopping;
  }

  // Counts non-empty segments written, over all connections since the server was built.
  void count_segment() {
    {
      std::lock_guard lock(mu);
      ++segments_sent;
    }
    cv.notify_all();
  }

  // Answers whether the connection may serve another request.
  bool answer(tcp::socket& sock, const OpenAiRequest& req);
  void serve(tcp::socket& sock);
  void forget(int fd) {
    std::lock_guard lock(mu);
    std::erase(open_fds, fd);
  }
  // Closes in order: the number leaves the list first, so a later connection that gets the same
  // number is never shut down by mistake.
  void close_socket(tcp::socket& sock, bool orderly) {
    if (!sock.is_open()) return;
    forget(sock.native_handle());
    boost::system::error_code ec;
    if (orderly) sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }
};

// Anything but POST to the exact path gets 404 and keeps the connection. Otherwise the reply goes
// one of three ways: hang_up drops the socket; a body or a non-2xx status gives a fixed-length
// reply, with a default error body when none is given; anything else is streamed chunked.
bool FakeOpenAiServer::Impl::answer(tcp::socket& sock, const OpenAiRequest& req) {
  boost::system::error_code ec;
  auto write = [&](std::string_view bytes) {
    asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  };
  auto respond = [&](int status, std::string_view body, const auto& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " Fake\r\n";
    for (const auto& [k, v] : headers)
      head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return write(head) && write(body);
  };

  if (req.method != "POST" || req.path != base_path + "/chat/completions") {
    const std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
    return respond(404, R"({"error":{"message":"not found","type":"invalid_request_error"}})", h);
  }

  OpenAiReply reply = pick();
  // The reply leaves the queue before the gate wait, so a request on another connection gets the
  // next reply while this one is held.
  if (!reply.gate.empty() && !wait_gate(reply.gate)) return false;
  if (reply.hang_up) {
    close_socket(sock, false);
    return false;
  }
  const bool success = reply.status >= 200 && reply.status < 300;
  if (reply.body || !success) {
    const std::string body =
        reply.body ? *reply.body
                   : std::string(R"({"error":{"message":"fake failure","type":"server_error"}})");
    auto headers = reply.headers;
    // Content-Type is added only for the default error body; a given body carries just the reply's
    // own headers.
    if (!reply.body) headers.emplace_back("Content-Type", "application/json");
    return respond(reply.status, body, headers);
  }

  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n";
  head += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  for (const auto& [k, v] : reply.headers)
    head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  if (!write(head)) return false;
  const std::vector<std::string> segments = stream_segments(reply);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // break_after counts segments from 0; e.g. 2 sends segments 0 and 1, then shuts and closes. A
    // value at or above the segment count closes after every segment but before the final zero
    // chunk.
    if (reply.break_after && i == *reply.break_after) {
      // An orderly close in the middle of the chunked body: what was sent arrives, then the
      // body ends without its last chunk.
      close_socket(sock, true);
      return false;
    }
    // Segment i above 0 waits at "<piece_gate>#<i>", e.g. "g#1" before the second segment, so a
    // test releases segments one name at a time; the first segment never waits.
    if (i > 0 && !reply.piece_gate.empty() &&
        !wait_gate(reply.piece_gate + "#" + std::to_string(i))) {
      return false;
    }
    // An empty chunk would be the body's end marker, so empty segments are skipped and not
    // counted.
    if (segments[i].empty()) continue;
    if (!write(chunk_frame(segments[i]))) return false;
    count_segment();
  }
  if (reply.break_after && *reply.break_after >= segments.size()) {
    close_socket(sock, true);
    return false;
  }
  return write("0\r\n\r\n");
}

void FakeOpenAiServer::Impl::serve(tcp::socket& sock) {
  beast::flat_buffer buffer;
  // One request after another while the client keeps the connection open; each round needs a
  // new request, and a closed or shut-down socket ends the loop.
  while (sock.is_open()) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(sock, buffer, parser, ec);
    if (ec) return;
    const auto& msg = parser.get();
    OpenAiRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.body = msg.body();
    {
      std::lock_guard lock(mu);
      // The request is recorded and waiters woken before the answer, so wait_for_requests can
      // return while the reply is still held at a gate.
      requests.push_back(req);
    }
    cv.notify_all();
    if (!answer(sock, req)) return;
    if (!msg.keep_alive()) return;
  }
}

// Port 0 lets the system pick a free port, read back through port(); the throwing open, bind and
// listen forms make a failure raise from the constructor. The accept thread holds the raw Impl
// pointer, which stays valid because the destructor joins it first.
FakeOpenAiServer::FakeOpenAiServer(std::string base_path) : impl_(std::make_unique<Impl>()) {
  impl_->base_path = std::move(base_path);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(64);
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    // Ends when the destructor sets `stopping` and wakes the accept with a connection.
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(impl->io);
      impl->acceptor.accept(sock, ec);
      // Taking the lock after accept returns lets the destructor's wake-up connection see
      // stopping; registering the socket and its thread under the same lock means the destructor
      // either shuts that socket or the thread never starts.
      std::lock_guard lock(impl->mu);
      if (impl->stopping) return;
      if (ec) continue;
      impl->open_fds.push_back(sock.native_handle());
      impl->threads.emplace_back([impl, s = std::move(sock)]() mutable {
        impl->serve(s);
        // Removes the number from open_fds before closing; when answer already closed the socket
        // this returns at once.
        impl->close_socket(s, false);
      });
    }
  });
}

// Sets stopping and shuts every open connection so blocked reads and writes fail, wakes gate
// waiters, connects once to free the blocked accept, and joins the accept thread so no more
// threads start. The thread list is swapped out under the lock and joined outside it, because each
// connection thread takes the lock in close_socket.
FakeOpenAiServer::~FakeOpenAiServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (const int fd : impl_->open_fds)
      ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port());
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads)
    t.join();
}

std::uint16_t FakeOpenAiServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeOpenAiServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + impl_->base_path;
}

// Replies are used in queue order, one per chat-completions request, whichever connection it comes
// on.
void FakeOpenAiServer::enqueue(OpenAiReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

void FakeOpenAiServer::set_fallback(OpenAiReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

// Returns a copy, which doesn't change as later requests arrive.
std::vector<OpenAiRequest> FakeOpenAiServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// True once at least n requests are recorded, 404 ones included; false when the deadline passes
// first.
bool FakeOpenAiServer::wait_for_requests(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, deadline, [&] { return impl_->requests.size() >= n; });
}

// Gates never close again, so one call releases the current waiters and every later wait on that
// name.
void FakeOpenAiServer::open_gate(const std::string& name) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->open_gates.insert(name);
  }
  impl_->cv.notify_all();
}

std::size_t FakeOpenAiServer::held_at(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->held.find(name);
  return it == impl_->held.end() ? 0 : it->second;
}

// Counts threads waiting right now; one that has left the gate no longer counts.
bool FakeOpenAiServer::wait_held(const std::string& name, std::size_t n,
                                 std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, deadline, [&] {
    auto it = impl_->held.find(name);
    return it != impl_->held.end() && it->second >= n;
  });
}

std::size_t FakeOpenAiServer::segments_sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->segments_sent;
}

bool FakeOpenAiServer::wait_segments_sent(std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, deadline, [&] { return impl_->segments_sent >= n; });
}

}  // namespace zovodevado::testing
