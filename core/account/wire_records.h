#pragma once
// The replies the account service sends in JSON and the account client reads: the token reply,
// the error reply, the sign-in reply with its account and device parts, and the reply that
// starts a device-code sign-in.
//
// Reading is strict: one JSON object and nothing but white space after it; keys matched exactly;
// undeclared keys ignored; a declared key twice, a missing required key (the first missing one in
// declaration order is named), null in place of any field, or a value of the wrong type refuses
// the whole record, so no record is ever half-filled. Timestamps are RFC 3339 texts with an
// offset, held as the same instant in UTC. Pure functions; safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json/reader.h"
#include "core/platform/time.h"

namespace zovodevado::account {

// POST "/v1/auth/token" answered with success.
struct TokenBody {
  std::string refresh_token;
  std::string access_token;
  platform::UtcTime expires_at{};
};

// The body of a failed reply: only the machine-readable error word counts (empty when absent).
struct ErrorBody {
  std::string error;
};

struct IdEmail {
  std::string id;
  std::string email;
};

struct IdName {
  std::string id;
  std::string name;
};

// The reply that completes a sign-in (e-mail code or device code).
struct SignInBody {
  std::string refresh_token;
  std::string access_token;
  platform::UtcTime expires_at{};
  IdEmail account;
  IdName device;
};

// The reply that starts a device-code sign-in.
struct DeviceStart {
  std::string device_code;
  std::string user_code;
  std::uint64_t interval_seconds = 0;
};

json::Status read(json::Reader& r, TokenBody& v);
json::Status read(json::Reader& r, ErrorBody& v);
json::Status read(json::Reader& r, IdEmail& v);
json::Status read(json::Reader& r, IdName& v);
json::Status read(json::Reader& r, SignInBody& v);
json::Status read(json::Reader& r, DeviceStart& v);

// Whole reply bodies: the record, or the reader's error text.
json::Read<TokenBody> parse_token_body(std::string_view body);
json::Read<ErrorBody> parse_error_body(std::string_view body);
json::Read<SignInBody> parse_sign_in_body(std::string_view body);
json::Read<DeviceStart> parse_device_start(std::string_view body);

// One timestamp member: a JSON text holding an RFC 3339 date-time with an offset.
json::Status read_timestamp(json::Reader& r, platform::UtcTime& out);

// Refuses anything but an object before a record is read (the list form of records is not
// accepted from the account service or the secret store).
json::Status expect_object(json::Reader& r, std::string_view record_name);

}  // namespace zovodevado::account
