/*
 * Runs e-mail sign-in and device registration against the account service. start_email_sign_in
 * checks the address, consults the resend limiter and raises the session generation under the
 * refresh lock, then posts; a ResendGuard removes its limiter entry unless the service accepted.
 * verify_email_code posts the six digits. finish_sign_in parses the reply, removes the old device
 * key and stores the new credentials under the refresh lock, then registers a public key through
 * register_device_key. Each step compares a SessionSnapshot, so a sign-out or newer sign-in during
 * a wait ends the operation with "signed_out".
 */
#include "core/account/sign_in.h"

#include <sodium.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/account/account_errors.h"
#include "core/account/device_key.h"
#include "core/account/wire_records.h"
#include "core/base/text.h"

namespace zovodevado::account {

namespace {

constexpr std::string_view kStartPath = "/v1/auth/email/start";
constexpr std::string_view kVerifyPath = "/v1/auth/email/verify";
constexpr std::string_view kApprovePath = "/v1/auth/device/approve";
constexpr std::string_view kDevicesPath = "/v1/devices/";

// Uses the named account logger when one is registered, otherwise spdlog's default logger.
std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("zovodevado::account");
  return l ? l : spdlog::default_logger();
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// Removes this request's limiter entry when it ends without the service accepting it, unless a
// newer request has replaced the entry meanwhile.
class ResendGuard {
 public:
  ResendGuard(std::string key, std::shared_ptr<ResendLimiterCell> cell, std::uint64_t sequence)
      : key_(std::move(key)), cell_(std::move(cell)), sequence_(sequence) {}
  ResendGuard(const ResendGuard&) = delete;
  ResendGuard& operator=(const ResendGuard&) = delete;
  // The sequence check spares a newer entry: if this request recorded sequence 5 and, after the
  // interval, another request for the same address recorded 6, this destructor leaves entry 6 in
  // place.
  ~ResendGuard() {
    if (disarmed_ || !cell_) return;
    std::lock_guard lock(cell_->mu);
    auto it = cell_->limiter.entries.find(key_);
    if (it != cell_->limiter.entries.end() && it->second.sequence == sequence_) {
      cell_->limiter.entries.erase(it);
    }
  }
  void disarm() { disarmed_ = true; }

 private:
  std::string key_;
  std::shared_ptr<ResendLimiterCell> cell_;
  std::uint64_t sequence_;
  bool disarmed_ = false;
};

// Every value is written as a JSON text in the order given, with no white space.
std::string compact_object(std::initializer_list<std::pair<const char*, std::string_view>> m) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  for (const auto& [k, v] : m)
    w.member(k, v);
  w.end_object();
  return w.take();
}

// The request bodies, built outside the coroutines (GCC 12 mishandles initializer lists there).
std::string start_body(std::string_view email) {
  return compact_object({{"email", email}});
}
std::string verify_body(std::string_view email, std::string_view code,
                        std::string_view device_name) {
  return compact_object(
      {{"email", email}, {"code", code}, {"device_name", device_name}, {"platform", "linux"}});
}
std::string registration_body(const DeviceKey& key) {
  return compact_object({{"public_key", device_public_key_text(key)}});
}
std::string approval_body(std::string_view user_code, std::string_view device_name) {
  // Only the device name is cut, to kMaxDeviceNameChars characters; the user code is sent as
  // given.
  return compact_object({{"user_code", user_code},
                         {"device_name", base::take_chars(device_name, kMaxDeviceNameChars)}});
}
// A plain member-by-member copy; nothing beyond what parse_sign_in_body accepted is checked here.
Credentials credentials_from(const SignInBody& in) {
  Credentials fresh;
  fresh.refresh_token = in.refresh_token;
  fresh.access_token = in.access_token;
  fresh.access_expires_at = in.expires_at;
  fresh.account_id = in.account.id;
  fresh.email = in.account.email;
  fresh.device_id = in.device.id;
  fresh.device_name = in.device.name;
  return fresh;
}

// An unset variable (null) and a value that is not valid UTF-8 both count as absent, so the next
// host name source is tried.
std::optional<std::string> valid_text(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

PublicError invalid_email_error() {
  return PublicError("invalid_email", "Enter a valid email address.");
}
PublicError invalid_code_error() {
  return PublicError("invalid_code", "Enter the 6-digit code from the email.");
}
PublicError resend_wait_error() {
  return PublicError("resend_wait", "Your code is on its way. Ask for a new one in a moment.");
}

std::string resend_key(std::string_view email) {
  std::string lowered(base::trim_unicode_space(email));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(lowered.data()),
                     lowered.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  // Takes the 64 hex digits without the terminating zero that sodium_bin2hex writes.
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

std::string code_digits(std::string_view typed) {
  std::string digits;
  for (char c : typed) {
    // Example: "12 34-56" gives "123456"; letters and spaces are dropped rather than rejected.
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

ResendCheck check_resend(ResendLimiter& limiter, std::string_view email,
                         std::chrono::steady_clock::time_point now) {
  const std::string key = resend_key(email);
  auto age_of = [now](const ResendEntry& e) {
    // Clamped at zero, so an entry recorded after `now` counts as age zero instead of a negative
    // duration.
    return now > e.recorded_at ? now - e.recorded_at : std::chrono::steady_clock::duration::zero();
  };
  if (auto it = limiter.entries.find(key); it != limiter.entries.end()) {
    const auto age = age_of(it->second);
    if (age < kResendInterval) {
      // Rounded up to whole seconds: an entry 12.4 s old leaves 30 - 12.4 = 17.6 s, reported as
      // 18.
      const auto left = std::chrono::ceil<std::chrono::seconds>(kResendInterval - age);
      return ResendWait{static_cast<std::uint64_t>(left.count())};
    }
  }
  // Before recording, each expired entry is dropped, so the table holds only addresses let through
  // within the last interval.
  std::erase_if(limiter.entries,
                [&](const auto& kv) { return age_of(kv.second) >= kResendInterval; });
  // Sequences only grow, so each recorded entry has a number no earlier entry had; ResendGuard
  // depends on this to tell entries apart.
  ++limiter.next_sequence;
  limiter.entries[key] = ResendEntry{limiter.next_sequence, now};
  return ResendRecorded{limiter.next_sequence};
}

std::string device_display_name_from(const std::optional<std::string>& hostname_var,
                                     const std::optional<std::string>& computername_var,
                                     const std::optional<std::string>& hostname_file) {
  const std::optional<std::string>* source = nullptr;
  // The first source that is present wins even when it trims to empty; that case gives the default
  // name rather than trying the next source.
  for (const auto* candidate : {&hostname_var, &computername_var, &hostname_file}) {
    if (candidate->has_value()) {
      source = candidate;
      break;
    }
  }
  if (source == nullptr) return "Linux computer";
  const std::string_view trimmed = base::trim_unicode_space(**source);
  if (trimmed.empty()) return "Linux computer";
  // The limit applies to the name and suffix together: a 95-character host name plus the
  // 8-character " (Linux)" is 103 characters, above the 100-character limit.
  return base::take_chars(std::string(trimmed) + " (Linux)", kMaxDeviceNameChars);
}

std::string device_display_name() {
  std::optional<std::string> file;
  std::ifstream in("/etc/hostname", std::ios::binary);
  if (in) {
    std::string content;
    // The file holds one short name; anything past 64 KiB is not a host name worth reading.
    content.resize(64 * 1024);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // gcount is the number of bytes actually read, so the text shrinks to the file's length; its
    // trailing newline goes with the trimming later.
    content.resize(static_cast<std::size_t>(in.gcount()));
    if (!in.bad() && base::is_valid_utf8(content)) file = std::move(content);
  }
  return device_display_name_from(valid_text(std::getenv("HOSTNAME")),
                                  valid_text(std::getenv("COMPUTERNAME")), file);
}

std::string device_public_key_text(const DeviceKey& key) {
  // libsodium clamps a copy of the scalar as RFC 7748 prescribes; the stored key is untouched.
  DeviceKey public_key{};
  crypto_scalarmult_curve25519_base(public_key.data(), key.data());
  return encode_device_key(public_key);
}

platform::Task<Status> start_email_sign_in(AccountClient client, std::string email) {
  const std::string trimmed(base::trim_unicode_space(email));
  // Only two checks are made: an "@" anywhere and at most kMaxEmailBytes bytes after trimming;
  // "a@" passes.
  if (trimmed.find('@') == std::string::npos || trimmed.size() > kMaxEmailBytes) {
    co_return unexpected(invalid_email_error());
  }
  std::optional<ResendGuard> guard;
  SessionSnapshot snapshot;
  {
    // The limiter check, the generation raise and the new snapshot happen under the refresh lock,
    // as one step for every task that takes that lock.
    AccountClient::RefreshGuard refresh = co_await client.lock_refresh();
    const auto now = client.clock().now();
    ResendCheck check;
    {
      auto& cell = *client.resend_limiter();
      std::lock_guard lock(cell.mu);
      check = check_resend(cell.limiter, trimmed, now);
    }
    if (const auto* wait = std::get_if<ResendWait>(&check)) {
      log()->debug("code request too soon ({}s left)", wait->seconds);
      co_return unexpected(resend_wait_error());
    }
    // The snapshot holds the generation, so every snapshot taken before this point now compares
    // unequal and the operations holding one end with "signed_out".
    client.raise_session_generation();
    snapshot = client.session_snapshot();
    // The guard is armed before the request is sent, so every co_return below, a failed send
    // included, lets its destructor remove the entry unless it was disarmed.
    guard.emplace(resend_key(trimmed), client.resend_limiter(),
                  std::get<ResendRecorded>(check).sequence);
  }
  std::string body = start_body(trimmed);
  auto sent = co_await client.send_json(std::string(kStartPath), std::move(body));
  if (!sent) co_return unexpected(client.ensure_same_session(snapshot, std::move(sent).error()));
  const bool accepted = is_success(sent->status());
  // Disarmed as soon as the service accepts, even when a session change then returns "signed_out",
  // so the 30-second wait still applies to that address.
  if (accepted) guard->disarm();
  if (client.session_snapshot() != snapshot) co_return unexpected(signed_out_error());
  if (accepted) co_return Status{};
  PublicError mapped = co_await error_from_response(std::move(*sent));
  co_return unexpected(client.ensure_same_session(snapshot, std::move(mapped)));
}

platform::Task<Result<AccountInfo>> verify_email_code(AccountClient client, std::string email,
                                                      std::string typed_code,
                                                      std::string device_name) {
  const std::string digits = code_digits(typed_code);
  // Example: "123 456" passes as "123456", while "12345" or "1234567" give invalid_code before any
  // request is sent.
  if (digits.size() != 6) co_return unexpected(invalid_code_error());
  const SessionSnapshot snapshot = client.session_snapshot();
  const std::string trimmed(base::trim_unicode_space(email));
  std::string body = verify_body(trimmed, digits, device_name);
  auto sent = co_await client.send_json(std::string(kVerifyPath), std::move(body));
  if (!sent) co_return unexpected(client.ensure_same_session(snapshot, std::move(sent).error()));
  if (!is_success(sent->status())) {
    PublicError mapped = co_await error_from_response(std::move(*sent));
    co_return unexpected(client.ensure_same_session(snapshot, std::move(mapped)));
  }
  auto finished = co_await finish_sign_in(client, std::move(*sent), snapshot);
  co_return finished;
}

platform::Task<Result<AccountInfo>> finish_sign_in(AccountClient client,
                                                   platform::net::Response reply,
                                                   SessionSnapshot snapshot) {
  auto body = co_await reply.read_all(kMaxReplyBody);
  // The session check comes before the read result, so a changed session is reported as
  // "signed_out" even when the read failed.
  if (client.session_snapshot() != snapshot) co_return unexpected(signed_out_error());
  if (!body) co_return unexpected(protocol_error());
  auto parsed = parse_sign_in_body(*body);
  if (!parsed) co_return unexpected(protocol_error());
  const Credentials fresh = credentials_from(*parsed);
  AccountInfo info;
  // The returned profile comes straight from the reply, not from a later load of the stored
  // sign-in.
  info.email = parsed->account.email;
  info.device_name = parsed->device.name;

  SessionSnapshot signed_in;
  {
    AccountClient::RefreshGuard guard = co_await client.lock_refresh();
    if (client.session_snapshot() != snapshot) co_return unexpected(signed_out_error());
    {
      // The lock file is held only while the old key is removed, so this removal cannot fall
      // inside another process's load_or_create_device_key.
      DeviceKeyFileLock file_lock = lock_device_key_file(client.data_dir());
      // The old key goes before the new sign-in is saved, so registration below loads a freshly
      // created key; "device-key" is the same entry that device_key.cpp keeps as kDeviceKeyKey.
      Status removed = client.secrets()->remove(client.service_name(), "device-key");
      if (!removed) co_return unexpected(std::move(removed).error());
    }
    // Raised again and the new snapshot kept, so the later checks compare against this sign-in
    // rather than against the snapshot from before the request.
    client.raise_session_generation();
    Status saved = client.save_credentials(fresh);
    if (!saved) co_return unexpected(std::move(saved).error());
    signed_in = client.session_snapshot();
  }

  Status registered = co_await register_device_key(client);
  // A network failure leaves the sign-in stored; any other failure clears it, only while the
  // session is still this one, and the registration error is returned.
  if (!registered && registered.error().code() != "network") {
    AccountClient::RefreshGuard guard = co_await client.lock_refresh();
    if (client.session_snapshot() != signed_in) co_return unexpected(signed_out_error());
    (void)client.clear_credentials();
    co_return unexpected(std::move(registered).error());
  }
  if (client.session_snapshot() != signed_in) co_return unexpected(signed_out_error());
  co_return info;
}

platform::Task<Status> register_device_key(AccountClient client) {
  const SessionSnapshot snapshot = client.session_snapshot();
  Result<DeviceIdentity> identity = co_await client.signed_in_device_key(snapshot);
  if (!identity) co_return unexpected(std::move(identity).error());
  const std::string path =
      std::string(kDevicesPath) + encode_path_segment(identity->credentials.device_id);
  const std::string body = registration_body(identity->device_key);
  const AccountClient self = client;
  // The builder takes the token as a parameter and captures its own copies of the client, path and
  // body, so it stays usable for as long as send_authorized keeps it.
  RequestBuilder build = [self, path, body](std::string_view token) {
    return self.authorized_request("PATCH", path, token, body);
  };
  auto sent = co_await client.send_authorized(snapshot, std::move(build));
  if (!sent) co_return unexpected(std::move(sent).error());
  const int status = sent->status();
  // Only 200 and 204 count as registered; other 2xx statuses go on to error_from_response.
  if (status == 200 || status == 204) co_return Status{};
  if (status == 409) co_return unexpected(device_key_lost_error());
  PublicError mapped = co_await error_from_response(std::move(*sent));
  co_return unexpected(client.ensure_same_session(snapshot, std::move(mapped)));
}

platform::Task<Status> approve_device(AccountClient client, std::string user_code,
                                      std::string device_name) {
  const SessionSnapshot snapshot = client.session_snapshot();
  const std::string body = approval_body(user_code, device_name);
  const AccountClient self = client;
  RequestBuilder build = [self, body](std::string_view token) {
    return self.authorized_request("POST", kApprovePath, token, body);
  };
  auto sent = co_await client.send_authorized(snapshot, std::move(build));
  if (!sent) co_return unexpected(std::move(sent).error());
  const int status = sent->status();
  // As in registration, only 200 and 204 count as approved; every other status is mapped by
  // error_from_response and passed through ensure_same_session.
  if (status == 200 || status == 204) co_return Status{};
  PublicError mapped = co_await error_from_response(std::move(*sent));
  co_return unexpected(client.ensure_same_session(snapshot, std::move(mapped)));
}

}  // namespace zovodevado::account
