#pragma once
// The dictation commands: dictation_available, dictation_start, dictation_cancel, dictation_done
// and dictation_finish, and the "dictation-state" events they and the watcher of a dictation
// send. The talking to the dicto helper and the watcher live in core/chat/win_speech.h; this
// file ties them to the application: the voice-typing record of the application state, the event
// sink of the window and the shared runtime.
//
// Page view of one dictation: idle -> dictation_start -> listening ({"listening":true}) -> one of
//   the watcher's end       {"listening":false,"reason":...}
//   dictation_cancel        "cancel" sent to the helper, {"listening":false}
//   dictation_done          nothing sent,                {"listening":false}
// A cancel or done while idle only advances the generation and sends no event.
//
// Threads: the synchronous commands run on the thread that delivers the page's requests and may
// hold it for the helper's send limit (0.75 s); the record's lock is never held while talking to
// the helper, reading the log or sending an event. The watcher runs on the shared runtime.
//
// Errors: only dictation_start fails past the guard, with "dictation_unavailable" or
// "dictation_busy"; nothing changes then. Failed event sends are dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/error.h"
#include "core/chat/win_speech.h"
#include "core/platform/clock.h"
#include "core/platform/runtime.h"

namespace zovodevado::shell {
class Dispatcher;
class EventSink;
}  // namespace zovodevado::shell

namespace zovodevado::app {

class AppHandle;
struct AppState;

// What the dictation commands need of the application. Until the application state is handed to
// the shell, `state` answers none and the commands leave the record alone.
struct MicContext {
  // The voice-typing record of the application state, looked up at each call.
  std::function<std::optional<chat::MicState>()> state;
  shell::EventSink* sink = nullptr;  // the window; events go to the web view "ui"
  // Starts the watcher of a dictation as a task. Without it no watcher runs and a dictation ends
  // only by the user.
  std::function<void(platform::Task<void>)> spawn;
  platform::Clock* clock = nullptr;  // the watcher's clock; the system clock when null
  // Where the helper's socket and log are; the process environment unless replaced.
  std::function<chat::DictoEnv()> env = chat::dicto_env_from_process;
  std::chrono::microseconds send_timeout = chat::DICTO_SEND_TIMEOUT;
};

// The context of the running application: the record is AppState's dictation slot (found through
// the handle at each call), watchers run on the handle's runtime, events go to `sink`.
MicContext mic_context(AppHandle& handle, shell::EventSink* sink);

// The record of an application state: a view of its dictation slot and lock that keeps the state
// alive.
chat::MicState mic_state_of(const std::shared_ptr<AppState>& state);

// True when the helper's socket path exists and is a socket itself. No connection, no cache.
bool dictation_available(const MicContext& ctx);

// Notes where the helper's log ends, asks the helper to "dictate"; on success marks the record
// listening with a new generation, sends {"listening":true} and starts the watcher.
[[nodiscard]] Status start_dictation(const MicContext& ctx);

// The user's end of a dictation: with `cancel`, first asks the helper to "cancel" (a failure is
// dropped); then advances the generation, stops listening and, when it was listening, sends
// {"listening":false}. Never fails.
void end_dictation(const MicContext& ctx, bool cancel);

// ---- The process-wide voice-typing record ----
//
// The page acknowledges the end of a dictation it numbered with dictation_finish; shutdown forgets
// whatever was active with stop_dictation. Neither talks to the helper nor touches MicState.

struct VoiceRecord {
  std::optional<std::uint64_t> active;    // the page's session number being dictated, if any
  std::optional<std::uint64_t> finished;  // the highest session number the page finished
  std::uint64_t epoch = 0;  // advanced by each stop: whatever began before it is stale
  std::uint64_t stops = 0;  // how many stops there were
  friend bool operator==(const VoiceRecord&, const VoiceRecord&) = default;
};

// Remembers `session` as finished unless it is the active one (keeping the highest such number).
void dictation_finish(std::optional<std::uint64_t> session);
// Marks no session active and advances both counters. Never fails; the first step of shutdown.
void stop_dictation();
VoiceRecord voice_record();

// Registers the five dictation commands with the dispatcher and installs stop_dictation as the
// voice-typing step of shutdown; false when a command did not register.
bool register_mic_commands(shell::Dispatcher& dispatcher, MicContext ctx);

}  // namespace zovodevado::app
