#pragma once
// Sending a chat message (chat_send) and stopping the running answer (chat_stop).
//
// chat_send checks, in this order: the sign-in, a text that is not blank once trimmed, at most 4
// library files. A picture request without files goes the picture route; every other message the
// chat route: the chosen model server, else the cloud choice, then the route's own checks
// (runtime ready, consent, no answer running). Only then are the library files taken and
// prepared and the conversation looked up. The user message is appended (a first message titles
// the conversation), "conversations.json" is saved, the answering task is started with a new
// stop channel and the command answers at once with the stored message and the reserved id of
// the answer.
//
// At most one answer runs at a time. The busy check and the installation of the new stop sender
// are one critical section, so of two overlapping sends exactly one passes; a send that fails
// after it reserved the slot frees it again. A failed save takes the appended message out again
// (and restores a title this send set) before its photos are deleted and its library files are
// put back, so nothing of a send that was refused stays behind.
//
// Threads: chat_send runs as a task on the shared runtime; chat_stop on the request thread. Locks
// are taken one at a time, never one inside another. Errors: PublicError records as listed in
// the .cpp next to each check.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/chat_context.h"
#include "app/shell/replies.h"
#include "core/base/error.h"
#include "core/chat/conversations.h"

namespace zovodevado::shell {
class Dispatcher;
}

namespace zovodevado::app {

struct ChatSendArgs {
  std::string conversation_id;
  std::string text;
  std::optional<std::string> lang;
  std::optional<std::vector<std::string>> attachments;
};

using ChatSendReply = shell::ChatSendReply<chat::Message>;

platform::Task<Result<ChatSendReply>> chat_send(const ChatContext& ctx, ChatSendArgs args);

// Asks the running answer to stop: sets its stop value to true when a sender is installed and its
// channel still has a receiver. Never fails.
void chat_stop(AppState& state);

// The language of a picture reply: Spanish when `lang` lowered (not trimmed) begins with "es".
base::UiLanguage picture_language(const std::optional<std::string>& lang);

bool register_chat_send_commands(shell::Dispatcher& dispatcher,
                                 std::shared_ptr<const ChatContext> ctx);

}  // namespace zovodevado::app
