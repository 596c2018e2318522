/*
 * Fetches the signed-in profile from "/v1/me" and turns the reply into an AccountInfo. fetch_me
 * takes a session snapshot, gets an access token for it, sends the authorised GET and compares the
 * snapshot again after each wait. A sign-out or another sign-in during the request therefore ends
 * in "signed_out" instead of a profile. account_info_from_profile takes account.email and
 * device.name from the parsed reply, each falling back to the stored sign-in.
 */
#include "core/account/profile.h"

#include <nlohmann/json.hpp>

#include "core/account/account_errors.h"
#include "core/base/json/reader.h"

namespace zovodevado::account {

namespace {

constexpr std::string_view kMePath = "/v1/me";

// The text at reply[outer][inner], when every step is an object and the end is a text.
std::optional<std::string> text_at(const nlohmann::json& reply, const char* outer,
                                   const char* inner) {
  // A reply that is not an object, such as an array or null, yields nothing, so the caller uses
  // the stored value.
  if (!reply.is_object()) return std::nullopt;
  const auto o = reply.find(outer);
  if (o == reply.end() || !o->is_object()) return std::nullopt;
  const auto i = o->find(inner);
  if (i == o->end() || !i->is_string()) return std::nullopt;
  return i->get<std::string>();
}

}  // namespace

void write(json::Writer& w, const AccountInfo& v) {
  w.begin_object().member("email", v.email).member("deviceName", v.device_name).end_object();
}

AccountInfo account_info_from_profile(const nlohmann::json& reply, const Credentials& stored) {
  AccountInfo info;
  // Example: for {"account":{"email":5}} the email is not a text and "device" is absent, so both
  // members come from the stored sign-in.
  info.email = text_at(reply, "account", "email").value_or(stored.email);
  info.device_name = text_at(reply, "device", "name").value_or(stored.device_name);
  return info;
}

platform::Task<Result<AccountInfo>> fetch_me(AccountClient client) {
  const SessionSnapshot snapshot = client.session_snapshot();
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::string> token = co_await client.access_token(snapshot);
    if (!token) co_return unexpected(std::move(token).error());
    platform::net::Request request = client.authorized_request("GET", kMePath, *token);
    auto sent = co_await client.http().send(std::move(request));
    // A failed send becomes network_error, handed to ensure_same_session together with the
    // snapshot taken at the start.
    if (!sent) co_return unexpected(client.ensure_same_session(snapshot, network_error()));
    if (client.session_snapshot() != snapshot) co_return unexpected(signed_out_error());
    const int status = sent->status();
    if (status == 401 && attempt == 0) {
      // The profile was refused: refresh even when another task already replaced the token,
      // so the second attempt runs with a token the service issued after this refusal.
      AccountClient::RefreshGuard guard = co_await client.lock_refresh();
      if (client.session_snapshot() != snapshot) co_return unexpected(signed_out_error());
      auto loaded = client.load_credentials();
      if (!loaded) co_return unexpected(std::move(loaded).error());
      // When nothing is stored any more, no refresh is made; the loop still retries, and the next
      // access_token call decides the outcome.
      if (*loaded) {
        Result<std::string> refreshed = co_await client.refresh_token(guard, std::move(**loaded));
        if (!refreshed) co_return unexpected(std::move(refreshed).error());
      }
      // Released before continue so that the second attempt does not run while this task still
      // holds the refresh lock.
      guard.unlock();
      continue;
    }
    if (status == 401) {
      AccountClient::RefreshGuard guard = co_await client.lock_refresh();
      // The sign-in is cleared only if it is still the one this fetch started with; a newer
      // session is left alone, yet "signed_out" is returned either way.
      if (client.session_snapshot() == snapshot) {
        Status cleared = client.clear_credentials();
        if (!cleared) co_return unexpected(std::move(cleared).error());
      }
      co_return unexpected(signed_out_error());
    }
    if (status < 200 || status > 299) {
      PublicError mapped = co_await error_from_response(std::move(*sent));
      co_return unexpected(client.ensure_same_session(snapshot, std::move(mapped)));
    }
    // The session check runs before the read result is looked at, so a changed session wins over a
    // failed or oversized read.
    auto body = co_await sent->read_all(kMaxReplyBody);
    if (client.session_snapshot() != snapshot) co_return unexpected(signed_out_error());
    if (!body) co_return unexpected(protocol_error());
    auto parsed = json::parse_value(*body);
    if (!parsed) co_return unexpected(protocol_error());
    // The sign-in is loaded again after the body arrived, so the fallbacks use the current record;
    // the snapshot is compared once more after this load.
    auto stored = client.load_credentials();
    if (!stored) co_return unexpected(std::move(stored).error());
    if (!*stored) co_return unexpected(signed_out_error());
    if (client.session_snapshot() != snapshot) co_return unexpected(signed_out_error());
    co_return account_info_from_profile(*parsed, **stored);
  }
  // Both attempts ended in 401 above; the loop never falls through.
  co_return unexpected(signed_out_error());
}

}  // namespace zovodevado::account
