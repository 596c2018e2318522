/*
 * Keeps the chat model status in step with where chat turns go, the on-device model or the
 * account's cloud models, and serves the four velka commands. Each command handler spawns
 * run_velka, which may change a setting, then calls apply_cloud_choice and answers with
 * velka_cloud_view. apply_cloud_choice reads the status with its version and asks cloud_choice for
 * a decision. cloud_choice combines the model gate, the cloudChat setting and check_cloud_access,
 * which goes through the cloud client's shared access cache. The status is then moved only by
 * compare-and-set against the version read first, so a change made meanwhile wins.
 */
#include "app/velka.h"

// GCC 12 reports the coroutine frames' own operator delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/chat_context.h"
#include "app/model_cmds.h"
#include "app/shell/dispatcher.h"
#include "app/state.h"
#include "core/chat/model_status.h"

namespace zovodevado::app {

namespace {

// With no gate hook installed, the on-device model counts as allowed.
bool local_allowed(const ChatContext& ctx, AppState& state) {
  return ctx.neighbours.local_model_allowed ? ctx.neighbours.local_model_allowed(state) : true;
}

struct CloudSettings {
  bool cloud_chat = false;
  bool consent = false;
};

// Both flags are copied under one lock, so they describe the same moment even when a command is
// changing the settings.
CloudSettings read_cloud_settings(AppState& state) {
  std::lock_guard lock(state.settings_lock);
  return {state.settings.cloud_chat, state.settings.cloud_consent};
}

// The account client's model-list request as an access answer.
platform::Task<chat::ModelListAnswer> list_models(account::AccountClient client) {
  auto listed = co_await client.get_data_list();
  if (listed) co_return chat::ModelListAnswer::Models;
  // Only the error code "signed_out" counts as signed out; any other failure of the list request
  // answers Failed.
  if (listed.error().code() == "signed_out") co_return chat::ModelListAnswer::SignedOut;
  co_return chat::ModelListAnswer::Failed;
}

// The lock is held across both the change and the save, so two concurrent changes cannot
// interleave between one's edit and its write.
template <class Change>
void change_setting(AppState& state, Change change) {
  std::lock_guard lock(state.settings_lock);
  change(state.settings);
  // A failed save is ignored: the value stays in memory until the next successful save.
  (void)base::save_settings(state.settings, state.data_dir / "app-settings.json");
}

}  // namespace

// Each lambda holds its own copy of the client, so the source does not point back into the state.
// With no account client, sign-in reads as absent and list_models is left empty.
chat::CloudAccessSource cloud_access_source(const ChatContext& ctx, AppState& state) {
  (void)ctx;
  if (!state.account_client) {
    return chat::CloudAccessSource{[] { return false; }, {}};
  }
  account::AccountClient client = *state.account_client;
  chat::CloudAccessSource source;
  // A sign-in exists only when loading succeeds and actually holds stored credentials.
  source.has_sign_in = [client] {
    auto stored = client.load_credentials();
    return stored && stored->has_value();
  };
  source.list_models = [client]() { return list_models(client); };
  return source;
}

platform::Task<chat::CloudAccess> check_cloud_access(const ChatContext& ctx, AppState& state,
                                                     bool force) {
  std::shared_ptr<chat::CloudAccessCache> cache =
      state.cloud_client ? state.cloud_client->access : nullptr;
  // With no cloud client or no cache, the answer is SignedOut without consulting any source.
  if (!cache) co_return chat::CloudAccess::SignedOut;
  // A source supplied by the context takes precedence over the account client.
  const chat::CloudAccessSource source =
      ctx.cloud_source ? ctx.cloud_source(state) : cloud_access_source(ctx, state);
  chat::CloudAccessOptions options{ctx.cloud_reuse, ctx.cloud_limit};
  const chat::CloudAccess access =
      co_await chat::check_cloud_access(*cache, source, ctx.clock_ref(), force, options);
  co_return access;
}

// Example: allowed=true and cloudChat=false give Local with no access check. allowed=false forces
// the cloud path whatever the setting says. A refresh forces a renewal, and the second, unforced
// check then reads the renewed answer from the cache.
platform::Task<CloudDecision> cloud_choice(const ChatContext& ctx, AppState& state, bool refresh) {
  const bool allowed = local_allowed(ctx, state);
  const bool cloud_chat = read_cloud_settings(state).cloud_chat;
  const bool wants_local = allowed && !cloud_chat;
  if (refresh && !wants_local) {
    // Only renews the cached answer; the decision below reads it back.
    (void)co_await check_cloud_access(ctx, state, true);
  }
  if (wants_local) co_return CloudDecision{chat::CloudChoice::Local, allowed};
  const chat::CloudAccess access = co_await check_cloud_access(ctx, state, false);
  co_return CloudDecision{chat::decide_cloud_choice(allowed, cloud_chat, access), allowed};
}

platform::Task<void> apply_cloud_choice(const ChatContext& ctx, bool refresh) {
  std::shared_ptr<AppState> state = ctx.state();
  if (!state) co_return;
  const chat::ModelStatusReading seen = state->chat_model_status.read();
  const chat::ModelState now = seen.status.state;
  // While a local start is under way, the status and runtime are left alone.
  if (now == chat::ModelState::Preparing || now == chat::ModelState::Starting) co_return;

  const CloudDecision decision = co_await cloud_choice(ctx, *state, refresh);
  switch (decision.choice) {
    case chat::CloudChoice::Local:
      // Local moves the status back to Idle only from the cloud-related states; a status already
      // on a local state is left as it is.
      if (now == chat::ModelState::Unavailable || now == chat::ModelState::Cloud ||
          now == chat::ModelState::CloudOffline) {
        // Only when nothing moved the status meanwhile; a newer status stands.
        if (set_model_status_if_unchanged(ctx, seen.version,
                                          chat::ChatModelStatus::of(chat::ModelState::Idle))) {
          co_await refresh_model_status(ctx);
        }
      }
      break;
    case chat::CloudChoice::Cloud: {
      if (now == chat::ModelState::Cloud) break;
      // The runtime is moved out under the write lock and stopped after the lock is released, so
      // the awaited stop does not hold the slot. The status becomes Cloud only after the stop
      // finishes.
      std::optional<LocalRuntime> running;
      {
        platform::AsyncRwLock::WriteGuard slot = co_await state->local_runtime_lock.write();
        running = std::exchange(state->local_runtime, std::nullopt);
      }
      if (running) co_await running->stop();
      (void)set_model_status_if_unchanged(ctx, seen.version,
                                          chat::ChatModelStatus::of(chat::ModelState::Cloud));
      break;
    }
    case chat::CloudChoice::Unavailable:
      if (now != chat::ModelState::Unavailable) {
        (void)set_model_status_if_unchanged(
            ctx, seen.version, chat::ChatModelStatus::of(chat::ModelState::Unavailable));
      }
      break;
    case chat::CloudChoice::Offline:
      if (now != chat::ModelState::CloudOffline) {
        (void)set_model_status_if_unchanged(
            ctx, seen.version, chat::ChatModelStatus::of(chat::ModelState::CloudOffline));
      }
      break;
  }
}

// Example: allowed=false yields cloud_chat=true and toggle_locked=true whatever the setting is;
// the toggle shows only when access is Available.
platform::Task<shell::VelkaCloudView> velka_cloud_view(const ChatContext& ctx, AppState& state) {
  const bool allowed = local_allowed(ctx, state);
  const CloudSettings settings = read_cloud_settings(state);
  const chat::CloudAccess access = co_await check_cloud_access(ctx, state, false);
  shell::VelkaCloudView view;
  view.local_allowed = allowed;
  view.toggle_visible = access == chat::CloudAccess::Available;
  view.cloud_chat = !allowed || settings.cloud_chat;
  view.toggle_locked = !allowed;
  view.consent = settings.consent;
  co_return view;
}

void velka_clear_cloud_settings(AppState& state) {
  // The cached access answer is dropped before the settings, so a later check has to ask the
  // source again.
  if (state.cloud_client && state.cloud_client->access) state.cloud_client->access->clear();
  change_setting(state, [](base::AppSettings& s) {
    s.cloud_chat = false;
    s.cloud_consent = false;
    s.remote_control.reset();
  });
}

namespace {

enum class VelkaCommand { Info, Refresh, SetCloud, Consent };

// Every command ends by replying with the current view, so Info simply reports it. Consent changes
// only the stored flag and does not re-apply the choice.
platform::Task<void> run_velka(std::shared_ptr<const ChatContext> ctx, VelkaCommand command,
                               bool flag, shell::Completion done) {
  std::shared_ptr<AppState> state = ctx->state();
  if (!state) {
    done.fail(shell::internal_error());
    co_return;
  }
  switch (command) {
    case VelkaCommand::Info:
      break;
    case VelkaCommand::Refresh:
      co_await apply_cloud_choice(*ctx, true);
      break;
    case VelkaCommand::SetCloud:
      change_setting(*state, [flag](base::AppSettings& s) { s.cloud_chat = flag; });
      co_await apply_cloud_choice(*ctx, false);
      break;
    case VelkaCommand::Consent:
      change_setting(*state, [flag](base::AppSettings& s) { s.cloud_consent = flag; });
      break;
  }
  const shell::VelkaCloudView view = co_await velka_cloud_view(*ctx, *state);
  done(shell::reply_record(view));
}

shell::AsyncHandler velka_handler(std::shared_ptr<const ChatContext> ctx, VelkaCommand command,
                                  bool takes_flag) {
  // The shared context is captured so it outlives the spawned task. The flag is read from argument
  // 0 only for the commands that take one.
  return [ctx, command, takes_flag](shell::Args&& a, shell::Completion done) {
    if (ctx->handle == nullptr) {
      done.fail(shell::internal_error());
      return;
    }
    const bool flag = takes_flag && a.flag(0);
    ctx->handle->runtime().spawn("velka", run_velka(ctx, command, flag, std::move(done)));
  };
}

}  // namespace

// The &= does not short-circuit, so every command is registered even after one fails, and the
// result is false if any registration failed.
bool register_velka_commands(shell::Dispatcher& d, std::shared_ptr<const ChatContext> ctx) {
  bool ok = true;
  ok &= d.on_async("velka_info", velka_handler(ctx, VelkaCommand::Info, false));
  ok &= d.on_async("velka_refresh", velka_handler(ctx, VelkaCommand::Refresh, false));
  ok &= d.on_async("velka_set_cloud", velka_handler(ctx, VelkaCommand::SetCloud, true));
  ok &= d.on_async("velka_consent", velka_handler(ctx, VelkaCommand::Consent, true));
  return ok;
}

}  // namespace zovodevado::app
