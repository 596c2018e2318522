/*
 * Builds and validates the account-service address and the requests sent to it. choose_base_url,
 * validate_base_url and service_name_for run in that order inside create, which then builds one
 * HTTP client (fixed total timeout, no redirects) and one Shared block holding the runtime, secret
 * store, HTTP client, clock and data folder. Each copy keeps its own address and service name,
 * while every accessor below reaches into the one Shared block, so state changed through one copy
 * is seen by all. The session generation and UI language are atomics; the pending device sign-in
 * is guarded by a mutex.
 */
#include "core/account/account_client.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>

#include "core/account/account_errors.h"
#include "core/account/client_shared.h"
#include "core/base/paths.h"
#include "core/base/text.h"

namespace zovodevado::account {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The clock shared by production clients; never freed.
std::shared_ptr<platform::Clock> system_clock_handle() {
  // The deleter does nothing, so the process-wide system clock is never deleted when the last
  // client drops it, yet it fits the same shared_ptr type as an injected clock.
  return std::shared_ptr<platform::Clock>(&platform::system_clock(), [](platform::Clock*) {});
}

}  // namespace

std::string_view client_header_value() {
  return kClientIdentification;
}

std::string choose_base_url(const std::optional<std::string>& override_url, const char* env_value) {
  std::string chosen;
  if (override_url) {
    chosen = *override_url;
  } else if (env_value != nullptr && base::is_valid_utf8(env_value) && !base::is_blank(env_value)) {
    chosen = env_value;
  } else {
    chosen = kProductionBaseUrl;
  }
  while (!chosen.empty() && chosen.back() == '/')
    chosen.pop_back();
  return chosen;
}

Status validate_base_url(std::string_view base_url) {
  // An address with no scheme, such as "api.example", is rejected here as invalid, not as a scheme
  // problem.
  const auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed) return unexpected(config_invalid_error());
  const boost::urls::url_view& u = *parsed;
  const auto scheme = u.scheme_id();
  if (scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) {
    return unexpected(config_https_error());
  }
  // The host is taken from the text as written: the parser would otherwise read
  // "http://127.0.0.1.nip.io" as the host 127.0.0.1 followed by a path ".nip.io".
  const auto after_scheme = base_url.find("://");
  if (!u.has_authority() || after_scheme == std::string_view::npos) {
    return unexpected(config_invalid_error());
  }
  std::string_view authority = base_url.substr(after_scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // A bracketed IPv6 host keeps its brackets, so "[::1]:9" gives host "[::1]" and leaves ":9" for
  // the port check.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return unexpected(config_invalid_error());
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  // Whatever follows the host must be a colon and digits only; "[::1]x" or "h:80a" fails as
  // invalid.
  std::string_view port = authority.substr(host.size());
  if (!port.empty()) {
    if (port.front() != ':') return unexpected(config_invalid_error());
    port.remove_prefix(1);
    for (const char c : port) {
      if (c < '0' || c > '9') return unexpected(config_invalid_error());
    }
  }
  if (host.empty()) return unexpected(config_invalid_error());
  // https accepts any non-empty host; only plain http is limited to loopback below.
  if (scheme == boost::urls::scheme::https) return {};

  // Lower-casing lets "LOCALHOST" pass. Other bracketed spellings go through the IPv6 parser, so
  // "[0:0:0:0:0:0:0:1]" also counts as loopback.
  const std::string lowered = base::ascii_lower(host);
  bool loopback = lowered == "127.0.0.1" || lowered == "localhost" || lowered == "[::1]";
  if (!loopback && host.size() > 2 && host.front() == '[') {
    const auto v6 = boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    loopback = v6 && v6->is_loopback();
  }
  if (loopback) return {};
  return unexpected(config_https_error());
}

// Exact text comparison: any address other than the two built-in ones, even one differing only in
// case or path, gets the ".test" suffix.
std::string service_name_for(std::string_view base_url) {
  std::string name(kProductionServiceName);
  if (base_url == kProductionBaseUrl) return name;
  if (base_url == kStagingBaseUrl) return name + ".staging";
  return name + ".test";
}

// Works byte by byte, so a multi-byte character becomes several escapes; for example "a b/é" gives
// "a%20b%2F%C3%A9".
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble, then low nibble, each looked up in kHex; byte 0x2F gives '2' then 'F'.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string relay_base_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/v1";
}

Result<AccountClient> AccountClient::create(platform::Runtime& runtime,
                                            std::shared_ptr<base::SecretStore> secrets,
                                            std::optional<std::string> base_url_override,
                                            AccountClientOptions options) {
  // The variable is read only when there is no override, so an override hides it completely.
  const char* env = base_url_override ? nullptr : std::getenv(kBaseUrlVariable.data());
  std::string base_url = choose_base_url(base_url_override, env);
  ZV_CHECK(validate_base_url(base_url));
  std::string service_name = service_name_for(base_url);

  platform::net::ClientOptions http_options;
  http_options.user_agent = std::string(kClientIdentification);
  http_options.total_timeout = kRequestTimeout;
  // Requests carry bearer tokens, so a redirect is the reply and is never followed.
  http_options.max_redirects = 0;
  platform::net::HttpClient http(runtime.executor(), std::move(http_options));

  // An injected clock is used as given; otherwise the shared system clock with the no-op deleter.
  std::shared_ptr<platform::Clock> clock =
      options.clock ? std::move(options.clock) : system_clock_handle();
  std::filesystem::path dir =
      options.data_dir.empty() ? base::data_dir() : std::move(options.data_dir);
  // The only place Shared is made; every copy of the returned client points at this one block.
  auto shared = std::make_shared<Shared>(runtime, std::move(secrets), std::move(http),
                                         std::move(clock), std::move(dir));
  return AccountClient(std::move(base_url), std::move(service_name), std::move(shared));
}

const std::shared_ptr<base::SecretStore>& AccountClient::secrets() const {
  return shared_->secrets;
}
const std::filesystem::path& AccountClient::data_dir() const {
  return shared_->data_dir;
}
platform::Clock& AccountClient::clock() const {
  return *shared_->clock;
}
platform::Runtime& AccountClient::runtime() const {
  return *shared_->runtime;
}
platform::net::HttpClient& AccountClient::http() const {
  return shared_->http;
}

platform::Task<Result<platform::net::Response>> AccountClient::send_json(
    std::string path, std::string body_json, std::optional<std::string> bearer) const {
  platform::net::Request request;
  request.method = "POST";
  // base_url_ never ends in "/", so path is expected to begin with one.
  request.url = base_url_ + path;
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("X-Tovira-Client", std::string(kClientIdentification));
  request.headers.emplace_back("Content-Type", "application/json");
  // The Authorization header is added only when a token is given.
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  request.body = std::move(body_json);
  auto sent = co_await shared_->http.send(std::move(request));
  // The transport's own text may name addresses; it is dropped, never logged.
  if (!sent) co_return unexpected(network_error());
  co_return std::move(*sent);
}

platform::net::Request AccountClient::authorized_request(
    std::string method, std::string_view path, std::string_view access_token,
    std::optional<std::string> body_json) const {
  platform::net::Request request;
  request.method = std::move(method);
  request.url = base_url_ + std::string(path);
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("X-Tovira-Client", std::string(kClientIdentification));
  request.headers.emplace_back("Authorization", "Bearer " + std::string(access_token));
  if (body_json) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body_json);
  }
  return request;
}

std::string AccountClient::relay_url(std::string_view device_id) const {
  std::string_view base = base_url_;
  std::string out;
  if (base.starts_with("http://")) {
    out = "ws://" + std::string(base.substr(7));
  } else if (base.starts_with("https://")) {
    out = "wss://" + std::string(base.substr(8));
  } else {
    out = "wss://" + std::string(base);
  }
  return out + "/v1/relay/phone?device=" + encode_path_segment(device_id);
}

platform::AsyncMutex& AccountClient::refresh_lock() const {
  return shared_->refresh_lock;
}

// An empty guard means the wait ended without the lock; throwing operation_aborted makes it end
// like any other cancelled wait of the runtime.
platform::Task<AccountClient::RefreshGuard> AccountClient::lock_refresh() const {
  RefreshGuard guard = co_await shared_->refresh_lock.lock();
  if (!guard) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return guard;
}

std::uint64_t AccountClient::session_generation() const {
  return shared_->session_generation.load();
}
// fetch_add lets concurrent raises each count, so two sign-outs at once raise the generation by
// two.
void AccountClient::raise_session_generation() const {
  shared_->session_generation.fetch_add(1);
}

// Any stored value other than 1 reads as English.
UiLanguage AccountClient::ui_language() const {
  return shared_->ui_language.load() == 1 ? UiLanguage::Spanish : UiLanguage::English;
}
void AccountClient::set_ui_language(UiLanguage language) const {
  shared_->ui_language.store(static_cast<std::uint8_t>(language));
}

// Returns a copy taken under the mutex, so the caller never sees a half-written code and
// generation pair.
std::optional<PendingDeviceSignIn> AccountClient::pending_device_sign_in() const {
  std::lock_guard lock(shared_->pending_mu);
  return shared_->pending_device_sign_in;
}
void AccountClient::set_pending_device_sign_in(std::optional<PendingDeviceSignIn> pending) const {
  std::lock_guard lock(shared_->pending_mu);
  shared_->pending_device_sign_in = std::move(pending);
}

const std::shared_ptr<ResendLimiterCell>& AccountClient::resend_limiter() const {
  return shared_->resend;
}

}  // namespace zovodevado::account
