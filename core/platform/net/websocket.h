#pragma once
// WebSocket connections on Beast: a client for ws:// and wss:// addresses (extra request
// headers; TLS against the system roots, a CA bundle, or a pinned certificate exactly as the HTTP
// client does it), and a small server for loopback peers on 127.0.0.1.
//
// A `WebSocket` sends text and binary messages, pings and a close, and reads whole messages
// (pings from the peer are answered on their own while a read is pending). Messages over
// `max_message` bytes fail the connection with TooLarge.
//
// Threads: every operation hops onto the connection's own strand, so any coroutine may call it;
// writes are queued one after another; one coroutine reads at a time. Waits honour the awaiting
// coroutine's cancellation slot. A `WebSocket` must not outlive its io_context.
// Errors: `WsError` with a small kind; Closed carries the peer's close code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/platform/net/http_client.h"

namespace zovodevado::platform::net {

enum class WsErrorKind : std::uint8_t { Connect, Tls, Timeout, Cancelled, TooLarge, Closed, Other };

struct WsError {
  WsErrorKind kind = WsErrorKind::Other;
  std::string detail;
  std::optional<std::uint16_t> close_code;  // with Closed, when the peer sent one
};

template <class T>
using WsResult = expected<T, WsError>;

struct WsMessage {
  bool binary = false;
  std::string data;
  friend bool operator==(const WsMessage&, const WsMessage&) = default;
};

struct WsOptions {
  Headers headers;  // extra request headers of the opening handshake
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30'000};  // connect and both handshakes
  std::size_t max_message = 16 * 1024 * 1024;
  std::string ca_bundle;
  std::optional<Sha256> pinned_cert;
};

namespace detail {
class WsImpl;
}

class WebSocket {
 public:
  // Opens a client connection to a ws:// or wss:// address.
  static boost::asio::awaitable<WsResult<WebSocket>> connect(boost::asio::any_io_executor executor,
                                                             std::string url, WsOptions options);

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();  // closes the socket without a close handshake

  boost::asio::awaitable<WsResult<WsMessage>> read();
  boost::asio::awaitable<WsResult<void>> send(WsMessage message);
  boost::asio::awaitable<WsResult<void>> send_text(std::string text);
  boost::asio::awaitable<WsResult<void>> send_binary(std::string bytes);
  boost::asio::awaitable<WsResult<void>> ping(std::string payload = {});
  // Sends a close frame and waits (bounded by the connect timeout) for the peer's.
  boost::asio::awaitable<WsResult<void>> close(std::uint16_t code = 1000, std::string reason = {});

  explicit WebSocket(std::shared_ptr<detail::WsImpl> impl);

 private:
  std::shared_ptr<detail::WsImpl> impl_;
};

struct WsServerOptions {
  std::size_t max_connections = 64;
  std::chrono::milliseconds head_timeout{30'000};
  std::size_t max_message = 16 * 1024 * 1024;
};

// The server's check of an opening handshake: answers 0 to accept, else the HTTP status of the
// refusal (the request is never upgraded).
using WsAcceptCheck = std::function<int(std::string_view target, const Headers& headers)>;
// Runs for each accepted connection, on its strand; the connection closes when it returns.
using WsSessionHandler = std::function<boost::asio::awaitable<void>(WebSocket&)>;

class WsServer {
 public:
  static Result<std::unique_ptr<WsServer>> start(boost::asio::any_io_executor executor,
                                                 WsServerOptions options, WsAcceptCheck check,
                                                 WsSessionHandler handler);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;
  std::uint16_t port() const { return port_; }
  void stop();

  struct State;

 private:
  WsServer() = default;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace zovodevado::platform::net
