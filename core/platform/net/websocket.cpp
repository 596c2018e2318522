/*
 * Provides WebSocket clients and a loopback WebSocket server on Beast coroutines.
 * WebSocket::connect parses a ws or wss address, resolves it, connects with close-on-exec sockets,
 * optionally runs a TLS handshake checked by a pin or by CA and host name, then performs the
 * WebSocket handshake and returns a WebSocket holding a WsStreamImpl. WsServer::start accepts
 * loopback connections and gives each a coroutine that reads the upgrade request, consults the
 * accept check, completes the handshake and passes a WebSocket to the session handler. Each
 * WsStreamImpl operation is spawned onto its stream's strand; destroying or reassigning a
 * WebSocket posts a shutdown of its socket.
 */
#include "core/platform/net/websocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "core/base/error.h"
#include "core/platform/net/tls_pin.h"

namespace zovodevado::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes awaited operations return their error code in a tuple instead of throwing.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Same check as the HTTP server's: a printable name with no space or colon and a value with no CR,
// LF or NUL.
bool valid_field(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Checks run in order: a close frame maps to Closed with the peer's code, while end of stream,
// reset and broken pipe map to Closed with no code; any other error keeps the kind WsError starts
// with, and detail always holds ec's message.
WsError map_error(error_code ec, std::optional<std::uint16_t> close_code = std::nullopt) {
  WsError e;
  e.detail = ec.message();
  if (ec == websocket::error::closed) {
    e.kind = WsErrorKind::Closed;
    e.close_code = close_code;
  } else if (ec == beast::error::timeout) {
    e.kind = WsErrorKind::Timeout;
  } else if (ec == asio::error::operation_aborted) {
    e.kind = WsErrorKind::Cancelled;
  } else if (ec == websocket::error::message_too_big || ec == beast::http::error::body_limit ||
             ec == websocket::error::buffer_overflow) {
    e.kind = WsErrorKind::TooLarge;
  } else if (ec.category() == asio::error::get_ssl_category() ||
             ec == asio::ssl::error::stream_truncated) {
    e.kind = WsErrorKind::Tls;
  } else if (ec == asio::error::eof || ec == asio::error::connection_reset ||
             ec == asio::error::broken_pipe) {
    e.kind = WsErrorKind::Closed;
  }
  return e;
}

}  // namespace

namespace detail {

// Common interface so WebSocket can hold a plain or a TLS connection behind one pointer.
class WsImpl {
 public:
  virtual ~WsImpl() = default;
  virtual asio::awaitable<WsResult<WsMessage>> read() = 0;
  virtual asio::awaitable<WsResult<void>> send(WsMessage m) = 0;
  virtual asio::awaitable<WsResult<void>> ping(std::string payload) = 0;
  virtual asio::awaitable<WsResult<void>> close(std::uint16_t code, std::string reason) = 0;
  virtual void shutdown() = 0;
};

// One connection over a plain or TLS stream. Every operation runs as a coroutine on the
// stream's strand; writes, pings and the close take `write_lock` one at a time.
template <class Stream>
class WsStreamImpl final : public WsImpl,
                           public std::enable_shared_from_this<WsStreamImpl<Stream>> {
 public:
  // ctx_ is initialized first, so the TLS stream built in ws from the trailing arguments can refer
  // to it; the write lock uses ws's executor.
  template <class... Args>
  explicit WsStreamImpl(std::shared_ptr<ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)),
        ws(std::forward<Args>(args)...),
        write_lock_(ws.get_executor(), 1) {}

  asio::awaitable<WsResult<WsMessage>> read() override {
    // Spawning onto ws's executor runs the operation on the stream's strand whatever executor the
    // caller is on; self keeps the object alive until it finishes.
    auto self = this->shared_from_this();
    auto r = co_await asio::co_spawn(ws.get_executor(), self->do_read(), asio::use_awaitable);
    co_return r;
  }
  asio::awaitable<WsResult<void>> send(WsMessage m) override {
    auto self = this->shared_from_this();
    auto r = co_await asio::co_spawn(ws.get_executor(), self->do_send(std::move(m)),
                                     asio::use_awaitable);
    co_return r;
  }
  asio::awaitable<WsResult<void>> ping(std::string payload) override {
    auto self = this->shared_from_this();
    auto r = co_await asio::co_spawn(ws.get_executor(), self->do_ping(std::move(payload)),
                                     asio::use_awaitable);
    co_return r;
  }
  asio::awaitable<WsResult<void>> close(std::uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    auto r = co_await asio::co_spawn(ws.get_executor(), self->do_close(code, std::move(reason)),
                                     asio::use_awaitable);
    co_return r;
  }
  // Posted to the strand so the socket closes between steps of other operations; pending reads and
  // writes then complete with an error.
  void shutdown() override {
    asio::post(ws.get_executor(), [self = this->shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws).socket().close(ignored);
    });
  }

  // Bounds the closing handshake in do_close; the client sets it to the connect timeout and the
  // server to its head timeout.
  std::chrono::milliseconds close_timeout{30'000};

 private:
  std::shared_ptr<ssl::context> ctx_;  // outlives the TLS stream that uses it

 public:
  // Declared after ctx_, so it is destroyed before the context it uses.
  websocket::stream<Stream> ws;

 private:
  // A channel with room for one item serves as a mutex: async_send completes at once when it is
  // empty and waits while another holder's item is in it.
  asio::experimental::channel<void(error_code)> write_lock_;

  // The code from the peer's close frame, or nullopt when none was received.
  std::optional<std::uint16_t> peer_code() const {
    const auto& r = ws.reason();
    if (r.code == websocket::close_code::none) return std::nullopt;
    return static_cast<std::uint16_t>(r.code);
  }

  asio::awaitable<WsResult<WsMessage>> do_read() {
    // A fresh buffer per call, so each result holds exactly one message.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, kToken);
    (void)n;
    if (ec) co_return unexpected(map_error(ec, peer_code()));
    WsMessage m;
    m.binary = ws.got_binary();
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }

  asio::awaitable<bool> lock() {
    auto [ec] = co_await write_lock_.async_send(error_code{}, kToken);
    co_return !ec;
  }
  void unlock() {
    // Takes the one item back out, letting the next waiting sender in; the handler discards it.
    write_lock_.try_receive([](error_code) {});
  }

  // Reads take no lock: one read may run alongside one write, while sends, pings and closes wait
  // for each other.
  asio::awaitable<WsResult<void>> do_send(WsMessage m) {
    const bool locked = co_await lock();
    if (!locked) co_return unexpected(WsError{WsErrorKind::Cancelled, "cancelled", {}});
    // Sets the frame type under the lock, so no other send can change it before this write starts.
    ws.binary(m.binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(m.data), kToken);
    (void)n;
    unlock();
    if (ec) co_return unexpected(map_error(ec, peer_code()));
    co_return WsResult<void>{};
  }

  asio::awaitable<WsResult<void>> do_ping(std::string payload) {
    // Control frames carry at most 125 payload bytes, so a larger ping is refused without touching
    // the stream.
    if (payload.size() > 125) co_return unexpected(WsError{WsErrorKind::TooLarge, "ping payload", {}});
    const bool locked = co_await lock();
    if (!locked) co_return unexpected(WsError{WsErrorKind::Cancelled, "cancelled", {}});
    auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.c_str(), payload.size()), kToken);
    unlock();
    if (ec) co_return unexpected(map_error(ec, peer_code()));
    co_return WsResult<void>{};
  }

  asio::awaitable<WsResult<void>> do_close(std::uint16_t code, std::string reason) {
    const bool locked = co_await lock();
    if (!locked) co_return unexpected(WsError{WsErrorKind::Cancelled, "cancelled", {}});
    // A close payload is the 2-byte code plus the reason within the same 125-byte limit, leaving
    // 123 for the reason.
    if (reason.size() > 123) reason.resize(123);
    // Beast's handshake_timeout also bounds the closing handshake, so close_timeout limits how
    // long the close waits for the peer's reply.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = close_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws.async_close(cr, kToken);
    unlock();
    if (ec) co_return unexpected(map_error(ec, peer_code()));
    co_return WsResult<void>{};
  }
};

using PlainImpl = WsStreamImpl<beast::tcp_stream>;
using TlsImpl = WsStreamImpl<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace detail

WebSocket::WebSocket(std::shared_ptr<detail::WsImpl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
// The current connection is shut down before taking over the other's; the moved-from object is
// left empty and answers every call with gone().
WebSocket& WebSocket::operator=(WebSocket&& o) noexcept {
  if (this != &o) {
    if (impl_) impl_->shutdown();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
// The shutdown is posted and holds its own reference, so the connection lives until it has run.
WebSocket::~WebSocket() {
  if (impl_) impl_->shutdown();
}

namespace {
// The error for calls on an empty, moved-from WebSocket.
WsError gone() { return WsError{WsErrorKind::Other, "no connection", {}}; }
}  // namespace

asio::awaitable<WsResult<WsMessage>> WebSocket::read() {
  if (!impl_) co_return unexpected(gone());
  auto r = co_await impl_->read();
  co_return r;
}
asio::awaitable<WsResult<void>> WebSocket::send(WsMessage message) {
  if (!impl_) co_return unexpected(gone());
  auto r = co_await impl_->send(std::move(message));
  co_return r;
}
asio::awaitable<WsResult<void>> WebSocket::send_text(std::string text) {
  WsMessage m{false, std::move(text)};
  auto r = co_await send(std::move(m));
  co_return r;
}
asio::awaitable<WsResult<void>> WebSocket::send_binary(std::string bytes) {
  WsMessage m{true, std::move(bytes)};
  auto r = co_await send(std::move(m));
  co_return r;
}
asio::awaitable<WsResult<void>> WebSocket::ping(std::string payload) {
  if (!impl_) co_return unexpected(gone());
  auto r = co_await impl_->ping(std::move(payload));
  co_return r;
}
asio::awaitable<WsResult<void>> WebSocket::close(std::uint16_t code, std::string reason) {
  if (!impl_) co_return unexpected(gone());
  auto r = co_await impl_->close(code, std::move(reason));
  co_return r;
}

namespace {

struct Target {
  bool tls = false;
  std::string host;         // for resolving and certificate names (no brackets)
  std::string host_header;  // as the Host header carries it
  std::string port;
  std::string path;
  // True for IPv4 and IPv6 literals, which get no TLS server-name indication.
  bool ip_literal = false;
};

std::optional<Target> parse_ws_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::ws) {
    t.tls = false;
  } else if (u.scheme_id() == boost::urls::scheme::wss) {
    t.tls = true;
  } else {
    return std::nullopt;
  }
  // Refused: addresses without an authority, with an empty host, or with user info.
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) return std::nullopt;
  t.host = u.host_address();
  t.ip_literal = u.host_type() == boost::urls::host_type::ipv4 ||
                 u.host_type() == boost::urls::host_type::ipv6;
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  t.host_header = std::string(u.encoded_host_and_port());
  // Path and query stay percent-encoded as given.
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) {
    t.path += '?';
    t.path += std::string(u.encoded_query());
  }
  return t;
}

// Before the opening handshake: the handshake and the later close are bounded by connect_timeout,
// idle detection and automatic pings are off, and incoming messages over max_message fail.
template <class Impl>
void configure_handshake(Impl& impl, const WsOptions& o) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = o.connect_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  impl.ws.set_option(t);
  impl.ws.read_message_max(o.max_message);
  impl.close_timeout = o.connect_timeout;
  Headers extra = o.headers;
  std::string ua = o.user_agent;
  impl.ws.set_option(websocket::stream_base::decorator(
      [extra = std::move(extra), ua = std::move(ua)](websocket::request_type& req) {
        if (!ua.empty()) req.set(http::field::user_agent, ua);
        // set replaces any field of the same name, so for a repeated key only the last value is
        // sent, and a caller's header can replace the User-Agent.
        for (const auto& [k, v] : extra) req.set(k, v);
      }));
}


// Connects to the first endpoint that answers, with sockets opened close-on-exec (asio's own
// open would leave a window in which a forked child inherits them).
template <class Lowest>
asio::awaitable<error_code> connect_cloexec(Lowest& lowest, const tcp::resolver::results_type& results) {
  // Returned when results hold no endpoint at all.
  error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    const tcp::endpoint ep = entry.endpoint();
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = error_code(errno, asio::error::get_system_category());
      continue;
    }
    error_code ec;
    // The socket from a previous failed attempt is closed before the new descriptor is assigned.
    lowest.socket().close(ec);
    lowest.socket().assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    auto [cec] = co_await lowest.async_connect(ep, kToken);
    if (!cec) co_return error_code{};
    last = cec;
    // A timeout or cancellation comes from the single deadline set by the caller for all attempts,
    // so no further endpoint is tried.
    if (cec == beast::error::timeout || cec == asio::error::operation_aborted) co_return cec;
  }
  co_return last;
}

}  // namespace

asio::awaitable<WsResult<WebSocket>> WebSocket::connect(asio::any_io_executor executor,
                                                        std::string url, WsOptions options) {
  const auto target = parse_ws_url(url);
  if (!target) co_return unexpected(WsError{WsErrorKind::Other, "invalid address", {}});
  // Headers are checked before any network work, so a bad one fails without resolving.
  for (const auto& [k, v] : options.headers) {
    if (!valid_field(k, v)) co_return unexpected(WsError{WsErrorKind::Other, "invalid header", {}});
  }
  auto strand = asio::make_strand(executor);
  tcp::resolver resolver(strand);
  auto [rec, results] = co_await resolver.async_resolve(target->host, target->port, kToken);
  if (rec) co_return unexpected(WsError{WsErrorKind::Connect, rec.message(), {}});

  if (!target->tls) {
    auto impl = std::make_shared<detail::PlainImpl>(nullptr, strand);
    auto& lowest = beast::get_lowest_layer(impl->ws);
    // One deadline covers every connect attempt, and on the TLS path the TLS handshake too.
    lowest.expires_after(options.connect_timeout);
    const error_code cec = co_await connect_cloexec(lowest, results);
    if (cec) {
      WsError e = map_error(cec);
      // Errors other than timeout and cancellation are reported as Connect.
      if (e.kind != WsErrorKind::Timeout && e.kind != WsErrorKind::Cancelled) e.kind = WsErrorKind::Connect;
      co_return unexpected(e);
    }
    // The stream deadline is cleared before the WebSocket handshake, whose own timeout from
    // configure_handshake applies instead.
    lowest.expires_never();
    configure_handshake(*impl, options);
    auto [hec] = co_await impl->ws.async_handshake(target->host_header, target->path, kToken);
    if (hec) co_return unexpected(map_error(hec));
    co_return WebSocket(impl);
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // A pin replaces chain and host checks entirely; otherwise the peer is verified against the
  // given CA file, or the system's default paths, and the host name.
  if (options.pinned_cert) {
    install_pinned_verify(ctx->native_handle(), *options.pinned_cert);
  } else {
    error_code ec;
    if (!options.ca_bundle.empty()) {
      ctx->load_verify_file(options.ca_bundle, ec);
    } else {
      ctx->set_default_verify_paths(ec);
    }
    if (ec) co_return unexpected(WsError{WsErrorKind::Tls, ec.message(), {}});
    ctx->set_verify_mode(ssl::verify_peer);
    ctx->set_verify_callback(ssl::host_name_verification(target->host));
  }
  // The connection keeps a shared reference to the context that the TLS stream also receives by
  // reference.
  auto impl = std::make_shared<detail::TlsImpl>(ctx, strand, *ctx);
  auto& lowest = beast::get_lowest_layer(impl->ws);
  lowest.expires_after(options.connect_timeout);
  const error_code cec = co_await connect_cloexec(lowest, results);
  if (cec) {
    WsError e = map_error(cec);
    if (e.kind != WsErrorKind::Timeout && e.kind != WsErrorKind::Cancelled) e.kind = WsErrorKind::Connect;
    co_return unexpected(e);
  }
  if (!target->ip_literal) {
    // Server-name indication carries only names, so IP literals send none.
    SSL_set_tlsext_host_name(impl->ws.next_layer().native_handle(), target->host.c_str());
  }
  auto [tec] = co_await impl->ws.next_layer().async_handshake(ssl::stream_base::client, kToken);
  if (tec) {
    WsError e = map_error(tec);
    if (e.kind != WsErrorKind::Timeout) e.kind = WsErrorKind::Tls;
    // With a pin, any TLS handshake failure reports the pin-mismatch text in place of the OpenSSL
    // message.
    if (options.pinned_cert) e.detail = kPinMismatch;
    co_return unexpected(e);
  }
  lowest.expires_never();
  configure_handshake(*impl, options);
  auto [hec] = co_await impl->ws.async_handshake(target->host_header, target->path, kToken);
  if (hec) co_return unexpected(map_error(hec));
  co_return WebSocket(impl);
}

// ---- server ----

struct WsServer::State {
  explicit State(asio::any_io_executor ex) : executor(ex), acceptor(asio::make_strand(ex)) {}
  asio::any_io_executor executor;
  WsServerOptions options;
  WsAcceptCheck check;
  WsSessionHandler handler;
  tcp::acceptor acceptor;
  std::atomic<std::size_t> open{0};
  std::mutex mu;
  bool stopped = false;
  // Live sessions, so stop can shut them down; each session removes itself when done.
  std::set<std::shared_ptr<detail::PlainImpl>> sessions;
};

namespace {

// Reads the HTTP request itself, so the check can see target and headers before the upgrade is
// accepted.
asio::awaitable<void> serve_ws(std::shared_ptr<WsServer::State> st,
                               std::shared_ptr<detail::PlainImpl> impl) {
  auto& lowest = beast::get_lowest_layer(impl->ws);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  // A head over 16 KiB fails the read and ends the session without a response.
  parser.header_limit(16 * 1024);
  lowest.expires_after(st->options.head_timeout);
  auto [rec, rn] = co_await http::async_read(lowest, buffer, parser, kToken);
  (void)rn;
  lowest.expires_never();
  if (rec) co_return;
  auto req = parser.release();
  int refuse = 0;
  if (!websocket::is_upgrade(req)) {
    refuse = 426;
  } else if (st->check) {
    Headers headers;
    for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // The check answers 0 to accept or an HTTP status to refuse with.
    refuse = st->check(req.target(), headers);
  }
  if (refuse != 0) {
    // A refusal is an empty body in the request's own HTTP version, asking for the connection to
    // close.
    http::response<http::string_body> res{static_cast<http::status>(refuse), req.version()};
    res.keep_alive(false);
    res.prepare_payload();
    // The write result is ignored; the session ends either way.
    auto [wec, wn] = co_await http::async_write(lowest, res, kToken);
    (void)wec;
    (void)wn;
    co_return;
  }
  websocket::stream_base::timeout t{};
  t.handshake_timeout = st->options.head_timeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  impl->ws.set_option(t);
  impl->ws.read_message_max(st->options.max_message);
  impl->close_timeout = st->options.head_timeout;
  // Accepting with the request already read lets Beast answer it without reading again.
  auto [aec] = co_await impl->ws.async_accept(req, kToken);
  if (aec) co_return;
  WebSocket socket(impl);
  // The session lasts as long as the handler; the WebSocket's destructor then posts a shutdown.
  co_await st->handler(socket);
}

}  // namespace

Result<std::unique_ptr<WsServer>> WsServer::start(asio::any_io_executor executor,
                                                  WsServerOptions options, WsAcceptCheck check,
                                                  WsSessionHandler handler) {
  const PublicError fail("network", "Could not open a local port.");
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return unexpected(fail);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Same listener setup as the HTTP server, with a backlog of 256; sin_port stays 0 from
  // value-initialization, so the system picks the port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return unexpected(fail);
  }
  auto state = std::make_shared<State>(executor);
  state->options = options;
  state->check = std::move(check);
  state->handler = std::move(handler);
  error_code ec;
  state->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return unexpected(fail);
  }
  std::unique_ptr<WsServer> server(new WsServer());
  server->state_ = state;
  server->port_ = ntohs(addr.sin_port);

  auto accept_loop = [](std::shared_ptr<State> st) -> asio::awaitable<void> {
    const int lfd = st->acceptor.native_handle();
    for (;;) {
      auto [wec] = co_await st->acceptor.async_wait(tcp::acceptor::wait_read, kToken);
      if (wec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
      for (;;) {
        const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR || errno == ECONNABORTED) continue;
          asio::steady_timer pause(st->acceptor.get_executor(), std::chrono::milliseconds(50));
          co_await pause.async_wait(kToken);
          break;
        }
        if (st->open.load() >= st->options.max_connections) {
          ::close(cfd);
          continue;
        }
        // No TLS context: server sessions are plain TCP.
        auto impl = std::make_shared<detail::PlainImpl>(nullptr, asio::make_strand(st->executor));
        error_code aec;
        beast::get_lowest_layer(impl->ws).socket().assign(tcp::v4(), cfd, aec);
        if (aec) {
          ::close(cfd);
          continue;
        }
        {
          std::lock_guard lock(st->mu);
          // After stop, the new session is dropped unregistered and the loop ends.
          if (st->stopped) co_return;
          st->sessions.insert(impl);
        }
        st->open.fetch_add(1);
        asio::co_spawn(
            impl->ws.get_executor(),
            [](std::shared_ptr<State> s, std::shared_ptr<detail::PlainImpl> c)
                -> asio::awaitable<void> {
              try {
                co_await serve_ws(s, c);
              } catch (const std::exception&) {
              }
              // The session is shut down before it is unregistered and before the count drops.
              c->shutdown();
              {
                std::lock_guard lock(s->mu);
                s->sessions.erase(c);
              }
              s->open.fetch_sub(1);
            }(st, impl),
            asio::detached);
      }
    }
  };
  asio::co_spawn(state->acceptor.get_executor(), accept_loop(state), asio::detached);
  return server;
}

void WsServer::stop() {
  if (!state_) return;
  std::set<std::shared_ptr<detail::PlainImpl>> sessions;
  {
    std::lock_guard lock(state_->mu);
    // Only the first call gets past the stopped flag; later calls return at once.
    if (state_->stopped) return;
    state_->stopped = true;
    sessions.swap(state_->sessions);
  }
  asio::post(state_->acceptor.get_executor(), [st = state_] {
    error_code ignored;
    st->acceptor.close(ignored);
  });
  // Each shutdown posts to that session's own strand, so the set is walked here without the lock
  // and without touching a socket on this thread.
  for (const auto& s : sessions) s->shutdown();
}

WsServer::~WsServer() { stop(); }

}  // namespace zovodevado::platform::net
