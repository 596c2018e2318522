/*
 * Sends the streamed chat POST through a caller-supplied HTTP client and races it against a stop
 * signal. chat_request builds a new request for each attempt, and send_chat runs the
 * authorised-send steps with it. post_event_stream wraps all of send_chat in until_stopped and
 * turns its endings into a CloudChatOutcome.
 */
#include "core/account/cloud_chat_request.h"

#include "core/account/account_errors.h"
#include "core/platform/race.h"

namespace zovodevado::account {

namespace {

constexpr std::string_view kChatPath = "/v1/agents/chat";

platform::net::Request chat_request(const AccountClient& account, std::string_view token,
                                    const std::string& body) {
  platform::net::Request request;
  request.method = "POST";
  request.url = account.base_url() + std::string(kChatPath);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "text/event-stream");
  // "identity" asks the server for an uncompressed body.
  request.headers.emplace_back("Accept-Encoding", "identity");
  request.headers.emplace_back("X-Tovira-Client", std::string(kClientIdentification));
  request.body = body;  // a fresh copy for each send
  return request;
}

// The authorised send on the cloud-chat client: the same steps as the account client's own.
platform::Task<Result<platform::net::Response>> send_chat(AccountClient account,
                                                          platform::net::HttpClient http,
                                                          std::string body) {
  const SessionSnapshot snapshot = account.session_snapshot();
  Result<std::string> first = co_await account.access_token(snapshot);
  if (!first) co_return unexpected(std::move(first).error());
  if (account.session_snapshot() != snapshot) co_return unexpected(signed_out_error());
  std::string token = std::move(*first);
  for (int round = 0; round < 2; ++round) {
    auto sent = co_await http.send(chat_request(account, token, body));
    if (!sent) co_return unexpected(account.ensure_same_session(snapshot, network_error()));
    if (account.session_snapshot() != snapshot) co_return unexpected(signed_out_error());
    if (sent->status() != 401) co_return std::move(*sent);
    // Unlike send_authorized, the round number itself marks the second 401 and leads to the
    // sign-out below.
    if (round == 1) break;
    { platform::net::Response rejected = std::move(*sent); }
    Result<std::string> again = co_await account.access_token_after_rejection(snapshot, token);
    if (!again) co_return unexpected(std::move(again).error());
    token = std::move(*again);
    if (account.session_snapshot() != snapshot) co_return unexpected(signed_out_error());
  }
  AccountClient::RefreshGuard guard = co_await account.lock_refresh();
  // The snapshot is compared under the refresh lock, so credentials written by a newer sign-in
  // stay in place.
  if (account.session_snapshot() == snapshot) (void)account.clear_credentials();
  guard.unlock();
  co_return unexpected(signed_out_error());
}

}  // namespace

platform::net::ClientOptions cloud_chat_client_options() {
  platform::net::ClientOptions options;
  options.user_agent = std::string(kClientIdentification);
  options.connect_timeout = kCloudChatConnectTimeout;
  options.idle_read_timeout = kCloudChatIdleTimeout;
  // The total timeout is set to zero here; only the connect and idle limits are set to non-zero
  // values.
  options.total_timeout = std::chrono::milliseconds{0};
  return options;
}

platform::Task<CloudChatOutcome> post_event_stream(AccountClient account,
                                                   platform::net::HttpClient http, std::string body,
                                                   platform::WatchReceiver<bool> stop) {
  platform::Task<Result<platform::net::Response>> work =
      send_chat(std::move(account), std::move(http), std::move(body));
  std::optional<Result<platform::net::Response>> done =
      co_await platform::until_stopped(std::move(stop), std::move(work));
  // An empty result means the stop won the race.
  if (!done) co_return CloudChatStopped{};
  // A failed send becomes the PublicError alternative.
  if (!*done) co_return std::move(*done).error();
  co_return std::move(**done);
}

}  // namespace zovodevado::account
