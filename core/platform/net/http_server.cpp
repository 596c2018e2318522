/*
 * Runs a loopback HTTP/1.1 server on Beast coroutines. start opens a close-on-exec, non-blocking
 * IPv4 listener on a system-chosen port, hands it to a shared State and spawns an accept loop on
 * the acceptor's strand. Each accepted socket becomes a Connection, registered in State and served
 * by its own coroutine on its own strand. Connection::run parses one request head at a time, wraps
 * it in an Exchange, awaits the handler, then decides whether to keep the connection open. stop
 * flips State's stopped flag under its mutex and posts closes of the listener and every registered
 * connection.
 */
#include "core/platform/net/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <ctime>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/base/error.h"

namespace zovodevado::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// as_tuple makes each co_await yield the error code (and byte count) as a tuple instead of
// throwing, so every failure below is handled by checking ec.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Formats the current UTC time for the Date header; gmtime_r fills a local tm, and the string
// holds only the bytes strftime wrote.
std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Accepts a name only if it is non-empty printable ASCII with no space or colon, and a value only
// if it holds no CR, LF or NUL, so a caller's header cannot add lines to the head.
bool valid_field(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  // The explicit length 3 keeps the NUL inside the set; a plain literal would end the view before
  // it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

// Shared through shared_ptr by the server object, the accept loop and every connection, so it
// lives until the last of them ends.
struct HttpServer::State {
  explicit State(asio::any_io_executor ex) : executor(ex), acceptor(asio::make_strand(ex)) {}
  asio::any_io_executor executor;
  ServerOptions options;
  Handler handler;
  tcp::acceptor acceptor;
  // Atomic so open_connections can read it from any thread; the accept loop compares it with
  // max_connections before keeping a socket.
  std::atomic<std::size_t> open{0};
  // Guards stopped and connections, which the accept loop, finishing connections and stop touch
  // from different strands.
  std::mutex mu;
  bool stopped = false;
  std::set<std::shared_ptr<detail::Connection>> connections;
};

namespace detail {

// One accepted socket; shared_from_this lets read_body's timer callback keep it alive.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, std::shared_ptr<HttpServer::State> st)
      : stream(std::move(s)), state(std::move(st)) {}
  beast::tcp_stream stream;
  // Kept across requests, so bytes read past one request remain for the next parse on the same
  // connection.
  beast::flat_buffer buffer;
  // Re-created for every request; buffer_body lets read_body point it at its own chunk array
  // instead of storing the body.
  std::optional<http::request_parser<http::buffer_body>> parser;
  std::shared_ptr<HttpServer::State> state;

  void close() {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  asio::awaitable<void> run();
};

}  // namespace detail

std::string_view Exchange::path() const {
  std::string_view t = target_;
  const auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

asio::awaitable<expected<std::string, BodyError>> Exchange::read_body(
    std::size_t cap, std::chrono::milliseconds timeout) {
  auto& p = *conn_.parser;
  // Set even when the read fails; every failure below also clears keep_alive_, since the parser is
  // left mid-body.
  body_read_ = true;
  std::string body;
  // No body, or a body already parsed, yields an empty string.
  if (p.is_done()) co_return body;
  // A declared Content-Length over cap is refused before any byte is read; a chunked body has no
  // length and is checked per round below.
  if (const auto len = p.content_length(); len && *len > cap) {
    keep_alive_ = false;
    co_return unexpected(BodyError::TooLarge);
  }
  // The deadline cancels the pending read instead of closing the socket (as the stream's own
  // timeout would), so the handler can still answer.
  asio::steady_timer deadline(conn_.stream.get_executor(), timeout);
  // A handler that already fired may run after this frame is gone, so it owns what it touches.
  auto expired = std::make_shared<bool>(false);
  // Errors, including the operation_aborted from deadline.cancel(), leave expired false, so only a
  // real expiry reports Timeout.
  deadline.async_wait([conn = conn_.shared_from_this(), expired](error_code ec) {
    if (ec) return;
    *expired = true;
    error_code ignored;
    conn->stream.socket().cancel(ignored);
  });
  char chunk[16 * 1024];
  // Each round either consumes bytes or ends, and the stream's deadline bounds the whole read.
  while (!p.is_done()) {
    // Each round offers the whole chunk array; afterwards body().size is the space left, so got is
    // what was written. Example: 16384 minus 10000 left gives 6384.
    p.get().body().data = chunk;
    p.get().body().size = sizeof chunk;
    auto [ec, n] = co_await http::async_read(conn_.stream, conn_.buffer, p, kToken);
    (void)n;
    const std::size_t got = sizeof chunk - p.get().body().size;
    // need_buffer only means the chunk array filled before the body ended, so the loop goes on
    // with a fresh round.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      keep_alive_ = false;
      deadline.cancel();
      if (*expired) co_return unexpected(BodyError::Timeout);
      co_return unexpected(BodyError::Broken);
    }
    // Written as a subtraction so it cannot overflow; body.size() never exceeds cap here. Example:
    // cap 20000, a first round of 16384 passes, a second of 4000 exceeds the remaining 3616.
    if (got > cap - body.size()) {
      keep_alive_ = false;
      deadline.cancel();
      co_return unexpected(BodyError::TooLarge);
    }
    body.append(chunk, got);
  }
  deadline.cancel();
  co_return body;
}

namespace {

// Copies only headers that pass valid_field, dropping the others, and adds Date unless the caller
// supplied one.
template <class Message>
void fill_fields(Message& m, const Headers& headers) {
  for (const auto& [k, v] : headers) {
    // insert, not set, so repeated names from the caller are all kept.
    if (valid_field(k, v)) m.insert(k, v);
  }
  if (m.find(http::field::date) == m.end()) m.set(http::field::date, http_date());
}

}  // namespace

asio::awaitable<bool> Exchange::respond(int status, Headers headers, std::string body) {
  if (state_ != State::Fresh) co_return false;
  // Done is set before the write, so a failed write still counts as responded and any later
  // respond or stream call returns false.
  state_ = State::Done;
  // 11 is HTTP/1.1; the int status is cast as given.
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  fill_fields(res, headers);
  res.body() = std::move(body);
  // Sets Content-Length from the body size.
  res.prepare_payload();
  // A body left unread cannot be skipped safely, so the connection ends after this response.
  if (!body_read_ && !conn_.parser->is_done()) keep_alive_ = false;
  res.keep_alive(keep_alive_);
  auto [ec, n] = co_await http::async_write(conn_.stream, res, kToken);
  (void)n;
  // After a failed write run ends the connection.
  if (ec) keep_alive_ = false;
  co_return !ec;
}

asio::awaitable<bool> Exchange::start_stream(int status, Headers headers) {
  if (state_ != State::Fresh) co_return false;
  state_ = State::Streaming;
  // empty_body with chunked(true) lets only the head be written here; the body follows as chunks
  // from write and end.
  http::response<http::empty_body> res{static_cast<http::status>(status), 11};
  fill_fields(res, headers);
  res.chunked(true);
  if (!body_read_ && !conn_.parser->is_done()) keep_alive_ = false;
  res.keep_alive(keep_alive_);
  http::response_serializer<http::empty_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(conn_.stream, sr, kToken);
  (void)n;
  if (ec) {
    keep_alive_ = false;
    state_ = State::Done;
  }
  co_return !ec;
}

asio::awaitable<bool> Exchange::write(std::string_view piece) {
  if (state_ != State::Streaming) co_return false;
  // A zero-length chunk would read as the terminating chunk, so an empty piece writes nothing and
  // reports success.
  if (piece.empty()) co_return true;
  // make_chunk frames the piece with its hex size line and trailing CRLF.
  auto [ec, n] = co_await asio::async_write(
      conn_.stream, http::make_chunk(asio::buffer(piece.data(), piece.size())), kToken);
  (void)n;
  if (ec) {
    keep_alive_ = false;
    state_ = State::Done;
  }
  co_return !ec;
}

asio::awaitable<bool> Exchange::end() {
  if (state_ != State::Streaming) co_return false;
  state_ = State::Done;
  // The zero-length last chunk ends the chunked body; the state is Done before it, as in respond.
  auto [ec, n] = co_await asio::async_write(conn_.stream, http::make_chunk_last(), kToken);
  (void)n;
  if (ec) keep_alive_ = false;
  co_return !ec;
}

namespace detail {

asio::awaitable<void> Connection::run() {
  const auto& opt = state->options;
  // Bounded by the head timeout: an idle connection ends, and each round answers one request.
  for (;;) {
    parser.emplace();
    // header_limit takes a 32-bit value, so larger options are clamped to UINT32_MAX.
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(opt.max_head_bytes, UINT32_MAX)));
    parser->body_limit(boost::none);  // Exchange::read_body enforces the caller's cap
    stream.expires_after(opt.head_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, kToken);
    (void)n;
    // The stream timer covers only the head; clearing it lets the handler and read_body run
    // without the stream closing the socket.
    stream.expires_never();
    // A timeout, a head over max_head_bytes, a parse error or the peer closing all end the
    // connection without a response.
    if (ec) break;
    Exchange ex(*this);
    const auto& req = parser->get();
    ex.method_ = std::string(req.method_string());
    ex.target_ = std::string(req.target());
    for (const auto& f : req) ex.headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
    ex.keep_alive_ = req.keep_alive();
    co_await state->handler(ex);
    // A handler that never responded gets an empty 500; if even that write fails the connection
    // ends.
    if (ex.state_ == Exchange::State::Fresh) {
      Headers none;
      const bool ok = co_await ex.respond(500, std::move(none), std::string());
      if (!ok) break;
    } else if (ex.state_ == Exchange::State::Streaming) {
      break;  // an abandoned stream is cut off, never finished
    }
    if (!ex.keep_alive_) break;
  }
  // Every exit from the loop closes the socket; an exception instead is caught by the spawning
  // coroutine, which closes it.
  close();
}

}  // namespace detail

Result<std::unique_ptr<HttpServer>> HttpServer::start(asio::any_io_executor executor,
                                                      ServerOptions options, Handler handler) {
  const PublicError fail("network", "Could not open a local port.");
  // Raw socket so close-on-exec and non-blocking are set atomically at creation.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return unexpected(fail);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below writes the chosen port back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // A failure of bind, listen (backlog 1024) or getsockname closes the descriptor and returns the
  // same public error.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return unexpected(fail);
  }
  auto state = std::make_shared<State>(executor);
  state->options = options;
  state->handler = std::move(handler);
  error_code ec;
  // On success the acceptor owns the descriptor; on failure it is still ours to close.
  state->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return unexpected(fail);
  }
  // Constructed with new because the constructor is private.
  std::unique_ptr<HttpServer> server(new HttpServer());
  server->state_ = state;
  server->port_ = ntohs(addr.sin_port);

  auto accept_loop = [](std::shared_ptr<State> st) -> asio::awaitable<void> {
    const int lfd = st->acceptor.native_handle();
    // Ends when the listener is closed; a failed accept pauses briefly so a lasting failure
    // (no descriptors left) is not a busy loop.
    for (;;) {
      // Waits for readability only; accept4 does the accepting so each connection is close-on-exec
      // and non-blocking from the start.
      auto [wec] = co_await st->acceptor.async_wait(tcp::acceptor::wait_read, kToken);
      if (wec == asio::error::operation_aborted || !st->acceptor.is_open()) co_return;
      // Drains every pending connection until accept4 reports EAGAIN, then waits again.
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
          ::close(cfd);  // over the cap: closed unread and unanswered
          continue;
        }
        // Each connection gets its own strand, so its handler never runs concurrently with itself
        // but may alongside other connections.
        tcp::socket sock(asio::make_strand(st->executor));
        error_code aec;
        sock.assign(tcp::v4(), cfd, aec);
        if (aec) {
          ::close(cfd);
          continue;
        }
        auto conn = std::make_shared<detail::Connection>(std::move(sock), st);
        {
          std::lock_guard lock(st->mu);
          // Once stop has run, the new connection is dropped unregistered (its socket closes with
          // its last reference) and the loop ends.
          if (st->stopped) co_return;
          st->connections.insert(conn);
        }
        st->open.fetch_add(1);
        asio::co_spawn(
            conn->stream.get_executor(),
            [](std::shared_ptr<detail::Connection> c) -> asio::awaitable<void> {
              try {
                co_await c->run();
              } catch (const std::exception&) {
                c->close();
              }
              // After run ends the connection is unregistered and only then is the count lowered.
              auto s = c->state;
              {
                std::lock_guard lock(s->mu);
                s->connections.erase(c);
              }
              s->open.fetch_sub(1);
            }(conn),
            asio::detached);
      }
    }
  };
  asio::co_spawn(state->acceptor.get_executor(), accept_loop(state), asio::detached);
  return server;
}

// Zero for a server whose state was never set.
std::size_t HttpServer::open_connections() const { return state_ ? state_->open.load() : 0; }

void HttpServer::stop() {
  if (!state_) return;
  std::set<std::shared_ptr<detail::Connection>> conns;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    // Swapping empties the set under the lock, so the closes run without holding it and finishing
    // connections find nothing to erase.
    conns.swap(state_->connections);
  }
  // Closing the listener on its strand aborts the pending async_wait, which ends the accept loop.
  asio::post(state_->acceptor.get_executor(), [st = state_] {
    error_code ignored;
    st->acceptor.close(ignored);
  });
  for (const auto& c : conns) {
    // Each close is posted to that connection's strand so it does not run during an operation on
    // the socket.
    asio::post(c->stream.get_executor(), [c] { c->close(); });
  }
}

HttpServer::~HttpServer() { stop(); }

// Example: "Bearer abc" has its first space at index 6, the scheme matches in any case, and "abc"
// is then compared with token.
bool bearer_matches(const Headers& headers, std::string_view token) {
  const auto value = find_header(headers, "authorization");
  if (!value) return false;
  const std::string_view v = *value;
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == 0x09 || (u >= 0x20 && u <= 0x7E))) return false;
  }
  const auto sp = v.find(' ');
  if (sp != 6) return false;
  static constexpr std::string_view kScheme = "bearer";
  for (std::size_t i = 0; i < 6; ++i) {
    if (std::tolower(static_cast<unsigned char>(v[i])) != kScheme[i]) return false;
  }
  // Begins after the space at index 6; further leading and trailing spaces and tabs are trimmed.
  std::string_view rest = v.substr(7);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (rest.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Every byte is XORed and ORed into diff without branching, so the loop runs the full length
    // whatever the first mismatch.
    diff |= static_cast<unsigned char>(rest[i] ^ token[i]);
  }
  // Keep the comparison from being folded into an early exit.
  volatile unsigned char result = diff;
  return result == 0;
}

bool is_loopback_host(std::optional<std::string_view> host) {
  if (!host) return false;
  std::string_view h = *host;
  std::string_view name;
  // A bracketed host takes the text inside the brackets as the name; whatever follows must be
  // empty or a port.
  if (h.starts_with('[')) {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    name = h.substr(1, close - 1);
    h.remove_prefix(close + 1);
  } else {
    const auto colon = h.find(':');
    name = h.substr(0, colon);
    // Without brackets the part from the first colon on goes to the port check, so an unbracketed
    // "::1" fails there.
    h = colon == std::string_view::npos ? std::string_view{} : h.substr(colon);
  }
  if (!h.empty()) {
    // A port is a colon and one to five digits. Example: ":8080" passes, ":" and ":123456" fail.
    if (h.front() != ':' || h.size() < 2 || h.size() > 6) return false;
    for (const char c : h.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (name.size() == 9) {
    bool local = true;
    for (std::size_t i = 0; i < 9; ++i) {
      if (std::tolower(static_cast<unsigned char>(name[i])) != "localhost"[i]) local = false;
    }
    if (local) return true;
  }
  if (name == "::1") return true;
  // A dotted IPv4 address in 127.0.0.0/8: four decimal parts of at most three digits each.
  int parts = 0;
  std::size_t i = 0;
  int first = -1;
  while (i <= name.size() && parts < 4) {
    std::size_t j = i;
    int value = 0;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9' && j - i < 3) {
      value = value * 10 + (name[j] - '0');
      ++j;
    }
    // An empty part, as in "127..1", or a value over 255 rejects the host.
    if (j == i || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (j == name.size()) {
      i = j;
      break;
    }
    if (name[j] != '.') return false;
    i = j + 1;
  }
  // A trailing dot leaves i short of the end after the fourth part, so "127.0.0.1." fails.
  return parts == 4 && i == name.size() && first == 127;
}

}  // namespace zovodevado::platform::net
