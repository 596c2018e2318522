#pragma once
// A small HTTP/1.1 server for the program's loopback services, on Beast.
//
// It listens on 127.0.0.1 on a port the system picks, with a close-on-exec listener and
// close-on-exec connections. Each connection is one coroutine (no thread per connection), at most
// `max_connections` at once: a connection over the cap is closed at once, unread and unanswered.
// A request head must arrive complete within `head_timeout` (counted again after every response
// on a kept-alive connection) and fit in `max_head_bytes`; otherwise the connection is closed
// without a response. Requests on one connection are answered one at a time, in order.
//
// The handler gets an `Exchange`: the request head, a body it may read up to a cap within a
// deadline, and either a whole response (sent with Content-Length) or a streamed one (chunked;
// each written piece is one chunk and the end writes the last chunk). A streamed response that
// the handler abandons is cut off with the connection closed, never finished. Every response
// carries a Date header.
//
// Threads: the handler runs on the connection's strand; `HttpServer` itself may be stopped from
// any thread. Stopping (or dropping) it closes the listener and every open connection.
// Errors: `start` fails when the socket cannot be opened; everything after is per connection and
// ends that connection only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/platform/net/http_client.h"

namespace zovodevado::platform::net {

struct ServerOptions {
  std::size_t max_connections = 64;
  std::chrono::milliseconds head_timeout{30'000};
  std::size_t max_head_bytes = 64 * 1024;
};

enum class BodyError : std::uint8_t { TooLarge, Timeout, Broken };

namespace detail {
struct Connection;
}

// One request and its response. Lives for one call of the handler.
class Exchange {
 public:
  const std::string& method() const { return method_; }
  // The request target as sent ("/path?query").
  const std::string& target() const { return target_; }
  // The target without its query string.
  std::string_view path() const;
  const Headers& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers_, name);
  }

  // The whole request body: more than `cap` bytes is TooLarge (exactly `cap` passes); not
  // complete within `timeout` is Timeout; a connection that breaks off is Broken.
  boost::asio::awaitable<expected<std::string, BodyError>> read_body(
      std::size_t cap, std::chrono::milliseconds timeout);

  // A whole response with Content-Length. False when the client is gone.
  boost::asio::awaitable<bool> respond(int status, Headers headers, std::string body);
  // A streamed response with chunked transfer coding.
  boost::asio::awaitable<bool> start_stream(int status, Headers headers);
  boost::asio::awaitable<bool> write(std::string_view piece);  // an empty piece is skipped
  boost::asio::awaitable<bool> end();

  bool responded() const { return state_ != State::Fresh; }

 private:
  friend struct detail::Connection;
  enum class State { Fresh, Streaming, Done };
  explicit Exchange(detail::Connection& c) : conn_(c) {}
  detail::Connection& conn_;
  std::string method_;
  std::string target_;
  Headers headers_;
  State state_ = State::Fresh;
  bool body_read_ = false;
  bool keep_alive_ = true;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

class HttpServer {
 public:
  // Binds 127.0.0.1 port 0 and starts accepting on `executor`.
  static Result<std::unique_ptr<HttpServer>> start(boost::asio::any_io_executor executor,
                                                   ServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections being served right now.
  std::size_t open_connections() const;
  void stop();

  struct State;

 private:
  HttpServer() = default;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// The bearer check of loopback services: the first Authorization value must hold only visible
// ASCII and tabs, have its first space at index 6 after a scheme equal to "bearer" in any case,
// and the rest, trimmed of spaces and tabs, must equal `token`, compared in constant time.
bool bearer_matches(const Headers& headers, std::string_view token);

// Whether a Host header names this computer's loopback: "localhost", an address in 127.0.0.0/8
// or "[::1]", each with an optional port. Anything else, and a missing Host, is not.
bool is_loopback_host(std::optional<std::string_view> host);

}  // namespace zovodevado::platform::net
