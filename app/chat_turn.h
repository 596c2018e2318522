#pragma once
// The chat turn: the background task that turns one stored user message into a streamed, saved
// assistant reply. chat_send checks the request, stores the user message, reserves the running
// turn's slot with a fresh stop channel and hands everything to the task started here.
//
// The task runs these steps once, in order:
//   web step        no search is planned; the closing "chat-searching" {done: true} goes out
//   route           a chosen model server, else the cloud, else the on-device runtime; each route
//                   streams through flush_stream_text and answers a text or a PublicError; a stop
//                   is never an error (the text so far is the answer)
//   statistics      from the reply's timing, only for a reply text
//   settle          a blank reply fails ("empty_reply", or "cloud_empty" on the cloud route)
//   store           the assistant message (failed, model display name, statistics, server name),
//                   or, for a turn refused for missing cloud consent, the user's message removed;
//                   updatedAt set; then the slot is emptied, then the store is saved
//   withdrawal      library files back to the pending list, the message's photos deleted once
//                   the save succeeded
//   events          "chat-stats" when there are statistics, then the final chunk
//   refresh         the model status, only for a withdrawn turn
// The slot is emptied only after the assistant message is in memory, so a send that arrives at
// any moment either is refused as busy or sees the reply in its history.
//
// Threads: one task on the shared runtime; chat_stop and the page's other commands run meanwhile.
// Locks are taken one at a time and never across a wait, except the runtime slot's async lock,
// which the on-device route holds for the whole reply. Errors: none leave the task; every failure
// is stored as a failed message and shown in the final chunk.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/chat_context.h"
#include "core/platform/runtime.h"

namespace zovodevado::app {

// The limits of the two remote routes (tests shorten them).
struct ChatTurnLimits {
  // A model server's reply body is read up to this many bytes; one more ends it as broken.
  std::size_t server_body_limit = 33'554'432;
  // From the cloud's response head to the end of its reply.
  std::chrono::milliseconds cloud_reply_deadline = std::chrono::seconds(600);
  // How long the body of a refused cloud request is read.
  std::chrono::milliseconds cloud_error_body = std::chrono::seconds(10);
};

// Today's date as the prompts name it: "%B %-d, %Y" in local time with English month names,
// whatever the locale ("March 5, 2026").
std::string chat_date_text(std::chrono::system_clock::time_point now);

// The whole turn; ends when the final chunk is sent (and, for a withdrawn turn, the model status
// refreshed).
platform::Task<void> run_chat_turn(std::shared_ptr<const ChatContext> ctx, ChatTurnInputs input,
                                   ChatTurnLimits limits = {});

// The form the context's run_chat_turn slot takes: spawns run_chat_turn on the shared runtime.
// The context is held weakly; once it is gone, a turn only frees its slot.
std::function<void(ChatTurnInputs)> chat_turn_starter(std::weak_ptr<const ChatContext> ctx,
                                                      ChatTurnLimits limits = {});

}  // namespace zovodevado::app
