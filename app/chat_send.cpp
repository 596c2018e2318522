/*
 * Handles the chat_send and chat_stop commands: a send is checked, sent down the picture route or
 * the chat route, takes the single reply slot, appends and saves the user message, hands the
 * answer to a starter from ctx.neighbours, and replies at once. Control runs from the registered
 * handler through run_chat_send and chat_send into picture_route or chat_route. Once a route holds
 * a Reservation, every later failure calls finish_chat_reply with its owner before returning.
 * Shared state is AppState's chat_stop_lock (signal and owner counter), conversations_lock and
 * settings_lock, each held only inside one small helper.
 */
#include "app/chat_send.h"

// GCC 12 reports the coroutine frames' own operator delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <mutex>
#include <utility>
#include <variant>

#include "app/conv_cmds.h"
#include <spdlog/spdlog.h>

#include "app/logging.h"
#include "app/shell/dispatcher.h"
#include "app/velka.h"
#include "app/velka_attach.h"
#include "core/base/settings.h"
#include "core/chat/chat_text.h"
#include "core/chat/library.h"
#include "core/chat/model_status.h"

namespace zovodevado::app {

namespace fs = std::filesystem;

namespace {

// Checked in chat_send before any route or lock, so five ids are refused with nothing reserved;
// the text of too_many_files repeats this number and must change with it.
constexpr std::size_t MAX_MESSAGE_FILES = 4;

// Each builder returns a fresh PublicError, code first and then the text the page shows; the route
// picks one at the check that failed.
PublicError too_many_files() {
  return PublicError("velka_attach", "A message can carry up to 4 files. Remove some and send again.");
}
// The three busy errors share the code "busy" and differ only in the route that found the slot
// taken.
PublicError busy_local() {
  return PublicError("busy", "Tovira Lite is still answering. Stop it or wait for it to finish.");
}
PublicError busy_cloud() {
  return PublicError("busy", "Tovira cloud is still answering. Stop it or wait for it to finish.");
}
PublicError busy_server() {
  return PublicError("busy", "A reply is still being written. Stop it or wait for it to finish.");
}
PublicError server_unreachable() {
  return PublicError("server_unreachable",
                     "That computer did not answer. Check that it is on, or pick another model.");
}
PublicError server_gone() {
  return PublicError("server_gone",
                     "That model is no longer available, so the choice was cleared. Send again to "
                     "use the usual model.");
}
PublicError not_ready() {
  return PublicError("not_ready", "Tovira Lite is still getting ready on this computer.");
}
PublicError consent_required() {
  return PublicError("consent_required",
                     "Velka needs your OK before it sends anything to Tovira cloud.");
}
PublicError cloud_offline() {
  return PublicError("cloud_offline",
                     "Tovira cloud isn't reachable right now. Check your connection and try again.");
}
PublicError conversation_missing() {
  return PublicError("not_found", "That conversation no longer exists.");
}

// The running-answer slot, reserved by a send that passed its busy check.
struct Reservation {
  // The value of chat_stop_owner right after this reservation's increment; it is passed to
  // finish_chat_reply so the release names this send.
  std::uint64_t owner = 0;
  // The receiving end of a watch channel that starts at false; chat_stop sets the matching sender
  // to true.
  platform::WatchReceiver<bool> stop;
};

// The busy check and the reservation as one critical section: either a reply is running (busy)
// or this send installs its own stop sender right away.
std::optional<Reservation> reserve_reply_slot(AppState& state) {
  std::lock_guard lock(state.chat_stop_lock);
  // An installed sender means a reply is running; the counter is left untouched then.
  if (state.chat_stop_signal) return std::nullopt;
  auto [sender, receiver] = platform::make_watch<bool>(false);
  state.chat_stop_signal.emplace(std::move(sender));
  // One step per reservation, so starting from 0 the first send gets owner 1 and the next gets 2.
  state.chat_stop_owner += 1;
  return Reservation{state.chat_stop_owner, std::move(receiver)};
}

// What an append hands back to the reply, to the turn inputs and to withdraw_user_message.
struct AppendOutcome {
  std::string title;
  std::vector<chat::Message> history;
  chat::ConversationCategory category = chat::ConversationCategory::Personal;
  // The title before this send renamed the conversation, when it did.
  std::optional<std::string> old_title;
  // updatedAt before and after this send, so a withdrawn send can put the old one back.
  chat::Timestamp old_updated_at;
  chat::Timestamp new_updated_at;
};

// Appends the message to its conversation (titling a conversation without messages); none when
// the conversation is gone.
std::optional<AppendOutcome> append_user_message(AppState& state, const std::string& id,
                                                 const chat::Message& message, bool want_history) {
  std::lock_guard lock(state.conversations_lock);
  chat::Conversation* c = chat::find_conversation(state.conversations, id);
  if (c == nullptr) return std::nullopt;
  AppendOutcome out;
  // Only a conversation with no messages is titled, and only then is old_title set;
  // withdraw_user_message restores a title only when old_title is set.
  if (c->messages.empty()) {
    out.old_title = c->title;
    c->title = chat::conversation_title(message.content);
  }
  c->messages.push_back(message);
  // Read before the assignment below, so it holds the time from before this send.
  out.old_updated_at = c->updated_at;
  c->updated_at = platform::utc_now();
  out.new_updated_at = c->updated_at;
  out.title = c->title;
  out.category = c->category;
  // Copied under the lock and including the new message; picture_route passes false and leaves it
  // empty.
  if (want_history) out.history = c->messages;
  return out;
}

// Takes a message of a failed send out of its conversation again, with the title and the time
// it set (each only while nothing else changed it since).
void withdraw_user_message(AppState& state, const std::string& id, const std::string& message_id,
                           const AppendOutcome& appended) {
  std::lock_guard lock(state.conversations_lock);
  chat::Conversation* c = chat::find_conversation(state.conversations, id);
  if (c == nullptr) return;
  // Removes every message with this id, and nothing when none matches.
  std::erase_if(c->messages, [&](const chat::Message& m) { return m.id == message_id; });
  // The title goes back only when the conversation is empty again and still has the title this
  // send gave it, so a later rename is kept.
  if (appended.old_title && c->messages.empty() && c->title == appended.title) {
    c->title = *appended.old_title;
  }
  // Restored only while the time is still the one this send wrote; a later update keeps its own
  // time.
  if (c->updated_at == appended.new_updated_at) c->updated_at = appended.old_updated_at;
}

// Clears the stored choice only when it still names the same device and model, so a choice changed
// since is kept.
void clear_gone_server(AppState& state, const ServerGone& gone) {
  std::lock_guard lock(state.settings_lock);
  auto& chosen = state.settings.velka_server;
  if (!chosen || chosen->device != gone.device || chosen->model != gone.model) return;
  chosen.reset();
  // A failed save is ignored; the cleared choice stays in memory.
  (void)base::save_settings(state.settings, state.data_dir / "app-settings.json");
}

bool read_consent(AppState& state) {
  std::lock_guard lock(state.settings_lock);
  return state.settings.cloud_consent;
}

bool read_web_search(AppState& state) {
  std::lock_guard lock(state.settings_lock);
  return !state.settings.web_search_off;
}

// Reads the runtime under the shared read guard. With need_vision, a runtime without a projector
// counts as not running: runtime_running(false) is true while runtime_running(true) is false.
platform::Task<bool> runtime_running(AppState& state, bool need_vision) {
  platform::AsyncRwLock::ReadGuard slot = co_await state.local_runtime_lock.read();
  if (!state.local_runtime) co_return false;
  co_return need_vision ? state.local_runtime->has_projector() : true;
}

// None unless the status is Ready, even when a model is named.
std::optional<std::string> ready_model_name(AppState& state) {
  const chat::ChatModelStatus status = state.chat_model_status.get();
  if (status.state != chat::ModelState::Ready) return std::nullopt;
  return status.model;
}

// With no starter the reserved slot is freed here; the caller still replies to the page.
void start_turn(const ChatContext& ctx, AppState& state, ChatTurnInputs inputs) {
  if (ctx.neighbours.run_chat_turn) {
    ctx.neighbours.run_chat_turn(std::move(inputs));
    return;
  }
  logger("zovodevado::commands")->warn("no chat turn is built in; the answer ends at once");
  finish_chat_reply(state, inputs.owner);
}

void start_picture(const ChatContext& ctx, AppState& state, ChatImageInputs inputs) {
  if (ctx.neighbours.run_chat_image) {
    ctx.neighbours.run_chat_image(std::move(inputs));
    return;
  }
  logger("zovodevado::commands")->warn("no picture reply is built in; the answer ends at once");
  finish_chat_reply(state, inputs.owner);
}

// Reserves the slot before anything else and makes no runtime or consent check. On any later
// failure it withdraws what it appended, frees the slot and returns the error.
platform::Task<Result<ChatSendReply>> picture_route(const ChatContext& ctx, AppState& state,
                                                    ChatSendArgs& args, std::string text,
                                                    std::string description) {
  std::optional<Reservation> slot = reserve_reply_slot(state);
  if (!slot) co_return unexpected(busy_local());
  const base::UiLanguage language = picture_language(args.lang);
  chat::Message user = chat::Message::create(chat::MessageRole::User, std::move(text));
  std::optional<AppendOutcome> appended =
      append_user_message(state, args.conversation_id, user, false);
  if (!appended) {
    finish_chat_reply(state, slot->owner);
    co_return unexpected(conversation_missing());
  }
  // The message is withdrawn before the slot is freed, so a new send never sees it in its history.
  if (auto saved = persist_conversations(state); !saved) {
    withdraw_user_message(state, args.conversation_id, user.id, *appended);
    finish_chat_reply(state, slot->owner);
    co_return unexpected(saved.error());
  }
  // The answer id comes from a throwaway assistant message; only its id is kept.
  const std::string answer_id = chat::Message::create(chat::MessageRole::Assistant, {}).id;
  // The stop receiver and the owner move into the picture inputs, so the reservation's receiver is
  // empty afterwards.
  ChatImageInputs inputs{args.conversation_id, answer_id, language, std::move(description),
                         std::move(slot->stop), slot->owner};
  start_picture(ctx, state, std::move(inputs));
  ChatSendReply reply;
  reply.user_message = std::move(user);
  reply.assistant_message_id = answer_id;
  reply.title = std::move(appended->title);
  reply.source = shell::ReplySource::Local;
  co_return reply;
}

platform::Task<Result<ChatSendReply>> chat_route(const ChatContext& ctx, AppState& state,
                                                 ChatSendArgs& args, std::string text,
                                                 std::vector<std::string> ids) {
  // Without a chat_server_target neighbour the default NoServerChosen leaves the decision to the
  // cloud choice.
  ServerOutcome server = NoServerChosen{};
  if (ctx.neighbours.chat_server_target) server = co_await ctx.neighbours.chat_server_target(state);
  // Both server failures return before the slot is reserved, so there is nothing to undo.
  if (std::holds_alternative<ServerUnreachable>(server)) co_return unexpected(server_unreachable());
  if (const auto* gone = std::get_if<ServerGone>(&server)) {
    clear_gone_server(state, *gone);
    co_return unexpected(server_gone());
  }
  std::optional<ServerTarget> target;
  if (auto* t = std::get_if<ServerTarget>(&server)) target = std::move(*t);

  std::optional<chat::CloudChoice> choice;
  if (!target) {
    // Asked only when no server target was found; with a target, choice stays none.
    const CloudDecision decision = co_await cloud_choice(ctx, state, false);
    choice = decision.choice;
  }
  // Read once, both for the cloud check and for the turn inputs.
  const bool consent = read_consent(state);

  // Server stays only in the branch where a target exists; the other branches overwrite it or
  // return.
  ChatRoute route = ChatRoute::Server;
  std::optional<Reservation> slot;
  if (target) {
    slot = reserve_reply_slot(state);
    if (!slot) co_return unexpected(busy_server());
  } else if (choice == chat::CloudChoice::Local) {
    // The runtime is checked before reserving, so not_ready leaves the slot free.
    const bool running = co_await runtime_running(state, false);
    if (!running) co_return unexpected(not_ready());
    slot = reserve_reply_slot(state);
    if (!slot) co_return unexpected(busy_local());
    route = ChatRoute::Local;
  } else if (choice == chat::CloudChoice::Cloud) {
    if (!consent) co_return unexpected(consent_required());
    slot = reserve_reply_slot(state);
    if (!slot) co_return unexpected(busy_cloud());
    route = ChatRoute::Cloud;
  } else if (choice == chat::CloudChoice::Offline) {
    co_return unexpected(cloud_offline());
  } else {
    // Neither the on-device model nor the cloud can answer: the account no longer accepts the
    // sign-in, so the page is asked to sign in again.
    co_return unexpected(signed_out_error());
  }
  // From here each early return calls finish_chat_reply with this owner.
  const std::uint64_t owner = slot->owner;

  // With no attach provider a send with ids fails as FILES_GONE after the slot is freed.
  std::shared_ptr<VelkaAttach> library = ctx.attach ? ctx.attach() : nullptr;
  TakenFiles taken;
  if (!ids.empty()) {
    if (!library) {
      finish_chat_reply(state, owner);
      co_return unexpected(velka_attach_error(FILES_GONE));
    }
    auto took = take_library_files(*library, ids);
    if (!took) {
      finish_chat_reply(state, owner);
      co_return unexpected(took.error());
    }
    taken = std::move(*took);
  }
  // Captures taken by reference and returns files only when some were taken; it is not called once
  // taken has moved into the turn inputs.
  auto give_back = [&] {
    if (library && !taken.entries.empty()) put_back_library_files(*library, std::move(taken));
  };

  bool photos_visible = false;
  // Only the local route asks for a projector; cloud and server sends pass false.
  if (route == ChatRoute::Local) photos_visible = co_await runtime_running(state, true);
  const fs::path photos_dir = state.data_dir / "photos";
  auto prepared = prepare_library_attachments(taken.entries, photos_visible, photos_dir);
  if (!prepared) {
    give_back();
    finish_chat_reply(state, owner);
    co_return unexpected(prepared.error());
  }

  chat::Message user = chat::Message::create(chat::MessageRole::User, std::move(text));
  // A copy, because prepared is needed again to delete photos on failure and to fill the turn
  // inputs.
  user.attachments = *prepared;
  std::optional<AppendOutcome> appended =
      append_user_message(state, args.conversation_id, user, true);
  if (!appended) {
    // Nothing was appended, so only the photos, the files and the slot are undone.
    remove_attachment_photos(photos_dir, *prepared);
    give_back();
    finish_chat_reply(state, owner);
    co_return unexpected(conversation_missing());
  }
  if (auto saved = persist_conversations(state); !saved) {
    // The message leaves the conversation before its photos go, so no message in memory ever
    // names a deleted photo.
    withdraw_user_message(state, args.conversation_id, user.id, *appended);
    remove_attachment_photos(photos_dir, *prepared);
    give_back();
    finish_chat_reply(state, owner);
    co_return unexpected(saved.error());
  }

  const std::string answer_id = chat::Message::create(chat::MessageRole::Assistant, {}).id;
  ChatSendReply reply;
  // A copy: user.id is read again for the turn inputs.
  reply.user_message = user;
  reply.assistant_message_id = answer_id;
  reply.title = appended->title;
  switch (route) {
    case ChatRoute::Local:
      reply.source = shell::ReplySource::Local;
      reply.model = ready_model_name(state);
      break;
    case ChatRoute::Cloud:
      reply.source = shell::ReplySource::Cloud;
      break;
    case ChatRoute::Server:
      reply.source = shell::ReplySource::Server;
      // target is set here, because the route stays Server only when a target was found.
      reply.model = target->model;
      reply.served_by = target->display_name;
      break;
  }

  ChatTurnInputs inputs;
  inputs.conversation_id = args.conversation_id;
  inputs.assistant_message_id = answer_id;
  inputs.history = std::move(appended->history);
  inputs.user_message_id = user.id;
  inputs.taken = std::move(taken);
  inputs.attachments = std::move(*prepared);
  inputs.server = std::move(target);
  // Read at send time, so a later settings change does not affect this turn.
  inputs.web_search = read_web_search(state);
  inputs.cloud = route == ChatRoute::Cloud;
  inputs.cloud_consent = consent;
  inputs.category = appended->category;
  // The turn now owns the stop receiver and the owner; the reply below goes out whether or not a
  // starter exists.
  inputs.stop = std::move(slot->stop);
  inputs.owner = owner;
  start_turn(ctx, state, std::move(inputs));
  co_return reply;
}

}  // namespace

// Lowers without trimming: "ES-mx" becomes "es-mx" and picks Spanish, " es" picks English, and an
// absent lang picks English.
base::UiLanguage picture_language(const std::optional<std::string>& lang) {
  if (!lang) return base::UiLanguage::English;
  return chat::ascii_lower(*lang).starts_with("es") ? base::UiLanguage::Spanish
                                                     : base::UiLanguage::English;
}

// Checks run state, then sign-in, then trimmed text, then file count, all before a lock or a
// reservation is taken.
platform::Task<Result<ChatSendReply>> chat_send(const ChatContext& ctx, ChatSendArgs args) {
  std::shared_ptr<AppState> state = ctx.state();
  if (!state) co_return unexpected(shell::internal_error());
  if (auto signed_in = require_signed_in(*state); !signed_in) {
    co_return unexpected(signed_in.error());
  }
  std::string text(chat::trim_white(args.text));
  if (text.empty()) co_return unexpected(chat::empty_message_error());
  // An absent list is treated as no files.
  std::vector<std::string> ids = args.attachments.value_or(std::vector<std::string>{});
  if (ids.size() > MAX_MESSAGE_FILES) co_return unexpected(too_many_files());

  std::optional<std::string> description;
  // Pictures are detected only without files, so a message with files always takes the chat route.
  if (ids.empty() && ctx.neighbours.detect_image_request) {
    description = ctx.neighbours.detect_image_request(text);
  }
  if (description) {
    auto pictured = co_await picture_route(ctx, *state, args, std::move(text), std::move(*description));
    co_return pictured;
  }
  auto sent = co_await chat_route(ctx, *state, args, std::move(text), std::move(ids));
  co_return sent;
}

// Takes the same lock as reserve_reply_slot, so a stop cannot race the installation of a sender;
// with no sender, or a closed channel, it does nothing.
void chat_stop(AppState& state) {
  std::lock_guard lock(state.chat_stop_lock);
  if (state.chat_stop_signal && !state.chat_stop_signal->is_closed()) {
    state.chat_stop_signal->send(true);
  }
}

namespace {

// Holding ctx as a shared_ptr keeps the context alive for as long as the coroutine runs; the
// result goes to done either way.
platform::Task<void> run_chat_send(std::shared_ptr<const ChatContext> ctx, ChatSendArgs args,
                                   shell::Completion done) {
  auto sent = co_await chat_send(*ctx, std::move(args));
  if (!sent) {
    done.fail(sent.error());
    co_return;
  }
  done(shell::reply_record(*sent));
}

}  // namespace

bool register_chat_send_commands(shell::Dispatcher& d, std::shared_ptr<const ChatContext> ctx) {
  bool ok = true;
  // Argument positions: 0 conversation id, 1 text, 2 optional lang, 3 optional attachment list.
  // Without a handle nothing is spawned.
  ok &= d.on_async("chat_send", [ctx](shell::Args&& a, shell::Completion done) {
    if (ctx->handle == nullptr) {
      done.fail(shell::internal_error());
      return;
    }
    ChatSendArgs args{a.take_text(0), a.take_text(1), a.take_opt_text(2), a.take_opt_list(3)};
    ctx->handle->runtime().spawn("chat_send", run_chat_send(ctx, std::move(args), std::move(done)));
  });
  // Runs synchronously and answers null whether or not a reply was running.
  ok &= d.on_sync("chat_stop", [ctx](shell::Args&) -> Result<std::string> {
    auto state = ctx->state();
    if (!state) return unexpected(shell::internal_error());
    chat_stop(*state);
    return shell::reply_null();
  });
  // False when any of the registrations failed.
  return ok;
}

}  // namespace zovodevado::app
