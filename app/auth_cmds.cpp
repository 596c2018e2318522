/*
 * Handles the four account commands. Registration binds each name to a lambda that spawns a
 * coroutine on the handle's runtime. Each coroutine first resolves the app state and its account
 * client, answering internal_error when either is missing, and answers its Completion once.
 * Neighbour slots run through run_step and run_plain, which skip empty slots and drop
 * std::exception, so only the account calls decide failure.
 */
#include "app/auth_cmds.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/shell/dispatcher.h"
#include "app/shell/replies.h"
#include "app/state.h"
#include "app/velka.h"
#include "core/account/sign_in.h"
#include "core/account/sign_out.h"
#include "core/attach/attachments.h"
#include "core/base/settings.h"

namespace zovodevado::app {

namespace {

using Neighbours = std::shared_ptr<const AuthNeighbours>;

// A sign-in change seen between a failed profile fetch and the offline answer makes auth_status
// start over; a few rounds are plenty, since each round needs another sign-in or sign-out.
constexpr int kStatusRounds = 3;

// A handle with no state gives internal_error rather than a null state.
Result<std::shared_ptr<AppState>> state_of(const AppHandle& handle) {
  std::shared_ptr<AppState> state = handle.state();
  if (!state) return unexpected(shell::internal_error());
  return state;
}

// Answers a copy of the account client, or internal_error when the state has none.
Result<account::AccountClient> client_of(const AppState& state) {
  if (!state.account_client) return unexpected(shell::internal_error());
  return *state.account_client;
}

// Only std::exception is dropped; an empty slot finishes without suspending.
platform::Task<void> run_step(const std::function<platform::Task<void>()>& step) {
  if (!step) co_return;
  try {
    co_await step();
  } catch (const std::exception&) {
    // A neighbour's failure is its own business; sign-out goes on.
  }
}

void run_plain(const std::function<void()>& step) {
  if (!step) return;
  try {
    step();
  } catch (const std::exception&) {
  }
}

// The settings file is rewritten only when the flag was set, and under settings_lock so concurrent
// writers do not interleave.
void clear_sign_in_notice(AppState& state) {
  std::lock_guard lock(state.settings_lock);
  if (!state.settings.earlier_sign_in_notice) return;
  state.settings.earlier_sign_in_notice = false;
  (void)base::save_settings(state.settings, state.data_dir / "app-settings.json");
}

platform::Task<void> auth_start(AppHandle& handle, std::string email, shell::Completion done) {
  auto state = state_of(handle);
  if (!state) {
    done.fail(state.error());
    co_return;
  }
  auto client = client_of(**state);
  if (!client) {
    done.fail(client.error());
    co_return;
  }
  Status started = co_await account::start_email_sign_in(*client, std::move(email));
  if (!started) {
    done.fail(started.error());
    co_return;
  }
  done(shell::reply_null());
}

platform::Task<void> auth_verify(AppHandle& handle, Neighbours n, std::string email,
                                 std::string code, shell::Completion done) {
  auto state = state_of(handle);
  if (!state) {
    done.fail(state.error());
    co_return;
  }
  auto client = client_of(**state);
  if (!client) {
    done.fail(client.error());
    co_return;
  }
  std::string device_name = account::device_display_name();
  Result<account::AccountInfo> info = co_await account::verify_email_code(
      *client, std::move(email), std::move(code), std::move(device_name));
  if (!info) {
    done.fail(info.error());
    co_return;
  }
  // Runs only after a successful verify, and before the reply, so hosting has been checked against
  // the new account by the time the page hears back.
  clear_sign_in_notice(**state);
  co_await run_step(n->ensure_host_account);
  done(shell::reply_record(*info));
}

AuthStatus online(account::AccountInfo info) {
  AuthStatus s;
  s.signed_in = true;
  s.account = std::move(info);
  return s;
}
AuthStatus offline(const account::Credentials& stored) {
  AuthStatus s;
  s.signed_in = true;
  s.account = account::AccountInfo{stored.email, stored.device_name};
  s.offline = true;
  return s;
}

// A missing credential or a signed_out refusal means signed out, and a fetched profile means
// online. Any other fetch failure means offline only when the session snapshot did not change
// during the fetch. Example: a network failure while a sign-in replaced the session makes the
// snapshots differ, so the round repeats; three such rounds fall through to signed out.
platform::Task<Result<AuthStatus>> status_of(account::AccountClient client, Neighbours n) {
  for (int round = 0; round < kStatusRounds; ++round) {
    auto loaded = client.load_credentials();
    if (!loaded) co_return unexpected(std::move(loaded).error());
    if (!*loaded) break;
    const account::SessionSnapshot snapshot = client.session_snapshot();
    Result<account::AccountInfo> me = co_await account::fetch_me(client);
    if (me) co_return online(std::move(*me));
    if (me.error().code() == "signed_out") break;
    if (client.session_snapshot() == snapshot) {
      co_return offline(**loaded);
    }
  }
  // Each signed-out answer first lets hosting check itself against the absent account.
  co_await run_step(n->ensure_host_account);
  co_return AuthStatus{};
}

platform::Task<void> auth_status(AppHandle& handle, Neighbours n, shell::Completion done) {
  auto state = state_of(handle);
  if (!state) {
    done.fail(state.error());
    co_return;
  }
  auto client = client_of(**state);
  if (!client) {
    done.fail(client.error());
    co_return;
  }
  Result<AuthStatus> status = co_await status_of(*client, n);
  if (!status) {
    done.fail(status.error());
    co_return;
  }
  done(shell::reply_record(*status));
}

platform::Task<void> auth_sign_out(AppHandle& handle, Neighbours n, shell::Completion done) {
  auto found = state_of(handle);
  if (!found) {
    done.fail(found.error());
    co_return;
  }
  std::shared_ptr<AppState> state = *found;
  auto client = client_of(*state);
  if (!client) {
    done.fail(client.error());
    co_return;
  }
  if (n->attach) {
    if (auto list = n->attach()) {
      std::lock_guard lock(list->lock);
      list->list.clear();
    }
  }
  run_plain(n->stop_dictation);

  // Held across every engine teardown step below and across the account sign-out.
  platform::AsyncMutex::Guard engine_guard = co_await state->engine_lock.lock();
  co_await run_step(n->turn_host_off);
  run_plain(n->close_remote_link);
  {
    // The identity comes from the stored credentials before account::sign_out below; with none
    // stored, or a load failure, no pins are removed.
    auto loaded = client->load_credentials();
    if (loaded && *loaded && n->remove_account_pins) {
      const std::string identity = (*loaded)->identity();
      try {
        co_await n->remove_account_pins(identity);
      } catch (const std::exception&) {
      }
    }
  }
  run_plain(n->clear_computers_cache);
  state->agent_state.clear_local_gateway();
  // engine_logout runs only while a process is present, so it comes before the process is taken
  // out of the state.
  if (state->engine_process) co_await run_step(n->engine_logout);
  co_await run_step(n->cancel_pending_chatgpt_login);
  // Moved out of the state before its processes are stopped; null entries are skipped.
  std::optional<EngineProcess> engine = std::exchange(state->engine_process, std::nullopt);
  if (engine) {
    for (auto& process : engine->processes) {
      if (process) co_await process->stop();
    }
  }
  run_plain(n->forget_engine_memory);
  co_await run_step(n->remote_control_sign_out);

  Status signed_out = co_await account::sign_out(*client);

  // Repeated after the awaits above, so dictation or a remote link started while sign-out was
  // suspended is ended too.
  run_plain(n->stop_dictation);
  run_plain(n->close_remote_link);
  engine_guard.unlock();
  velka_clear_cloud_settings(*state);
  // The cleanup above runs whatever the account sign-out answered; only that result decides the
  // reply.
  if (!signed_out) {
    done.fail(signed_out.error());
    co_return;
  }
  done(shell::reply_null());
}

}  // namespace

// The signed-out default writes signedIn false, account null, offline false.
void write(json::Writer& w, const AuthStatus& v) {
  w.begin_object().member("signedIn", v.signed_in).key("account");
  if (v.account) {
    write(w, *v.account);
  } else {
    w.null();
  }
  w.member("offline", v.offline).end_object();
}

// A null neighbours pointer becomes an empty set, so every slot is skipped; ok &= still tries each
// later name after one is refused.
bool register_auth_commands(shell::Dispatcher& d, AppHandle& handle, Neighbours neighbours) {
  if (!neighbours) neighbours = std::make_shared<const AuthNeighbours>();
  AppHandle* h = &handle;
  bool ok = d.on_async("auth_start", [h](shell::Args&& a, shell::Completion done) {
    h->runtime().spawn("auth_start", auth_start(*h, a.take_text(0), std::move(done)));
  });
  ok &= d.on_async("auth_verify", [h, neighbours](shell::Args&& a, shell::Completion done) {
    std::string email = a.take_text(0);
    std::string code = a.take_text(1);
    h->runtime().spawn("auth_verify", auth_verify(*h, neighbours, std::move(email), std::move(code),
                                                  std::move(done)));
  });
  ok &= d.on_async("auth_status", [h, neighbours](shell::Args&&, shell::Completion done) {
    h->runtime().spawn("auth_status", auth_status(*h, neighbours, std::move(done)));
  });
  ok &= d.on_async("auth_sign_out", [h, neighbours](shell::Args&&, shell::Completion done) {
    h->runtime().spawn("auth_sign_out", auth_sign_out(*h, neighbours, std::move(done)));
  });
  return ok;
}

}  // namespace zovodevado::app
