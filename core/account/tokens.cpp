#include "core/account/tokens.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/account/account_client.h"
#include "core/account/account_errors.h"
#include "core/account/client_shared.h"
#include "core/account/wire_records.h"
#include "core/base/json/writer.h"

namespace zovodevado::account {

bool token_outside_margin(platform::UtcTime expires_at, platform::UtcTime now) {
  return expires_at - now >
         std::chrono::duration_cast<std::chrono::nanoseconds>(kAccessTokenMargin);
}

namespace {

// What the refresh task hands back to its caller: the outcome and the refresh lock.
struct RefreshDone {
  Result<std::string> result;
  AccountClient::RefreshGuard guard;
};

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace

struct RefreshRunner {
  // Runs as a task of its own, so a caller that is cancelled after the request went out abandons
  // only its wait: the reply is still read and the rotated tokens saved (the service may already
  // have retired the old refresh token). The lock travels with the task and is released only
  // once the refresh has finished: handed back to the caller, or dropped here when nobody waits.
  static platform::Task<void> run(AccountClient self, Credentials loaded,
                                  AccountClient::RefreshGuard guard,
                                  platform::OneShotSender<RefreshDone> done) {
    Result<std::string> result = co_await self.exchange_refresh_token(std::move(loaded));
    done.send(RefreshDone{std::move(result), std::move(guard)});
  }
};

platform::Task<Result<std::string>> AccountClient::exchange_refresh_token(
    Credentials loaded) const {
  const SessionSnapshot before = session_snapshot();
  json::Writer body(json::Style::Compact);
  body.begin_object().member("refresh_token", loaded.refresh_token).end_object();
  auto sent = co_await send_json("/v1/auth/token", body.take());
  if (!sent) co_return unexpected(ensure_same_session(before, std::move(sent).error()));
  platform::net::Response response = std::move(*sent);
  const int status = response.status();

  if (status == 400 || status == 401) {
    // The service refused the refresh token: the local sign-in ends, unless it is no longer the
    // one this refresh was for.
    if (session_snapshot() != before) co_return unexpected(signed_out_error());
    auto cleared = clear_credentials();
    if (!cleared) co_return unexpected(std::move(cleared).error());
    co_return unexpected(signed_out_error());
  }

  if (status >= 200 && status <= 299) {
    auto text = co_await response.read_all(kMaxReplyBody);
    std::optional<TokenBody> reply;
    if (text) {
      if (auto parsed = parse_token_body(*text)) reply = std::move(*parsed);
    }
    if (session_snapshot() != before) co_return unexpected(signed_out_error());
    if (!reply) co_return unexpected(protocol_error());
    Credentials renewed = std::move(loaded);
    renewed.refresh_token = std::move(reply->refresh_token);
    renewed.access_token = std::move(reply->access_token);
    renewed.access_expires_at = reply->expires_at;
    auto saved = save_credentials(renewed);
    if (!saved) co_return unexpected(std::move(saved).error());
    co_return std::move(renewed.access_token);
  }

  PublicError mapped = co_await error_from_response(std::move(response));
  co_return unexpected(ensure_same_session(before, std::move(mapped)));
}

platform::Task<Result<std::string>> AccountClient::refresh_token(RefreshGuard& guard,
                                                                 Credentials loaded) const {
  auto channel = platform::make_oneshot<RefreshDone>();
  platform::Task<void> job =
      RefreshRunner::run(*this, std::move(loaded), std::move(guard), std::move(channel.first));
  shared_->runtime->spawn("account token refresh", std::move(job));
  auto done = co_await channel.second.receive();
  if (!done) {
    if (done.error() == platform::RecvError::Cancelled) throw_aborted();
    // The refresh task ended without answering (it failed; its end is logged).
    co_return unexpected(network_error());
  }
  guard = std::move(done->guard);
  co_return std::move(done->result);
}

platform::Task<Result<std::string>> AccountClient::access_token(SessionSnapshot snapshot) const {
  RefreshGuard guard = co_await lock_refresh();
  if (session_snapshot() != snapshot) co_return unexpected(signed_out_error());
  auto loaded = load_credentials();
  if (!loaded) co_return unexpected(std::move(loaded).error());
  if (!*loaded) co_return unexpected(signed_out_error());
  Credentials stored = std::move(**loaded);
  if (token_outside_margin(stored.access_expires_at, shared_->clock->utc_now())) {
    co_return std::move(stored.access_token);
  }
  Result<std::string> renewed = co_await refresh_token(guard, std::move(stored));
  co_return renewed;
}

platform::Task<Result<std::string>> AccountClient::access_token_after_rejection(
    SessionSnapshot snapshot, std::string rejected) const {
  RefreshGuard guard = co_await lock_refresh();
  if (session_snapshot() != snapshot) co_return unexpected(signed_out_error());
  auto loaded = load_credentials();
  if (!loaded) co_return unexpected(std::move(loaded).error());
  if (!*loaded) co_return unexpected(signed_out_error());
  Credentials stored = std::move(**loaded);
  // Another task refreshed meanwhile: its token is sent without a second refresh.
  if (stored.access_token != rejected &&
      token_outside_margin(stored.access_expires_at, shared_->clock->utc_now())) {
    co_return std::move(stored.access_token);
  }
  Result<std::string> renewed = co_await refresh_token(guard, std::move(stored));
  co_return renewed;
}

}  // namespace zovodevado::account
