#pragma once
// Signing in with an e-mailed code, completing any sign-in, and telling the account service this
// computer's device public key; also approving a device code shown by another device.
//
// start_email_sign_in asks the service to mail a code. A per-address limiter (keyed by a hash of
// the trimmed, ASCII-lowered address) refuses a second request within 30 seconds of one the
// service accepted, or while one is still under way ("resend_wait"); a request the service did
// not accept leaves no entry behind.
//
// finish_sign_in stores the new sign-in (replacing the device key) and registers the new device
// public key; a registration that fails other than for lack of network signs this computer out
// again and reports that failure.
//
// Threads: the operations are tasks on the client's runtime; the pure helpers are safe anywhere.
// Errors: PublicError with the codes of account_errors.h plus "invalid_email", "invalid_code",
// "resend_wait"; secret-store failures pass through.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/account/account_client.h"
#include "core/account/profile.h"

namespace zovodevado::account {

inline constexpr std::chrono::seconds kResendInterval{30};
inline constexpr std::size_t kMaxEmailBytes = 254;
inline constexpr std::size_t kMaxDeviceNameChars = 100;

PublicError invalid_email_error();  // "invalid_email"
PublicError invalid_code_error();   // "invalid_code"
PublicError resend_wait_error();    // "resend_wait"

// SHA-256 (lower-case hex) of the address trimmed of white space with A-Z lowered.
std::string resend_key(std::string_view email);
// Only the characters "0" to "9" of the typed code.
std::string code_digits(std::string_view typed);

struct ResendWait {
  std::uint64_t seconds = 0;
};
struct ResendRecorded {
  std::uint64_t sequence = 0;
};
using ResendCheck = std::variant<ResendWait, ResendRecorded>;
// Call with the limiter's mutex held.
ResendCheck check_resend(ResendLimiter& limiter, std::string_view email,
                         std::chrono::steady_clock::time_point now);

// The name sent at sign-in, from the host name sources in their order of preference (each one
// given only when it was present and valid UTF-8).
std::string device_display_name_from(const std::optional<std::string>& hostname_var,
                                     const std::optional<std::string>& computername_var,
                                     const std::optional<std::string>& hostname_file);
// The same from HOSTNAME, COMPUTERNAME and "/etc/hostname".
std::string device_display_name();

// The X25519 public key of a device key (RFC 7748), in standard base64 with padding.
std::string device_public_key_text(const DeviceKey& key);

platform::Task<Status> start_email_sign_in(AccountClient client, std::string email);
platform::Task<Result<AccountInfo>> verify_email_code(AccountClient client, std::string email,
                                                      std::string typed_code,
                                                      std::string device_name);
// `reply` is a 2xx reply with its body unread; `snapshot` was taken before its request was sent.
platform::Task<Result<AccountInfo>> finish_sign_in(AccountClient client,
                                                   platform::net::Response reply,
                                                   SessionSnapshot snapshot);

platform::Task<Status> register_device_key(AccountClient client);
// Approves a code that this program itself obtained from the device-code sign-in it started;
// never a code handed in from the page or a file.
platform::Task<Status> approve_device(AccountClient client, std::string user_code,
                                      std::string device_name);

}  // namespace zovodevado::account
