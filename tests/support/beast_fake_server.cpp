#include "tests/support/beast_fake_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace zovodevado::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Compares header names without regard to ASCII case; the cast to unsigned char keeps std::tolower
// defined for bytes above 0x7f.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// Scans in the order received, so with a repeated header the first value wins; "content-type"
// finds "Content-Type".
std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

bool FakeRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return true;
  }
  return false;
}

// Status line (with the fixed reason "X"), the caller's headers, then a Content-Length from the
// body size; status 404 with body "{}" sends "Content-Length: 2". False as soon as either write
// fails.
bool FakeConnection::respond(int status, std::string_view body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return write(head) && write(body);
}

struct BeastFakeServer::Impl {
  FakeHandler handler;
  bool read_request = true;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Only ever set to true, so after release() every later stall returns at once.
  bool released = false;
  bool stopping = false;
  std::vector<FakeRequest> requests;
  std::vector<std::thread> threads;
  // Descriptors the destructor shuts down to wake blocked reads; forget removes one once its
  // connection is closed.
  std::vector<int> open_fds;
  // Counts accepted connections, not requests.
  std::size_t accepted = 0;

  void serve(tcp::socket& sock);
  void forget(int fd) {
    std::lock_guard lock(mu);
    std::erase(open_fds, fd);
  }
};

namespace {

class Conn final : public FakeConnection {
 public:
  Conn(tcp::socket& s, BeastFakeServer::Impl& impl) : s_(s), impl_(impl) {}
  bool write(std::string_view bytes) override {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  // TCP_NODELAY stops Nagle's algorithm from merging the one-byte writes into one segment; it
  // stays on for the rest of the connection. Stops at the first failed byte.
  bool write_bytewise(std::string_view bytes) override {
    const int one = 1;
    ::setsockopt(s_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const char c : bytes) {
      if (!write(std::string_view(&c, 1))) return false;
    }
    return true;
  }
  // SO_LINGER with a zero timeout makes close send an RST instead of a FIN. The descriptor is
  // forgotten before closing so the destructor does not shut it down.
  void reset() override {
    linger l{1, 0};
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    impl_.forget(s_.native_handle());
    boost::system::error_code ec;
    s_.close(ec);
  }
  // Returns on release(), on destruction or at the deadline; the caller cannot tell which.
  void stall(std::chrono::milliseconds deadline) override {
    std::unique_lock lock(impl_.mu);
    impl_.cv.wait_for(lock, deadline, [&] { return impl_.released || impl_.stopping; });
  }
  // Polls in 50 ms slices and discards any bytes read; recv returning 0 or an error counts as
  // closed, and a socket already closed here counts as closed too. The stopping check between
  // slices makes destruction end the wait with false.
  bool wait_peer_closed(std::chrono::milliseconds deadline) override {
    if (!s_.is_open()) return true;
    const auto until = std::chrono::steady_clock::now() + deadline;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{s_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::recv(s_.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) return true;
      }
      std::lock_guard lock(impl_.mu);
      if (impl_.stopping) return false;
    }
    return false;
  }

 private:
  tcp::socket& s_;
  BeastFakeServer::Impl& impl_;
};

}  // namespace

void BeastFakeServer::Impl::serve(tcp::socket& sock) {
  Conn conn(sock, *this);
  if (!read_request) {
    handler(FakeRequest{}, conn);
    return;
  }
  // Kept outside the loop so bytes the client sent past one request carry over into the next
  // parse.
  beast::flat_buffer buffer;
  // One request after another while the client keeps the connection and the handler leaves it
  // open; bounded because each round needs a new request from the client.
  while (sock.is_open()) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(sock, buffer, parser, ec);
    // A read error, including end of stream or a shutdown from the destructor, ends the
    // connection.
    if (ec) return;
    const auto& msg = parser.get();
    FakeRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = msg.body();
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    handler(req, conn);
    // A request without keep-alive ends the connection; a handler that closes the socket ends the
    // loop through is_open.
    if (!msg.keep_alive()) return;
  }
}

BeastFakeServer::BeastFakeServer(FakeHandler handler, bool read_request)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->read_request = read_request;
  // Port 0 lets the kernel choose a free port; port() reads it back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(256);
  // The raw Impl pointer stays valid because the destructor joins this thread before impl_ is
  // destroyed.
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(impl->io);
      impl->acceptor.accept(sock, ec);
      // The lock is taken after accept returns and stopping is checked first, so the destructor's
      // own wake-up connection is dropped; a failed accept just retries.
      std::lock_guard lock(impl->mu);
      if (impl->stopping) return;
      if (ec) continue;
      ++impl->accepted;
      impl->open_fds.push_back(sock.native_handle());
      // The socket moves into the thread and lives as long as it; one still open after serve is
      // forgotten here.
      impl->threads.emplace_back([impl, s = std::move(sock)]() mutable {
        impl->serve(s);
        if (s.is_open()) impl->forget(s.native_handle());
      });
    }
  });
}

BeastFakeServer::~BeastFakeServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->released = true;
    // Wake blocked reads so connection threads end.
    for (const int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  // Wake the blocking accept with a connection of our own.
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port());
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
  }
  // Joined first so no new connection thread can be appended after the swap below.
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Swapped under the lock and joined outside it, because a finishing connection thread calls
    // forget, which takes the same mutex.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t BeastFakeServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string BeastFakeServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<FakeRequest> BeastFakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t BeastFakeServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

void BeastFakeServer::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

}  // namespace zovodevado::testing
