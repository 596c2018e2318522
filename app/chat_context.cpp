/*
 * Fills ChatContext's fallbacks, registers the chat command groups on one shared context and frees
 * the stop slot when a reply ends.
 */
#include "app/chat_context.h"

#include <mutex>

#include "app/chat_send.h"
#include "app/conv_cmds.h"
#include "app/model_cmds.h"
#include "app/velka.h"
#include "app/velka_attach.h"

namespace zovodevado::app {

platform::Clock& ChatContext::clock_ref() const {
  return clock != nullptr ? *clock : platform::system_clock();
}

// Null when no handle is set.
std::shared_ptr<AppState> ChatContext::state() const {
  return handle != nullptr ? handle->state() : nullptr;
}

// ok &= keeps registering later groups after one fails.
bool register_chat_commands(shell::Dispatcher& d, std::shared_ptr<const ChatContext> ctx) {
  bool ok = register_conversation_commands(d, ctx);
  ok &= register_model_commands(d, ctx);
  ok &= register_velka_commands(d, ctx);
  ok &= register_library_commands(d, ctx);
  ok &= register_chat_send_commands(d, ctx);
  return ok;
}

void finish_chat_reply(AppState& state, std::uint64_t owner) {
  // One lock makes the owner check and the reset a single step.
  std::lock_guard lock(state.chat_stop_lock);
  // A newer send may already have installed its own sender; that one is not ours to drop.
  if (state.chat_stop_owner != owner) return;
  state.chat_stop_signal.reset();
}

}  // namespace zovodevado::app
