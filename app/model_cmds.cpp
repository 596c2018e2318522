/*
 * Keeps the chat model's status in the application state and sends every change to the page as a
 * ModelStatus event. refresh_model_status reads the status together with its version, awaits
 * cloud_choice, and writes the outcome only if the version is still the one it read, so a change
 * made during the await wins. Local preparation starts only after the status has been moved to
 * preparing. It then runs through neighbours.prepare_local_model, or turns into a failed status
 * when there is none. model_status reports the stored status; model_prepare runs a refresh on the
 * handle's runtime.
 */
#include "app/model_cmds.h"

// GCC 12 reports the coroutine frames' own operator delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <utility>

#include "app/chat_context.h"
#include <spdlog/spdlog.h>

#include "app/logging.h"
#include "app/shell/dispatcher.h"
#include "app/shell/events.h"
#include "app/shell/replies.h"
#include "app/velka.h"

namespace zovodevado::app {

namespace {

void send_status(const ChatContext& ctx, const chat::ChatModelStatus& status) {
  if (ctx.sink == nullptr) return;
  (void)shell::send_ui_event(*ctx.sink, shell::UiEvent::ModelStatus, status);
}

void start_preparation(const ChatContext& ctx) {
  // This only sends Preparing; callers must already have stored it through begin_preparing or
  // begin_preparing_if_unchanged.
  send_status(ctx, chat::ChatModelStatus::of(chat::ModelState::Preparing));
  if (ctx.neighbours.prepare_local_model) {
    ctx.neighbours.prepare_local_model();
    return;
  }
  // Without a preparation task the status would stay "preparing" for good and block every later
  // refresh; a failed status lets the page show why and try again.
  set_model_status(ctx, chat::ChatModelStatus::failed(LOCAL_MODEL_MISSING_MESSAGE));
}

}  // namespace

void set_model_status(const ChatContext& ctx, chat::ChatModelStatus status) {
  // Without a state the event is still sent.
  if (auto state = ctx.state()) state->chat_model_status.set(status);
  send_status(ctx, status);
}

bool set_model_status_if_unchanged(const ChatContext& ctx, std::uint64_t seen,
                                   chat::ChatModelStatus status) {
  auto state = ctx.state();
  // A stale version stores nothing and sends nothing.
  if (!state || !state->chat_model_status.set_if_unchanged(seen, status)) return false;
  send_status(ctx, status);
  return true;
}

void start_local_model(const ChatContext& ctx) {
  auto state = ctx.state();
  // When begin_preparing refuses, nothing is started or sent.
  if (!state || !state->chat_model_status.begin_preparing()) return;
  start_preparation(ctx);
}

platform::Task<void> refresh_model_status(const ChatContext& ctx) {
  auto state = ctx.state();
  if (!state) co_return;
  const chat::ModelStatusReading seen = state->chat_model_status.read();
  // A busy status, such as preparing, ends the refresh without asking cloud_choice.
  if (seen.status.is_busy()) co_return;
  const CloudDecision decision = co_await cloud_choice(ctx, *state, false);
  // Suppose the read version is 4 and another command sets the status during the await, making it
  // 5. set_if_unchanged(4, ...) then fails and the newer status stays.
  switch (decision.choice) {
    case chat::CloudChoice::Cloud:
      (void)set_model_status_if_unchanged(ctx, seen.version,
                                          chat::ChatModelStatus::of(chat::ModelState::Cloud));
      break;
    case chat::CloudChoice::Unavailable:
      logger("zovodevado::commands")
          ->info("local model not started: this computer is not a good fit");
      (void)set_model_status_if_unchanged(
          ctx, seen.version, chat::ChatModelStatus::of(chat::ModelState::Unavailable));
      break;
    case chat::CloudChoice::Offline:
      (void)set_model_status_if_unchanged(
          ctx, seen.version, chat::ChatModelStatus::of(chat::ModelState::CloudOffline));
      break;
    case chat::CloudChoice::Local:
      // The move to preparing uses the same version check, so a refresh that read an older status
      // does not start a preparation.
      if (state->chat_model_status.begin_preparing_if_unchanged(seen.version)) {
        start_preparation(ctx);
      }
      break;
  }
}

bool register_model_commands(shell::Dispatcher& d, std::shared_ptr<const ChatContext> ctx) {
  bool ok = true;
  ok &= d.on_sync("model_status", [ctx](shell::Args&) -> Result<std::string> {
    auto state = ctx->state();
    if (!state) return unexpected(shell::internal_error());
    return shell::reply_record(state->chat_model_status.get());
  });
  ok &= d.on_async("model_prepare", [ctx](shell::Args&&, shell::Completion done) {
    if (ctx->handle == nullptr) {
      done.fail(shell::internal_error());
      return;
    }
    // Parameters rather than captures: they are copied into the coroutine frame, while the
    // closure's captures are gone once this call returns.
    auto task = [](std::shared_ptr<const ChatContext> c,
                   shell::Completion finish) -> platform::Task<void> {
      co_await refresh_model_status(*c);
      // The reply is always null; the outcome reaches the page through the status event or
      // model_status.
      finish(shell::reply_null());
    };
    ctx->handle->runtime().spawn("model_prepare", task(ctx, std::move(done)));
  });
  return ok;
}

}  // namespace zovodevado::app
