/*
 * Converts stored sign-in credentials to and from compact JSON and keeps them in the secret store
 * under the client's service name. Saving raises the session generation when the account or device
 * changes, and clearing always raises it and also removes the device key while holding the key
 * file's lock. session_snapshot pairs the current generation with the identity of whatever
 * credentials load. Callers compare snapshots taken before and after an await to notice a sign-in
 * or sign-out.
 */
#include "core/account/credentials.h"

#include "core/account/account_client.h"
#include "core/account/account_errors.h"
#include "core/account/client_shared.h"
#include "core/account/device_key.h"
#include "core/account/wire_records.h"

namespace zovodevado::account {

json::Status read(json::Reader& r, Credentials& v) {
  static constexpr std::array<json::Field, 7> fields = {{{"refreshToken"},
                                                         {"accessToken"},
                                                         {"accessExpiresAt"},
                                                         {"accountId"},
                                                         {"email"},
                                                         {"deviceId"},
                                                         {"deviceName"}}};
  ZV_CHECK(expect_object(r, "Credentials"));
  // The switch indexes follow the order of the fields array: index 2 is accessExpiresAt and
  // anything past 5 is deviceName. Reordering one without the other reads members into the wrong
  // fields.
  return json::read_record(r, "Credentials", fields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.refresh_token);
      case 1:
        return json::read_into(r, v.access_token);
      case 2:
        // Read as a timestamp, matching the RFC 3339 text that write produces.
        return read_timestamp(r, v.access_expires_at);
      case 3:
        return json::read_into(r, v.account_id);
      case 4:
        return json::read_into(r, v.email);
      case 5:
        return json::read_into(r, v.device_id);
      default:
        return json::read_into(r, v.device_name);
    }
  });
}

void write(json::Writer& w, const Credentials& v) {
  w.begin_object()
      .member("refreshToken", v.refresh_token)
      .member("accessToken", v.access_token)
      .member("accessExpiresAt", platform::format_rfc3339_z(v.access_expires_at))
      .member("accountId", v.account_id)
      .member("email", v.email)
      .member("deviceId", v.device_id)
      .member("deviceName", v.device_name)
      .end_object();
}

std::string stored_form(const Credentials& c) {
  return json::to_compact(c);
}

json::Read<Credentials> parse_credentials(std::string_view text) {
  json::Reader r(text);
  Credentials c;
  ZV_CHECK(read(r, c));
  // The reader must also finish cleanly after the record, or the whole parse fails.
  ZV_CHECK(r.finish());
  return c;
}

// ---- the stored sign-in of one client ----------------------------------------------------------

namespace {
constexpr std::string_view kCredentialsKey = "credentials";
constexpr std::string_view kDeviceKeyKey = "device-key";
}  // namespace

Result<std::optional<Credentials>> AccountClient::load_credentials() const {
  // A store failure is passed up as an error, while a missing entry counts as signed out.
  ZV_TRY(std::optional<std::string> text, shared_->secrets->get(service_name_, kCredentialsKey));
  if (!text) return std::optional<Credentials>();
  // An unreadable text counts as signed out; it stays in place untouched.
  auto parsed = parse_credentials(*text);
  if (!parsed) return std::optional<Credentials>();
  return std::optional<Credentials>(std::move(*parsed));
}

Status AccountClient::save_credentials(const Credentials& credentials) const {
  const std::string text = stored_form(credentials);
  // A failed or empty load counts as a different identity. So the first save after a sign-in
  // raises the generation, while a token renewal for the same account and device does not.
  const auto old = load_credentials();
  const bool same = old && *old && (*old)->account_id == credentials.account_id &&
                    (*old)->device_id == credentials.device_id;
  if (!same) raise_session_generation();
  return shared_->secrets->set(service_name_, kCredentialsKey, text);
}

Status AccountClient::clear_credentials() const {
  // The generation rises before anything is removed, so earlier snapshots already differ even if a
  // removal fails.
  raise_session_generation();
  {
    DeviceKeyFileLock file_lock = lock_device_key_file(shared_->data_dir);
    (void)shared_->secrets->remove(service_name_, kDeviceKeyKey);
  }
  return shared_->secrets->remove(service_name_, kCredentialsKey);
}

SessionSnapshot AccountClient::session_snapshot() const {
  SessionSnapshot snapshot;
  snapshot.generation = session_generation();
  const auto loaded = load_credentials();
  // Credentials that fail to load or parse leave the identity empty, the same as signed out.
  if (loaded && *loaded) snapshot.identity = (*loaded)->identity();
  return snapshot;
}

PublicError AccountClient::ensure_same_session(const SessionSnapshot& before,
                                               PublicError error) const {
  // A changed session turns any error into signed_out, because the failure belonged to a sign-in
  // that no longer holds.
  if (session_snapshot() == before) return error;
  return signed_out_error();
}

}  // namespace zovodevado::account
