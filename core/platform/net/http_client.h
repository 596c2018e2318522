#pragma once
// The HTTP(S) client every outgoing request goes through: libcurl's multi interface driven by
// the Asio runtime. There is one curl multi handle per io_context (an Asio service), and the
// application runs one io_context, so the process has one multi handle; its sockets and timer
// are Asio objects on a strand, and no thread is ever spent on a request.
//
// A request resolves when the response head is in (`send`); its body then streams piece by piece
// (`Response::next_piece`) or is read whole up to a cap (`Response::read_all`). Limits: connect,
// total and idle-read (no body byte for that long) timeouts, and a body cap. Cancellation: the
// waits honour the awaiting coroutine's cancellation slot (so `a || b` races and task aborts
// work) and `Response::cancel`; a cancellation that arrives while data is also ready wins.
//
// TLS checks the server against the system roots, or against `ca_bundle` when given, or, in the
// pinned mode, accepts exactly the server certificate whose DER bytes have the given SHA-256
// (name, dates and chain are not examined; the handshake signature still is). Redirects are off
// unless a client sets `max_redirects`; a followed redirect never carries an Authorization
// header to another origin. Proxies from the environment are used only when a client asks.
//
// Threads: `HttpClient` and `Response` may be used from any thread of the runtime; one
// `Response` is read by one coroutine at a time. Neither may outlive its io_context.
// Errors: `HttpError` with a small kind that each caller maps to its own codes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/result.h"

namespace zovodevado::platform::net {

enum class HttpErrorKind : std::uint8_t { Connect, Tls, Timeout, Cancelled, TooLarge, Other };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string detail;  // library text for logs; never shown to the user as is
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

std::string_view to_string(HttpErrorKind kind);

template <class T>
using HttpResult = expected<T, HttpError>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

using Sha256 = std::array<std::uint8_t, 32>;

struct ClientOptions {
  std::string user_agent;  // empty: no User-Agent header
  // Zero means "no limit" for each of the three.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds idle_read_timeout{0};
  bool proxy_from_environment = false;
  int max_redirects = 0;                  // 0: a 3xx is the response
  std::string ca_bundle;                  // PEM file replacing the system roots (tests)
  std::optional<Sha256> pinned_cert;      // accept exactly this server certificate
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent with Content-Length when non-empty or when the method is not GET/HEAD
  // Per-request overrides of the client's limits.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> idle_read_timeout;
  // Bodies longer than this fail with TooLarge while streaming (0: no cap here).
  std::size_t max_body = 0;
};

struct ResponseHead {
  int status = 0;
  Headers headers;  // names as the server wrote them, in order
  std::string url;  // the final address after redirects
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

namespace detail {
struct Transfer;
}

// A response whose head has arrived. Dropping it aborts the transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const ResponseHead& head() const { return head_; }
  int status() const { return head_.status; }

  // The next piece of the body as it arrives (pieces are coalesced while the reader is busy);
  // nothing at the end of the body.
  boost::asio::awaitable<HttpResult<std::optional<std::string>>> next_piece();
  // The rest of the body; a body longer than `cap` bytes fails with TooLarge (exactly `cap`
  // passes).
  boost::asio::awaitable<HttpResult<std::string>> read_all(std::size_t cap);
  // Aborts the transfer; a pending or later read answers Cancelled. Safe from any thread.
  void cancel();

 private:
  friend class HttpClient;
  Response(std::shared_ptr<detail::Transfer> t, ResponseHead head);
  std::shared_ptr<detail::Transfer> transfer_;
  ResponseHead head_;
};

struct FullResponse {
  ResponseHead head;
  std::string body;
};

class HttpClient {
 public:
  // Requests made later fail with Other when curl cannot make a handle.
  HttpClient(boost::asio::any_io_executor executor, ClientOptions options);
  HttpClient(const HttpClient&) = default;
  HttpClient& operator=(const HttpClient&) = default;
  ~HttpClient();

  const ClientOptions& options() const { return *options_; }

  // Sends the request and answers once the response head is in (any status).
  boost::asio::awaitable<HttpResult<Response>> send(Request request);
  // send + read_all(cap).
  boost::asio::awaitable<HttpResult<FullResponse>> fetch(Request request, std::size_t cap);

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const ClientOptions> options_;
};

}  // namespace zovodevado::platform::net
