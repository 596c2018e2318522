#pragma once
// AccountClient: the one client of the maker's account service, shared by chat, the agents,
// remote computers, the hosted computer and the loopback relay.
//
// A client is built once from a secret store and an optional address override (else
// TOVIRA_API_BASE, else the built-in production address). Copies are cheap: they copy the address
// and the secret-store service name and share everything else (HTTP connection pool, secret
// store, refresh lock, resend limiter, session generation, pending device sign-in, UI language),
// so a sign-out or a language change made through one copy is seen by all.
//
// The stored sign-in lives only in the secret store and is read afresh by every operation. Each
// operation that waits on the network takes a SessionSnapshot first and reports "signed_out"
// instead of its own outcome when the session changed meanwhile, so nothing of an earlier sign-in
// reaches a later one.
//
// Lock order: the client's refresh lock, then the resend limiter's mutex or the device-key lock
// file. The refresh lock is asynchronous (held across requests); the others are held briefly.
//
// Threads: any copy may be used from any task or thread. Operations returning Task run on the
// runtime given at creation, which must outlive every copy. Blocking operations (the stored
// sign-in, the device key) do small file work and may wait for the device-key file lock.
//
// Cancellation: a task cancelled while it waits for the refresh lock or for a refresh ends with
// operation_aborted, like any other wait of the runtime. A refresh request already under way is
// not cancelled with its caller: its reply is still read and the rotated tokens still saved.
//
// Errors: every failure is a PublicError with the codes of account_errors.h; secret-store
// failures pass through unchanged ("credential_store"). No token, key or code is ever logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/account/credentials.h"
#include "core/account/resend_limiter.h"
#include "core/base/error.h"
#include "core/base/secrets.h"
#include "core/platform/clock.h"
#include "core/platform/net/http_client.h"
#include "core/platform/runtime.h"
#include "core/platform/sync.h"

namespace zovodevado::account {

// The client identification: the user agent of every request and the "X-Tovira-Client" value.
inline constexpr std::string_view kClientIdentification = "zovodevado-linux/0.3.12";
inline constexpr std::string_view kBaseUrlVariable = "TOVIRA_API_BASE";
// The secret-store service name of the production address ("…staging" and "…test" otherwise).
inline constexpr std::string_view kProductionServiceName = "app.zovodevado.vazezu-roveziv";
// The built-in addresses (settings of the build).
inline constexpr std::string_view kProductionBaseUrl = "https://api.tovira.app";
inline constexpr std::string_view kStagingBaseUrl = "https://api.staging.tovira.app";
// The total time of one request, from sending until the whole reply has arrived.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// The stored access token is used only while it expires more than this after now.
inline constexpr std::chrono::seconds kAccessTokenMargin{120};

std::string_view client_header_value();

// The address: the override when given (even empty), else the variable's value when it is valid
// UTF-8 and not blank (kept as is), else the production address; then every trailing "/" goes.
// `env_value` is the variable's raw value (null when unset).
std::string choose_base_url(const std::optional<std::string>& override_url, const char* env_value);
// "https" with any host, or "http" to exactly 127.0.0.1, localhost or [::1]; "config" otherwise.
Status validate_base_url(std::string_view base_url);
// The production name for the production address, "+.staging" for staging, "+.test" otherwise.
std::string service_name_for(std::string_view base_url);
// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hexadecimal).
std::string encode_path_segment(std::string_view text);
// "http://127.0.0.1:<port>/v1", the base address of the loopback relay.
std::string relay_base_url(std::uint16_t port);

enum class UiLanguage : std::uint8_t { English = 0, Spanish = 1 };

// A device-code sign-in the hosted computer started: its code and the generation it began at.
struct PendingDeviceSignIn {
  std::string device_code;
  std::uint64_t generation = 0;
  friend bool operator==(const PendingDeviceSignIn&, const PendingDeviceSignIn&) = default;
};

// The status and the JSON value of an authorised GET (null when the body was empty, not JSON or
// could not be read in full).
using JsonReply = std::pair<std::uint16_t, nlohmann::json>;

// One row of the account's cloud-model list.
struct AccountModel {
  std::string id;
  std::string display_name;
  friend bool operator==(const AccountModel&, const AccountModel&) = default;
};

// The rows of a model list's "data" elements that read as a model, in order (see authorized.cpp).
std::vector<AccountModel> collect_id_display_names(const nlohmann::json& elements);

struct AccountClientOptions {
  // The clock the token margin is measured on (tests inject a ManualClock); the system clock
  // when null.
  std::shared_ptr<platform::Clock> clock;
  // Where "device-key.lock" lives; the data folder when empty.
  std::filesystem::path data_dir;
};

// Builds a request once a token is known; may be called twice (after a 401).
using RequestBuilder = std::function<platform::net::Request(std::string_view access_token)>;

class AccountClient {
 public:
  using RefreshGuard = platform::AsyncMutex::Guard;

  // Reads TOVIRA_API_BASE when no override is given. Fails with "config" for a bad address.
  [[nodiscard]] static Result<AccountClient> create(platform::Runtime& runtime,
                                                    std::shared_ptr<base::SecretStore> secrets,
                                                    std::optional<std::string> base_url_override,
                                                    AccountClientOptions options = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& service_name() const { return service_name_; }
  const std::shared_ptr<base::SecretStore>& secrets() const;
  const std::filesystem::path& data_dir() const;
  platform::Clock& clock() const;
  platform::Runtime& runtime() const;
  platform::net::HttpClient& http() const;

  // ---- sending ----------------------------------------------------------------------------

  // POST base_url + path with the compact JSON text `body_json`; Accept, X-Tovira-Client,
  // Content-Type and, with a token, Authorization. Any status is a success here; only a failed
  // send is "network". The body is left unread.
  platform::Task<Result<platform::net::Response>> send_json(
      std::string path, std::string body_json,
      std::optional<std::string> bearer = std::nullopt) const;
  // A request to base_url + path with Accept, X-Tovira-Client and Authorization in that order,
  // then Content-Type "application/json" when `body_json` is given.
  platform::net::Request authorized_request(std::string method, std::string_view path,
                                            std::string_view access_token,
                                            std::optional<std::string> body_json = {}) const;
  // The phone-relay WebSocket address for a device id.
  std::string relay_url(std::string_view device_id) const;

  // ---- shared cells -----------------------------------------------------------------------

  platform::AsyncMutex& refresh_lock() const;
  // Waits for the refresh lock; a cancelled wait throws operation_aborted.
  platform::Task<RefreshGuard> lock_refresh() const;
  std::uint64_t session_generation() const;
  void raise_session_generation() const;
  UiLanguage ui_language() const;
  void set_ui_language(UiLanguage language) const;
  std::optional<PendingDeviceSignIn> pending_device_sign_in() const;
  void set_pending_device_sign_in(std::optional<PendingDeviceSignIn> pending) const;
  const std::shared_ptr<ResendLimiterCell>& resend_limiter() const;

  // ---- stored sign-in and device key (blocking) --------------------------------------------

  // The stored sign-in; none when absent or unreadable (the text is left in place).
  [[nodiscard]] Result<std::optional<Credentials>> load_credentials() const;
  // Stores the sign-in; raises the generation unless the same account and device were stored.
  [[nodiscard]] Status save_credentials(const Credentials& credentials) const;
  // Local sign-out: raises the generation, deletes the device key (failure ignored) under the
  // lock file, then deletes the sign-in.
  [[nodiscard]] Status clear_credentials() const;
  SessionSnapshot session_snapshot() const;
  // `error` when the session still equals `before`, "signed_out" otherwise.
  PublicError ensure_same_session(const SessionSnapshot& before, PublicError error) const;
  // The stored device key, or a new random one stored at once (under both locks).
  [[nodiscard]] Result<DeviceKey> load_or_create_device_key() const;
  // Under the refresh lock: the stored sign-in of the caller's session with the device key.
  platform::Task<Result<DeviceIdentity>> signed_in_device_key(SessionSnapshot snapshot) const;

  // ---- tokens -----------------------------------------------------------------------------

  // The access token to send: the stored one while it is outside the margin, else a fresh one.
  platform::Task<Result<std::string>> access_token(SessionSnapshot snapshot) const;
  // After the service answered 401 to `rejected`: another task's newer token, else a refresh.
  platform::Task<Result<std::string>> access_token_after_rejection(SessionSnapshot snapshot,
                                                                   std::string rejected) const;
  // Exchanges the refresh token of `loaded` for new tokens and stores them. The caller holds the
  // refresh lock in `guard`; the refresh keeps the lock until it has finished, even when the
  // caller is cancelled meanwhile, and hands it back on return.
  platform::Task<Result<std::string>> refresh_token(RefreshGuard& guard, Credentials loaded) const;

  // ---- authorised requests ----------------------------------------------------------------

  // Sends with a bearer token; resends once after a 401 with a new token and signs out locally
  // after a second 401. Answers any other status with the body unread.
  platform::Task<Result<platform::net::Response>> send_authorized(SessionSnapshot snapshot,
                                                                  RequestBuilder build) const;
  // GET base_url + path: the status and the JSON value (any status).
  platform::Task<Result<JsonReply>> get_json(std::string path) const;
  // GET "/v1/agents/models": the rows of its "data" array.
  platform::Task<Result<std::vector<AccountModel>>> get_data_list() const;

  struct Shared;

 private:
  friend struct RefreshRunner;

  // The refresh request and its reply, run by the task that owns the refresh lock meanwhile.
  platform::Task<Result<std::string>> exchange_refresh_token(Credentials loaded) const;

  AccountClient(std::string base_url, std::string service_name, std::shared_ptr<Shared> shared)
      : base_url_(std::move(base_url)),
        service_name_(std::move(service_name)),
        shared_(std::move(shared)) {}

  std::string base_url_;
  std::string service_name_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zovodevado::account
