/*
 * Turns JSON reply bodies from the account service into the records declared beside it. Each
 * record reader first refuses a non-object through expect_object, then passes json::read_record a
 * field table and a callback. The callback gets the table index of the matched key and reads that
 * one member, with timestamps going through read_timestamp and platform::parse_rfc3339. The
 * parse_* entry points run parse_whole, which reads one record over the whole body and then
 * requires the reader to finish before returning it.
 */
#include "core/account/wire_records.h"

#include <array>
#include <string>

namespace zovodevado::account {

namespace {

// Shared by the wrong-type error and the unparsable-text error, so both name the same expected
// form.
constexpr std::string_view kTimestampExpected = "an RFC 3339 formatted date and time string";

template <class T>
json::Read<T> parse_whole(std::string_view body) {
  json::Reader r(body);
  // Value-initialised, so a field marked json::Default that is absent keeps this starting value,
  // such as an empty error word or interval_seconds 0.
  T v{};
  ZV_CHECK(read(r, v));
  // The record is returned only after finish succeeds; a valid record followed by more text yields
  // the reader's error and no record.
  ZV_CHECK(r.finish());
  return v;
}

}  // namespace

json::Status expect_object(json::Reader& r, std::string_view record_name) {
  ZV_TRY(json::Kind kind, r.peek());
  if (kind != json::Kind::Object) {
    // The type error names the record as "struct <name>", for example "struct TokenBody".
    return unexpected(r.invalid_type(std::string("struct ") + std::string(record_name)));
  }
  return {};
}

json::Status read_timestamp(json::Reader& r, platform::UtcTime& out) {
  ZV_TRY(json::Kind kind, r.peek());
  // The kind is checked before read_string, so a number or an object gets the timestamp-specific
  // type error instead of whatever read_string would report.
  if (kind != json::Kind::String) return unexpected(r.invalid_type(kTimestampExpected));
  std::string text;
  ZV_CHECK(r.read_string(text));
  const auto t = platform::parse_rfc3339(text);
  if (!t) {
    return unexpected(r.error(std::string("invalid value: a text that is not a date and time, "
                                          "expected ") +
                              std::string(kTimestampExpected)));
  }
  // The target is written only after a successful parse, so a refused timestamp leaves it
  // unchanged.
  out = *t;
  return {};
}

json::Status read(json::Reader& r, TokenBody& v) {
  static constexpr std::array<json::Field, 3> fields = {
      {{"refresh_token"}, {"access_token"}, {"expires_at"}}};
  ZV_CHECK(expect_object(r, "TokenBody"));
  // Callback indices follow the table order: 0 refresh_token, 1 access_token, and the default
  // branch is index 2, expires_at; reordering the table means reordering these cases.
  return json::read_record(r, "TokenBody", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.refresh_token);
      case 1:
        return json::read_into(r, v.access_token);
      default:
        return read_timestamp(r, v.expires_at);
    }
  });
}

json::Status read(json::Reader& r, ErrorBody& v) {
  static constexpr std::array<json::Field, 1> fields = {{{"error", json::Default}}};
  ZV_CHECK(expect_object(r, "ErrorBody"));
  // With a single declared field the index can only be 0, so it is ignored.
  return json::read_record(r, "ErrorBody", fields, [&](std::size_t) -> json::Status {
    return json::read_into(r, v.error);
  });
}

json::Status read(json::Reader& r, IdEmail& v) {
  static constexpr std::array<json::Field, 2> fields = {{{"id"}, {"email"}}};
  ZV_CHECK(expect_object(r, "IdEmail"));
  return json::read_record(r, "IdEmail", fields, [&](std::size_t i) -> json::Status {
    // Two fields, so any index other than 0 is "email".
    return i == 0 ? json::read_into(r, v.id) : json::read_into(r, v.email);
  });
}

json::Status read(json::Reader& r, IdName& v) {
  static constexpr std::array<json::Field, 2> fields = {{{"id"}, {"name"}}};
  ZV_CHECK(expect_object(r, "IdName"));
  return json::read_record(r, "IdName", fields, [&](std::size_t i) -> json::Status {
    return i == 0 ? json::read_into(r, v.id) : json::read_into(r, v.name);
  });
}

json::Status read(json::Reader& r, SignInBody& v) {
  static constexpr std::array<json::Field, 5> fields = {
      {{"refresh_token"}, {"access_token"}, {"expires_at"}, {"account"}, {"device"}}};
  ZV_CHECK(expect_object(r, "SignInBody"));
  return json::read_record(r, "SignInBody", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.refresh_token);
      case 1:
        return json::read_into(r, v.access_token);
      case 2:
        return read_timestamp(r, v.expires_at);
      case 3:
        // Nested parts go through the same overloads, so account and device get the same object
        // check and their own record names in errors.
        return read(r, v.account);
      default:
        return read(r, v.device);
    }
  });
}

json::Status read(json::Reader& r, DeviceStart& v) {
  static constexpr std::array<json::Field, 3> fields = {
      {{"device_code"}, {"user_code"}, {"interval_seconds", json::Default}}};
  ZV_CHECK(expect_object(r, "DeviceStart"));
  return json::read_record(r, "DeviceStart", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.device_code);
      case 1:
        return json::read_into(r, v.user_code);
      default: {
        // The count is taken as read_u64 returns it; no bounds are applied here, so 0 passes.
        ZV_TRY(std::uint64_t n, r.read_u64());
        v.interval_seconds = n;
        return {};
      }
    }
  });
}

json::Read<TokenBody> parse_token_body(std::string_view body) {
  return parse_whole<TokenBody>(body);
}
json::Read<ErrorBody> parse_error_body(std::string_view body) {
  return parse_whole<ErrorBody>(body);
}
json::Read<SignInBody> parse_sign_in_body(std::string_view body) {
  return parse_whole<SignInBody>(body);
}
json::Read<DeviceStart> parse_device_start(std::string_view body) {
  return parse_whole<DeviceStart>(body);
}

}  // namespace zovodevado::account
