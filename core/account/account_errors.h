#pragma once
// The failures of the account client and the one rule by which a failed reply of the account
// service becomes a PublicError: the reply's status, its "retry-after" seconds and the error word
// of its body go through a fixed table whose rows are tried in order.
//
// map_account_error and parse_retry_after are pure. error_from_response consumes a reply and
// never fails: a body that cannot be read or is not an error record only leaves the error word
// empty. Safe on any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/error.h"
#include "core/platform/net/http_client.h"
#include "core/platform/runtime.h"

namespace zovodevado::account {

// The largest reply body the account client reads into memory. Replies of the account service
// are small records and lists; a bigger body is treated as a body that could not be read.
inline constexpr std::size_t kMaxReplyBody = 4 * 1024 * 1024;

PublicError config_invalid_error();   // "config": the address does not parse
PublicError config_https_error();     // "config": the address is not https (or loopback)
PublicError client_build_error();     // "network": the HTTP client cannot be made
PublicError network_error();          // "network": a send failed or no reply arrived
PublicError protocol_error();         // "protocol": a success reply of the wrong shape
PublicError signed_out_error();       // "signed_out"
PublicError device_key_lost_error();  // "device_key_lost"

// "retry-after" as whole seconds: an optional single "+" then decimal digits, visible ASCII only,
// within 64 bits. Anything else (dates, signs, fractions, overflow, empty) gives nothing.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// The table, first matching row wins: "invalid_code"; 410 or "expired"; 429 or "rate_limited"
// (minutes rounded up from the seconds, 15 without them); "invalid_email"; 401, "unauthorized"
// or "invalid_grant"; 500 and above; everything else "account_error".
PublicError map_account_error(std::uint16_t status, std::string_view error_word,
                              std::optional<std::uint64_t> retry_after_seconds);

// Reads a failed reply (its header and its body, up to kMaxReplyBody) and maps it.
platform::Task<PublicError> error_from_response(platform::net::Response response);

}  // namespace zovodevado::account
