/*
 * Builds the fixed user-facing errors of the account client and turns a failed service reply into
 * one of them. error_from_response reduces the reply to three inputs: a 16-bit status, the parsed
 * retry-after seconds and the error word of the body. It then hands them to map_account_error,
 * whose checks run top to bottom, so an earlier match hides every later one.
 */
#include "core/account/account_errors.h"

#include <limits>
#include <string>

#include "core/account/wire_records.h"

namespace zovodevado::account {

PublicError config_invalid_error() {
  return PublicError("config", "The account service address is not valid.");
}
PublicError config_https_error() {
  return PublicError("config", "The account service must use HTTPS.");
}
PublicError client_build_error() {
  return PublicError("network", "Could not start the network client.");
}
PublicError network_error() {
  return PublicError("network",
                     "ZovodeVado could not reach the Tovira account service. Check your "
                     "connection and try again.");
}
PublicError protocol_error() {
  return PublicError("protocol", "The account service sent an unexpected reply.");
}
PublicError signed_out_error() {
  return PublicError("signed_out", "Sign in to continue.");
}
PublicError device_key_lost_error() {
  return PublicError("device_key_lost",
                     "This computer's secure key was lost. Sign out and sign in again to use "
                     "your other computers.");
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  // This first pass refuses any byte outside visible ASCII except tab, so "12 " with a trailing
  // space gives nothing. A tab passes here but is then refused by the digit loop.
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x21 || u > 0x7e)) return std::nullopt;
  }
  // Only one leading plus is stripped. "++5" keeps a plus and fails in the digit loop, and "+"
  // alone becomes empty and fails on the next line.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Overflow is checked before multiplying: n * 10 + d fits only when n is at most (max - d) /
    // 10. The digits of the 64-bit maximum itself pass, and any longer or larger value returns
    // nothing.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

PublicError map_account_error(std::uint16_t status, std::string_view word,
                              std::optional<std::uint64_t> retry_after_seconds) {
  // This word is checked before any status, so a 410 or 429 carrying "invalid_code" still reads as
  // a wrong code.
  if (word == "invalid_code") {
    return PublicError("invalid_code", "That code is not right. Check the email and try again.");
  }
  if (status == 410 || word == "expired") {
    return PublicError("expired", "That code has expired. Ask for a new one.");
  }
  if (status == 429 || word == "rate_limited") {
    std::uint64_t minutes = 15;
    if (retry_after_seconds) {
      // Seconds round up to whole minutes: 90 gives 1 + 1 = 2, 120 gives 2, 1 gives 1, and 0 gives
      // 0.
      minutes = *retry_after_seconds / 60 + (*retry_after_seconds % 60 != 0 ? 1 : 0);
    }
    return PublicError("rate_limited", "Too many attempts. Try again in about " +
                                           std::to_string(minutes) + " minutes.");
  }
  if (word == "invalid_email") return PublicError("invalid_email", "Enter a valid email address.");
  // Reached only after the earlier rows miss, so a 401 whose word is "invalid_email" maps to
  // invalid_email rather than to signed out.
  if (status == 401 || word == "unauthorized" || word == "invalid_grant") {
    return signed_out_error();
  }
  if (status >= 500) {
    return PublicError("service_unavailable",
                       "The Tovira account service is unavailable right now. Try again shortly.");
  }
  return PublicError("account_error", "Sign-in did not complete. Try again.");
}

platform::Task<PublicError> error_from_response(platform::net::Response response) {
  const int raw_status = response.status();
  // A status outside 0..65535 becomes 0, which matches no status row, so only the error word can
  // pick a specific error for it.
  const auto status =
      static_cast<std::uint16_t>(raw_status < 0 || raw_status > 0xffff ? 0 : raw_status);
  std::optional<std::uint64_t> seconds;
  if (const auto header = response.head().header("retry-after")) {
    seconds = parse_retry_after(*header);
  }
  std::string word;
  // A failed or oversized read, or a body that is not an error record, leaves the word empty, so
  // only the status decides.
  auto body = co_await response.read_all(kMaxReplyBody);
  if (body) {
    if (auto parsed = parse_error_body(*body)) word = std::move(parsed->error);
  }
  co_return map_account_error(status, word, seconds);
}

}  // namespace zovodevado::account
