#pragma once
// The three routes of a chat turn. Each streams the reply it is getting through
// flush_stream_text and answers the reply text (strip_template_markers of what arrived) or a
// PublicError; a stop is never an error: a stopped route answers the text it had (possibly empty).
//
//   stream_local_chat   the on-device runtime, holding the runtime slot's async lock throughout
//   stream_server_chat  an OpenAI-compatible model server, over a client made for this reply
//   stream_cloud_chat   the account's cloud models through the account service
//
// Threads: run inside the turn's task on the shared runtime; every network wait races the stop
// signal. Errors: the fixed PublicErrors listed beside each route in the .cpp.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/chat_context.h"
#include "app/chat_stream.h"
#include "app/chat_turn.h"
#include "core/base/result.h"
#include "core/chat/conversations.h"
#include "core/platform/runtime.h"
#include "core/platform/watch.h"

namespace zovodevado::app {

// What every route takes of the turn.
struct RouteInput {
  std::span<const chat::Message> history;
  std::string_view date_text;
  chat::ConversationCategory category = chat::ConversationCategory::Personal;
  std::optional<std::string_view> web_context;
  platform::WatchReceiver<bool> stop;
};

// "not_ready" when the slot is empty or its program has exited (the dead runtime is then taken
// out of the slot and stopped); "velka_attach" when the last message has a photo and the runtime
// cannot see; the media marker's and the completion's own failures.
platform::Task<Result<std::string>> stream_local_chat(AppState& state, const RouteInput& in,
                                                      StreamProgress& progress);

// "server_unreachable" (no response), "server_needs_key" (401, 403), "server_stopped" (another
// refusal, or a broken, oversized or erroneous stream that gave no text). A stream that breaks
// after some text answers that text. A reported completion-token count goes into the timing.
platform::Task<Result<std::string>> stream_server_chat(platform::Executor executor,
                                                       const ServerTarget& target,
                                                       const RouteInput& in,
                                                       StreamProgress& progress,
                                                       std::size_t body_limit);

// "consent_required" (withdraws the turn), "cloud_offline" (the access check found no service, or
// the request could not reach it), the request's other failures unchanged, cloud_error of a
// refusal, "cloud_stopped" (broken, late or erroneous stream; its text is discarded) and
// "cloud_empty".
platform::Task<Result<std::string>> stream_cloud_chat(const ChatContext& ctx, AppState& state,
                                                      const RouteInput& in, bool consent,
                                                      StreamProgress& progress,
                                                      const ChatTurnLimits& limits);

}  // namespace zovodevado::app
