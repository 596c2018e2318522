#include "app/chat_turn.h"

// GCC 12 reports the coroutine frames' own operator delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include <array>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "app/chat_routes.h"
#include "app/chat_stream.h"
#include "app/conv_cmds.h"
#include "app/logging.h"
#include "app/model_cmds.h"
#include "app/shell/events.h"
#include "app/velka_attach.h"
#include "core/chat/chat_text.h"
#include "core/chat/model_status.h"
#include "core/chat/stream.h"
#include "core/platform/time.h"

namespace zovodevado::app {

namespace {

constexpr std::string_view CLOUD_MODEL_NAME = "Tovira cloud";
constexpr std::string_view LOCAL_MODEL_NAME = "Tovira Lite";

PublicError empty_reply() {
  return PublicError("empty_reply", "Tovira Lite did not produce a reply. Try again.");
}
PublicError cloud_empty() {
  return PublicError("cloud_empty", "Tovira cloud did not produce a reply. Try again.");
}

// What a route that ended in an exception answers: its own "stopped before finishing" failure.
PublicError route_broke(const ChatTurnInputs& input) {
  if (input.server) {
    return PublicError("server_stopped", "The reply stopped before it finished. Try again.");
  }
  if (input.cloud) {
    return PublicError("cloud_stopped", "Tovira cloud stopped before finishing. Try again.");
  }
  return PublicError("generation_failed", "Tovira Lite stopped before finishing. Try again.");
}

// What the web step gives the prompt and the reply.
struct WebStep {
  std::optional<std::string> context;
  std::optional<std::string> sources;
};

// Web search is not part of this build, so no turn plans a search: the web step gives nothing
// and only sends the closing "chat-searching" event that every turn sends.
WebStep prepare_web_context(const ChatStreamContext& stream) {
  if (stream.sink != nullptr) {
    shell::ChatSearchingEvent done{stream.conversation_id, true, stream.message_id};
    (void)shell::send_ui_event(*stream.sink, shell::UiEvent::ChatSearching, done);
  }
  return {};
}

std::string display_name(AppState& state, const ChatTurnInputs& input) {
  if (input.server) return input.server->model;
  if (input.cloud) return std::string(CLOUD_MODEL_NAME);
  const chat::ChatModelStatus status = state.chat_model_status.get();
  if (status.state == chat::ModelState::Ready && status.model) return *status.model;
  return std::string(LOCAL_MODEL_NAME);
}

// Runs the turn's route; an exception from it ends the reply as that route's failure instead of
// leaving the turn (and its slot) hanging.
platform::Task<Result<std::string>> run_route(const ChatContext& ctx, AppState& state,
                                              const ChatTurnInputs& input, const RouteInput& in,
                                              StreamProgress& progress,
                                              const ChatTurnLimits& limits) {
  try {
    if (input.server) {
      Result<std::string> r = co_await stream_server_chat(
          ctx.handle->runtime().executor(), *input.server, in, progress, limits.server_body_limit);
      co_return r;
    }
    if (input.cloud) {
      Result<std::string> r =
          co_await stream_cloud_chat(ctx, state, in, input.cloud_consent, progress, limits);
      co_return r;
    }
    Result<std::string> r = co_await stream_local_chat(state, in, progress);
    co_return r;
  } catch (const std::exception& e) {
    logger("zovodevado::commands")->warn("chat reply failed: {}", redact_text(e.what()));
  }
  co_return unexpected(route_broke(input));
}

}  // namespace

std::string chat_date_text(std::chrono::system_clock::time_point now) {
  static constexpr std::array<std::string_view, 12> MONTHS = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return {};
  const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  return std::string(MONTHS[static_cast<std::size_t>(month)]) + " " +
         std::to_string(local.tm_mday) + ", " + std::to_string(local.tm_year + 1900);
}

platform::Task<void> run_chat_turn(std::shared_ptr<const ChatContext> ctx, ChatTurnInputs input,
                                   ChatTurnLimits limits) {
  const std::shared_ptr<AppState> state = ctx->state();
  if (!state) co_return;
  const std::string date_text = chat_date_text(std::chrono::system_clock::now());
  const ChatStreamContext stream{ctx->sink, input.conversation_id, input.assistant_message_id};

  const WebStep web = prepare_web_context(stream);

  // The time to the first piece includes whatever the route does before it (waiting for the
  // runtime, connecting).
  LockedReplyTiming timing;
  timing.timing.started = chat::ReplyTiming::Clock::now();
  timing.timing.local_route = !input.server && !input.cloud;
  StreamProgress progress(stream, timing);

  RouteInput in;
  in.history = input.history;
  in.date_text = date_text;
  in.category = input.category;
  if (web.context) in.web_context = *web.context;
  in.stop = input.stop;
  Result<std::string> outcome = co_await run_route(*ctx, *state, input, in, progress, limits);

  std::optional<chat::GenStats> stats;
  if (outcome) {
    std::lock_guard lock(timing.lock);
    stats = chat::compute_gen_stats(timing.timing);
  }
  const std::string model_name = display_name(*state, input);

  // Settle: a blank reply fails, also a stopped one.
  std::optional<PublicError> failure;
  std::string reply;
  if (!outcome) {
    failure = outcome.error();
  } else if (chat::trim_white(*outcome).empty()) {
    failure = input.cloud ? cloud_empty() : empty_reply();
  } else {
    reply = std::move(*outcome);
  }
  if (failure) stats.reset();
  const bool withdrawn = failure && failure->code() == "consent_required";

  {
    std::lock_guard lock(state->conversations_lock);
    if (chat::Conversation* c =
            chat::find_conversation(state->conversations, input.conversation_id)) {
      if (withdrawn) {
        std::erase_if(c->messages,
                      [&](const chat::Message& m) { return m.id == input.user_message_id; });
      } else {
        chat::Message answer = chat::Message::create(chat::MessageRole::Assistant,
                                                     failure ? failure->message() : reply);
        answer.id = input.assistant_message_id;
        answer.failed = failure.has_value();
        answer.model_display_name = model_name;
        answer.stats = stats;
        if (input.server) answer.served_by = input.server->display_name;
        c->messages.push_back(std::move(answer));
      }
      c->updated_at = platform::utc_now();
    }
  }
  // The reply is in memory: from here a new send is accepted and sees it in its history.
  finish_chat_reply(*state, input.owner);
  const bool saved = persist_conversations(*state).has_value();

  if (withdrawn) {
    std::shared_ptr<VelkaAttach> library = ctx->attach ? ctx->attach() : nullptr;
    if (library && !input.taken.entries.empty()) {
      put_back_library_files(*library, std::move(input.taken));
    }
    // The photos go only once no saved message names them any more.
    if (saved) {
      remove_attachment_photos(state->data_dir / "photos", input.attachments);
    }
  }

  if (stats && ctx->sink != nullptr) {
    shell::ChatStatsEvent<chat::GenStats> event{input.conversation_id, input.assistant_message_id,
                                                *stats};
    (void)shell::send_ui_event(*ctx->sink, shell::UiEvent::ChatStats, event);
  }
  emit_chat_stream(stream, reply, true, failure ? &*failure : nullptr, false);

  if (withdrawn) co_await refresh_model_status(*ctx);
}

std::function<void(ChatTurnInputs)> chat_turn_starter(std::weak_ptr<const ChatContext> ctx,
                                                      ChatTurnLimits limits) {
  return [ctx = std::move(ctx), limits](ChatTurnInputs input) {
    std::shared_ptr<const ChatContext> context = ctx.lock();
    std::shared_ptr<AppState> state = context ? context->state() : nullptr;
    if (!context || context->handle == nullptr || !state) {
      if (state) finish_chat_reply(*state, input.owner);
      return;
    }
    context->handle->runtime().spawn("chat_turn", run_chat_turn(context, std::move(input), limits));
  };
}

}  // namespace zovodevado::app
