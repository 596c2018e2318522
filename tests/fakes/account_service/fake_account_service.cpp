/*
 * Runs a scripted HTTP/1.1 server on a loopback port, built directly on Beast with blocking
 * sockets. The constructor starts an accept thread, and that thread starts one thread per
 * connection running Impl::serve. Each serve round parses a request, records it, and takes a reply
 * from the route's queue, then its fallback, then a 404. It can wait at named gates, and it writes
 * a head with Content-Length followed by the body or its pieces. All shared state lives in Impl
 * under one mutex; one condition variable wakes gate waiters, wait_for_count and wait_held. The
 * destructor stops everything and joins every thread.
 */
#include "tests/fakes/account_service/fake_account_service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

namespace zovodevado::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Compares ASCII case-insensitively, so header("authorization") finds a field sent as
// "Authorization"; the size check lets strings of different lengths fail at once.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// After 20 s a gate wait returns even if nobody opened the gate, so the reply goes on and a
// forgotten gate cannot hang the client forever.
constexpr auto kGateDeadline = std::chrono::seconds(20);

}  // namespace

// Content-Type comes first and the extra headers follow in the given order; duplicates are not
// removed.
AccountReply json_reply(int status, std::string body, FakeHeaders extra_headers) {
  AccountReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : extra_headers)
    r.headers.push_back(std::move(h));
  r.body = std::move(body);
  return r;
}

// Returns the first match, and an empty string both for a missing header and for an empty value;
// has_header tells the two apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return true;
  }
  return false;
}

// mu guards every container and `stopping`; cv is notified on a new request, a change in `held`,
// an opened gate and shutdown.
struct FakeAccountService::Impl {
  using Route = std::pair<std::string, std::string>;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<Route, std::deque<AccountReply>> queues;
  std::map<Route, AccountReply> fallbacks;
  std::vector<RecordedRequest> requests;
  std::set<std::string> open_gates;
  // The count of replies waiting at each gate name; entries stay at zero after their waiters
  // leave.
  std::map<std::string, std::size_t> held;
  std::vector<std::thread> threads;
  // Native handles of live connections, kept so the destructor can shut them down and unblock
  // their reads and writes.
  std::vector<int> open_fds;

  // A queued reply is moved out and used once, while a fallback is copied and serves every later
  // request; the program enqueues 8 chat answers, so the 9th chat gets the fallback.
  AccountReply pick(const Route& route) {
    std::lock_guard lock(mu);
    auto q = queues.find(route);
    if (q != queues.end() && !q->second.empty()) {
      AccountReply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    auto f = fallbacks.find(route);
    if (f != fallbacks.end()) return f->second;
    return json_reply(404, R"({"error":"not_found"})");
  }

  // held is raised before waiting so held_at and wait_held can see the waiter. An opened gate
  // stays open, so later waiters at that name pass at once. The caller cannot tell whether the
  // gate opened, shutdown began or the deadline passed.
  void wait_gate(const std::string& gate) {
    std::unique_lock lock(mu);
    ++held[gate];
    cv.notify_all();
    cv.wait_for(lock, kGateDeadline, [&] { return stopping || open_gates.contains(gate); });
    --held[gate];
    cv.notify_all();
  }

  void serve(tcp::socket& sock);
  void forget(int fd) {
    std::lock_guard lock(mu);
    std::erase(open_fds, fd);
  }
};

void FakeAccountService::Impl::serve(tcp::socket& sock) {
  beast::flat_buffer buffer;
  // One request after another while the client keeps the connection open; each round needs a
  // new request, and a closed or shut-down socket ends the loop.
  while (sock.is_open()) {
    // A fresh parser is needed for each message, while `buffer` lives across rounds so it keeps
    // any bytes already read past the previous request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    boost::system::error_code ec;
    // Any error, including the client closing the connection, ends this connection's thread.
    http::read(sock, buffer, parser, ec);
    if (ec) return;
    const auto& msg = parser.get();
    RecordedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // Routes match on the path alone, so "/v1/me?x=1" and "/v1/me" pick the same reply.
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.body = msg.body();
    {
      std::lock_guard lock(mu);
      // The request is recorded before the reply is picked, so wait_for_count sees it even while
      // its reply waits at a gate or hangs up.
      requests.push_back(req);
    }
    cv.notify_all();

    AccountReply reply = pick({req.method, req.path});
    if (reply.before_reply) reply.before_reply();
    if (!reply.gate.empty()) wait_gate(reply.gate);
    if (reply.hang_up) {
      // The number leaves the list before it is closed, so a later connection that gets the
      // same number is never shut down by the destructor.
      forget(sock.native_handle());
      sock.close(ec);
      return;
    }
    // With pieces the length is their sum, so pieces of 10 and 15 bytes give Content-Length 25,
    // and `body` is ignored.
    std::size_t length = reply.body.size();
    if (!reply.pieces.empty()) {
      length = 0;
      for (const auto& p : reply.pieces)
        length += p.size();
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n";
    for (const auto& [k, v] : reply.headers)
      head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    asio::write(sock, asio::buffer(head), ec);
    if (ec) return;
    if (reply.after_head) reply.after_head();
    if (!reply.pieces.empty()) {
      for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        // Piece 0 goes out without waiting; piece i waits at "<piece_gate>#<i>", for example
        // "chat3#1".
        if (i > 0 && !reply.piece_gate.empty()) {
          wait_gate(reply.piece_gate + "#" + std::to_string(i));
          // After a shutdown the rest of the pieces are not written.
          std::lock_guard lock(mu);
          if (stopping) return;
        }
        asio::write(sock, asio::buffer(reply.pieces[i]), ec);
        if (ec) return;
      }
      if (!msg.keep_alive()) return;
      continue;
    }
    std::string_view body = reply.body;
    if (reply.mid_body) {
      // split_at is clamped to the body size, so with split_at 0 the hook runs before any body
      // byte is written.
      const std::size_t cut = std::min(reply.split_at, body.size());
      asio::write(sock, asio::buffer(body.substr(0, cut)), ec);
      if (ec) return;
      reply.mid_body();
      body.remove_prefix(cut);
    }
    asio::write(sock, asio::buffer(body), ec);
    if (ec) return;
    if (!msg.keep_alive()) return;
  }
}

// Port 0 lets the system pick a free port; the backlog is 64.
FakeAccountService::FakeAccountService() : impl_(std::make_unique<Impl>()) {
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
      // The accept thread checks `stopping` under the same lock the destructor takes for its
      // shutdown pass, so a connection is either shut down there or never served; the destructor's
      // wake connection is dropped here.
      std::lock_guard lock(impl->mu);
      if (impl->stopping) return;
      if (ec) continue;
      impl->open_fds.push_back(sock.native_handle());
      // The socket moves into the thread; a socket already closed by hang_up has left open_fds
      // through forget.
      impl->threads.emplace_back([impl, s = std::move(sock)]() mutable {
        impl->serve(s);
        if (s.is_open()) impl->forget(s.native_handle());
      });
    }
  });
}

FakeAccountService::~FakeAccountService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (const int fd : impl_->open_fds)
      ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  {
    // A throwaway loopback connection unblocks the blocking accept so the accept thread can see
    // `stopping`; a failed connect is ignored.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port());
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
  }
  impl_->accept_thread.join();
  // The threads are taken out under the lock and joined without it, because serve threads take mu
  // on their way out.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads)
    t.join();
}

std::uint16_t FakeAccountService::port() const {
  // Reads back the port the system chose at bind time.
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeAccountService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void FakeAccountService::enqueue(std::string method, std::string path, AccountReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queues[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeAccountService::set_fallback(std::string method, std::string path, AccountReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallbacks[{std::move(method), std::move(path)}] = std::move(reply);
}

std::vector<RecordedRequest> FakeAccountService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeAccountService::requests_to(std::string_view method,
                                                             std::string_view path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeAccountService::count(std::string_view method, std::string_view path) const {
  return requests_to(method, path).size();
}

// The count is redone on every wake-up of cv; the call returns false when the deadline passes
// first.
bool FakeAccountService::wait_for_count(std::string_view method, std::string_view path,
                                        std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, deadline, [&] {
    std::size_t c = 0;
    for (const auto& r : impl_->requests) {
      if (r.method == method && r.path == path) ++c;
    }
    return c >= n;
  });
}

void FakeAccountService::open_gate(const std::string& name) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->open_gates.insert(name);
  }
  impl_->cv.notify_all();
}

std::size_t FakeAccountService::held_at(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->held.find(name);
  return it == impl_->held.end() ? 0 : it->second;
}

// True once at least n replies wait at the gate at the same moment.
bool FakeAccountService::wait_held(const std::string& name, std::size_t n,
                                   std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, deadline, [&] {
    auto it = impl_->held.find(name);
    return it != impl_->held.end() && it->second >= n;
  });
}

}  // namespace zovodevado::testing
