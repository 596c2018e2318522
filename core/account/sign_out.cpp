#include "core/account/sign_out.h"

namespace zovodevado::account {

platform::Task<Status> sign_out(AccountClient client) {
  AccountClient::RefreshGuard guard = co_await client.lock_refresh();
  client.raise_session_generation();
  auto loaded = client.load_credentials();
  if (!loaded) co_return unexpected(std::move(loaded).error());
  if (*loaded) {
    // Best effort: the local sign-out below happens whatever the service answers.
    auto sent = co_await client.send_json("/v1/auth/logout", "{}", (*loaded)->access_token);
    (void)sent;
  }
  Status cleared = client.clear_credentials();
  guard.unlock();
  co_return cleared;
}

}  // namespace zovodevado::account
