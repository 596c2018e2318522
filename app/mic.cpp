/*
 * Ties the dictation commands to the dicto helper, the application state and the page. mic_context
 * makes a MicContext that looks the state up through the AppHandle on each call. start_dictation
 * opens the log tail, sends the dictate word, then begins a generation in MicState, sends the
 * listening event and spawns a session whose end callback sends the reason. end_dictation may
 * first send cancel, then ends by the user. Apart from MicState, a process-wide VoiceRecord under
 * its own mutex follows the page's session numbers, updated by dictation_finish and by
 * stop_dictation at shutdown.
 */
#include "app/mic.h"

#include <mutex>
#include <string>
#include <utility>

#include "app/shell/dispatcher.h"
#include "app/shell/events.h"
#include "app/shell/replies.h"
#include "app/state.h"
#include "core/platform/clock.h"
#include "core/platform/runtime.h"

namespace zovodevado::app {

namespace {

// Maps the ends one to one; the trailing return serves only values outside the enum.
shell::DictationReason reason_of(chat::DictationEnd end) {
  switch (end) {
    case chat::DictationEnd::Typed:
      return shell::DictationReason::Typed;
    case chat::DictationEnd::Refused:
      return shell::DictationReason::Refused;
    case chat::DictationEnd::Cancelled:
      return shell::DictationReason::Cancelled;
    case chat::DictationEnd::NoText:
      return shell::DictationReason::NoText;
    case chat::DictationEnd::Timeout:
      return shell::DictationReason::Timeout;
  }
  return shell::DictationReason::Timeout;
}

void send_state(shell::EventSink* sink, shell::DictationStateEvent event) {
  if (sink == nullptr) return;
  // A failed delivery is dropped: the page asks again when it next shows the microphone.
  (void)shell::send_ui_event(*sink, shell::UiEvent::DictationState, event);
}

// Without a state function the commands leave the record alone, as they do before the state is
// handed over.
std::optional<chat::MicState> state_of(const MicContext& ctx) {
  return ctx.state ? ctx.state() : std::nullopt;
}

chat::DictoEnv env_of(const MicContext& ctx) {
  return ctx.env ? ctx.env() : chat::dicto_env_from_process();
}

// The process-wide record and its lock.
std::mutex& record_mutex() {
  static std::mutex mu;
  return mu;
}
VoiceRecord& record() {
  static VoiceRecord r;
  return r;
}

}  // namespace

chat::MicState mic_state_of(const std::shared_ptr<AppState>& state) {
  return chat::MicState(state, state->dictation_lock, state->dictation_slot.number,
                        state->dictation_slot.listening);
}

MicContext mic_context(AppHandle& handle, shell::EventSink* sink) {
  MicContext ctx;
  // The lambdas capture a plain pointer, so the handle must outlive every copy of this context and
  // the commands registered with it.
  AppHandle* h = &handle;
  ctx.state = [h]() -> std::optional<chat::MicState> {
    std::shared_ptr<AppState> state = h->state();
    if (!state) return std::nullopt;
    return mic_state_of(state);
  };
  ctx.sink = sink;
  ctx.spawn = [h](platform::Task<void> task) {
    // Nobody keeps the handle: the watcher stops itself once its dictation is not current.
    (void)h->runtime().spawn("dictation", std::move(task));
  };
  ctx.clock = &platform::system_clock();
  return ctx;
}

bool dictation_available(const MicContext& ctx) {
  // With no socket path, dictation is unavailable.
  const auto socket = chat::dicto_socket_path(env_of(ctx));
  return socket && chat::is_dicto_socket(*socket);
}

Status start_dictation(const MicContext& ctx) {
  const chat::DictoEnv env = env_of(ctx);
  // The tail is opened before the helper is asked, so only lines written from now on count.
  std::optional<chat::LogTail> tail;
  // Without a log path no tail is opened, and the session is started with none.
  if (auto log = chat::dicto_log_path(env)) tail = chat::open_log_tail(*log);

  // When the send fails, the command fails here, before the record changes or the page hears
  // anything.
  ZV_CHECK(
      chat::send_dicto_command(chat::dicto_socket_path(env), chat::DICTATE_WORD, ctx.send_timeout));

  std::optional<chat::MicState> state = state_of(ctx);
  // With no state, the helper was asked but nothing is recorded, no event is sent and the command
  // still succeeds.
  if (!state) return {};
  const std::uint64_t g = state->begin();
  send_state(ctx.sink, shell::DictationStateEvent{true, std::nullopt});

  // The listening event has already gone out, so without spawn the dictation ends only through
  // cancel or done.
  if (!ctx.spawn) return {};
  // The callback copies the sink pointer rather than holding ctx, so it does not depend on the
  // context's lifetime.
  shell::EventSink* sink = ctx.sink;
  chat::DictationSession session{
      *state,
      ctx.clock != nullptr ? ctx.clock : &platform::system_clock(),
      std::move(tail),
      g,
      [sink](chat::DictationEnd end) {
        send_state(sink, shell::DictationStateEvent{false, reason_of(end)});
      },
  };
  ctx.spawn(chat::run_dictation_session(std::move(session)));
  return {};
}

void end_dictation(const MicContext& ctx, bool cancel) {
  if (cancel) {
    // The end on this side does not depend on the helper hearing it.
    (void)chat::send_dicto_command(chat::dicto_socket_path(env_of(ctx)), chat::CANCEL_WORD,
                                   ctx.send_timeout);
  }
  std::optional<chat::MicState> state = state_of(ctx);
  if (!state) return;
  // end_by_user is true only when the record was listening; a cancel while idle therefore sends no
  // event.
  if (state->end_by_user()) send_state(ctx.sink, shell::DictationStateEvent{false, std::nullopt});
}

void dictation_finish(std::optional<std::uint64_t> session) {
  std::lock_guard lock(record_mutex());
  VoiceRecord& r = record();
  // If active is 5, session 5 is ignored. With finished at 3, session 7 raises it to 7, and a
  // later 2 keeps 7. A missing number records nothing.
  if (!session || session == r.active) return;
  if (!r.finished || *session > *r.finished) r.finished = *session;
}

void stop_dictation() {
  std::lock_guard lock(record_mutex());
  VoiceRecord& r = record();
  r.active.reset();
  r.epoch += 1;
  r.stops += 1;
}

VoiceRecord voice_record() {
  std::lock_guard lock(record_mutex());
  return record();
}

bool register_mic_commands(shell::Dispatcher& dispatcher, MicContext ctx) {
  // Each registration overwrites the hook, so the last one registered is what shutdown calls.
  shutdown_hooks().stop_dictation = stop_dictation;
  auto shared = std::make_shared<const MicContext>(std::move(ctx));
  bool ok = true;
  // The &= chain still tries every command after one fails, and reports false if any failed.
  ok &= dispatcher.on_async("dictation_available", [shared](shell::Args&&, shell::Completion done) {
    done(shell::reply_flag(dictation_available(*shared)));
  });
  ok &= dispatcher.on_sync("dictation_start", [shared](shell::Args&) -> Result<std::string> {
    // The page's locale and session number play no part: the helper takes neither.
    ZV_CHECK(start_dictation(*shared));
    return shell::reply_null();
  });
  ok &= dispatcher.on_sync("dictation_cancel", [shared](shell::Args&) -> Result<std::string> {
    end_dictation(*shared, true);
    return shell::reply_null();
  });
  ok &= dispatcher.on_sync("dictation_done", [shared](shell::Args&) -> Result<std::string> {
    end_dictation(*shared, false);
    return shell::reply_null();
  });
  ok &= dispatcher.on_sync("dictation_finish", [](shell::Args& args) -> Result<std::string> {
    // A missing first argument gives no number, and nothing is recorded.
    dictation_finish(args.opt_u64(0));
    return shell::reply_null();
  });
  return ok;
}

}  // namespace zovodevado::app
