#pragma once
// The stored sign-in and what is derived from it: the Credentials record kept in the secret store
// as one compact JSON text, the session snapshot every request compares before and after it
// waits, and the device identity (the sign-in with this computer's 32-byte device key).
//
// Stored form: {"refreshToken":..,"accessToken":..,"accessExpiresAt":..,"accountId":..,
// "email":..,"deviceId":..,"deviceName":..}, compact, in that order, every value a text; the
// expiry in UTC ending in "Z" with a fraction only when it is not zero. Reading requires all seven
// keys, ignores others and takes any RFC 3339 offset. Pure values; safe on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"
#include "core/platform/time.h"

namespace zovodevado::account {

struct Credentials {
  std::string refresh_token;
  std::string access_token;
  platform::UtcTime access_expires_at{};
  std::string account_id;
  std::string email;
  std::string device_id;
  std::string device_name;

  // accountId "|" deviceId: whose sign-in this is.
  std::string identity() const { return account_id + "|" + device_id; }
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

json::Status read(json::Reader& r, Credentials& v);
void write(json::Writer& w, const Credentials& v);

// The exact text kept under "credentials".
std::string stored_form(const Credentials& c);
// Reads a stored text; the reader's error when it is not a stored sign-in.
json::Read<Credentials> parse_credentials(std::string_view text);

// The session generation together with the identity of the stored sign-in (none when nothing
// readable is stored). Equal only when both parts are equal.
struct SessionSnapshot {
  std::uint64_t generation = 0;
  std::optional<std::string> identity;
  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

using DeviceKey = std::array<std::uint8_t, 32>;

struct DeviceIdentity {
  Credentials credentials;
  DeviceKey device_key{};
};

}  // namespace zovodevado::account
