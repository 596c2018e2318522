/*
 * Handles the conversation commands and the pending-attachment commands, all bound to a shared
 * ChatContext. Each conversation handler gets AppState from the context, requires stored
 * credentials, changes AppState.conversations under conversations_lock, then saves the whole store
 * through persist_conversations after releasing that lock. conv_delete puts the conversation back
 * when the save fails and deletes its photos only after a successful save. The velka_attach
 * commands work on the context's attachment list under that list's own lock.
 * register_conversation_commands reports whether every registration was accepted.
 */
#include "app/conv_cmds.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "app/chat_context.h"
#include "app/shell/dispatcher.h"
#include "app/shell/replies.h"
#include "app/state.h"
#include "core/attach/photos.h"
#include "core/chat/chat_text.h"
#include "core/chat/library.h"

namespace zovodevado::app {

PublicError signed_out_error() {
  return PublicError("signed_out", "Sign in to continue.");
}

// Signed in means a client exists and load_credentials yields a value holding credentials; a
// failed load and an empty store both answer signed_out.
Status require_signed_in(const AppState& state) {
  if (!state.account_client) return unexpected(signed_out_error());
  auto stored = state.account_client->load_credentials();
  if (!stored || !stored->has_value()) return unexpected(signed_out_error());
  return {};
}

Status persist_conversations(AppState& state) {
  // The lock is passed in so the chat layer takes it itself; every caller here has released it
  // first.
  return chat::persist_conversations(state.conversations_lock, state.conversations);
}

void sort_for_display(std::vector<chat::Conversation>& conversations) {
  // Pinned first, then newest update first; stable, so ties keep store order. Example: unpinned at
  // 5, pinned at 1, unpinned at 9 sorts as pinned 1, then 9, then 5.
  std::stable_sort(conversations.begin(), conversations.end(),
                   [](const chat::Conversation& a, const chat::Conversation& b) {
                     if (a.is_pinned != b.is_pinned) return a.is_pinned;
                     return a.updated_at > b.updated_at;
                   });
}

std::string clean_conversation_title(std::string_view title) {
  // Trimmed first, then cut to 80 by take_chars; blank input gives an empty title.
  return std::string(chat::take_chars(chat::trim_white(title), 80));
}

namespace {

Result<std::shared_ptr<AppState>> state_of(const ChatContext& ctx) {
  std::shared_ptr<AppState> state = ctx.state();
  if (!state) return unexpected(shell::internal_error());
  return state;
}

Result<std::string> conv_list(const ChatContext& ctx) {
  ZV_TRY(auto state, state_of(ctx));
  ZV_CHECK(require_signed_in(*state));
  std::vector<chat::Conversation> copy;
  {
    std::lock_guard lock(state->conversations_lock);
    // A copy is sorted and serialised outside the lock; the stored order is never changed.
    copy = state->conversations.conversations;
  }
  sort_for_display(copy);
  return shell::reply_list(copy);
}

Result<std::string> conv_get(const ChatContext& ctx, const std::string& id) {
  ZV_TRY(auto state, state_of(ctx));
  ZV_CHECK(require_signed_in(*state));
  std::optional<chat::Conversation> found;
  {
    std::lock_guard lock(state->conversations_lock);
    if (const chat::Conversation* c = chat::find_conversation(state->conversations, id)) found = *c;
  }
  // An unknown id gives an empty optional rather than an error.
  return shell::reply_optional(found);
}

Result<std::string> conv_create(const ChatContext& ctx, std::optional<std::string> category) {
  ZV_TRY(auto state, state_of(ctx));
  ZV_CHECK(require_signed_in(*state));
  chat::Conversation made = chat::Conversation::create();
  // No category means Personal; a given one goes through parse_category.
  made.category = category ? chat::parse_category(*category) : chat::ConversationCategory::Personal;
  {
    std::lock_guard lock(state->conversations_lock);
    // Added in memory before the save; if the save fails it stays there, unlike a deletion.
    state->conversations.conversations.push_back(made);
  }
  ZV_CHECK(persist_conversations(*state));
  return shell::reply_record(made);
}

Result<std::string> conv_delete(const ChatContext& ctx, const std::string& id) {
  ZV_TRY(auto state, state_of(ctx));
  ZV_CHECK(require_signed_in(*state));
  std::optional<chat::Conversation> removed;
  {
    std::lock_guard lock(state->conversations_lock);
    auto& list = state->conversations.conversations;
    // Copied for the restore and the photo removal; erase_if then drops every entry with that id,
    // and an unknown id still leads to a save.
    if (const chat::Conversation* c = chat::find_conversation(state->conversations, id)) removed = *c;
    std::erase_if(list, [&](const chat::Conversation& c) { return c.id == id; });
  }
  if (auto saved = persist_conversations(*state); !saved) {
    // The conversation comes back (at the end, since nothing with its id is left) and keeps its
    // photos, so a failed save loses nothing.
    if (removed) {
      std::lock_guard lock(state->conversations_lock);
      chat::upsert_conversation(state->conversations, std::move(*removed));
    }
    return unexpected(saved.error());
  }
  // Photos go only after the save succeeded, so a failed save never leaves a conversation without
  // its photos.
  if (removed) attach::remove_conversation_photos(state->data_dir / "photos", *removed);
  return shell::reply_null();
}

// The shared shape of rename, set category and pin: change the first match, save either way.
template <class Change>
Result<std::string> conv_change(const ChatContext& ctx, const std::string& id, Change change) {
  ZV_TRY(auto state, state_of(ctx));
  ZV_CHECK(require_signed_in(*state));
  {
    std::lock_guard lock(state->conversations_lock);
    // Only the first match changes; an unknown id changes nothing, yet the store is still saved.
    if (chat::Conversation* c = chat::find_conversation(state->conversations, id)) change(*c);
  }
  ZV_CHECK(persist_conversations(*state));
  return shell::reply_null();
}

Result<std::string> import_summary(const ChatContext& ctx, const std::string& title,
                                   const std::string& request, const std::string& summary) {
  ZV_TRY(auto state, state_of(ctx));
  AppState* s = state.get();
  // The signed-in check is passed as a callback for the chat layer to run; s stays valid because
  // state is held for the whole call.
  ZV_TRY(auto made, chat::import_summary(state->conversations_lock, state->conversations,
                                         [s] { return require_signed_in(*s); }, title, request,
                                         summary));
  return shell::reply_record(made);
}

Result<std::shared_ptr<VelkaAttach>> attach_of(const ChatContext& ctx) {
  // A missing accessor or an empty result both give the internal error.
  std::shared_ptr<VelkaAttach> attach = ctx.attach ? ctx.attach() : nullptr;
  if (!attach) return unexpected(shell::internal_error());
  return attach;
}

}  // namespace

bool register_conversation_commands(shell::Dispatcher& d, std::shared_ptr<const ChatContext> ctx) {
  bool ok = true;
  // Each registration's result is folded in, and later commands are still registered after one is
  // refused.
  ok &= d.on_sync("conv_list", [ctx](shell::Args&) { return conv_list(*ctx); });
  ok &= d.on_sync("conv_get", [ctx](shell::Args& a) { return conv_get(*ctx, a.text(0)); });
  ok &= d.on_sync("conv_create",
                  [ctx](shell::Args& a) { return conv_create(*ctx, a.take_opt_text(0)); });
  ok &= d.on_sync("conv_delete", [ctx](shell::Args& a) { return conv_delete(*ctx, a.text(0)); });
  ok &= d.on_sync("conv_rename", [ctx](shell::Args& a) {
    // The title is cleaned before the lock is taken; the change lambda captures it by reference
    // and runs within this call.
    std::string title = clean_conversation_title(a.text(1));
    return conv_change(*ctx, a.text(0), [&](chat::Conversation& c) { c.title = title; });
  });
  ok &= d.on_sync("conv_set_category", [ctx](shell::Args& a) {
    const chat::ConversationCategory category = chat::parse_category(a.text(1));
    return conv_change(*ctx, a.text(0), [&](chat::Conversation& c) { c.category = category; });
  });
  ok &= d.on_sync("conv_pin", [ctx](shell::Args& a) {
    const bool pinned = a.flag(1);
    return conv_change(*ctx, a.text(0), [&](chat::Conversation& c) { c.is_pinned = pinned; });
  });
  ok &= d.on_sync("velka_import_summary", [ctx](shell::Args& a) {
    return import_summary(*ctx, a.text(0), a.text(1), a.text(2));
  });
  ok &= d.on_sync("velka_attach_remove", [ctx](shell::Args& a) -> Result<std::string> {
    ZV_TRY(auto attach, attach_of(*ctx));
    std::lock_guard lock(attach->lock);
    // The list keeps its entries private: every entry with the id is taken and dropped (one per
    // pass, so at most as many passes as entries).
    const std::vector<std::string> id{a.text(0)};
    for (std::size_t n = attach->list.items().size(); n > 0; --n) {
      if (attach->list.take_attachments_by_id(id).empty()) break;
    }
    return shell::reply_null();
  });
  ok &= d.on_sync("velka_attach_has", [ctx](shell::Args& a) -> Result<std::string> {
    ZV_TRY(auto attach, attach_of(*ctx));
    std::vector<std::string> ids = a.take_list(0);
    std::vector<std::string> present;
    {
      std::lock_guard lock(attach->lock);
      // Only the asked-for ids found in the pending list come back.
      present = chat::pending_ids_present(attach->list.items(), ids);
    }
    return shell::reply_list(present);
  });
  ok &= d.on_sync("velka_attach_clear", [ctx](shell::Args&) -> Result<std::string> {
    ZV_TRY(auto attach, attach_of(*ctx));
    std::lock_guard lock(attach->lock);
    // Drops every pending entry at once, under the same lock as the other attachment commands.
    attach->list.clear();
    return shell::reply_null();
  });
  return ok;
}

}  // namespace zovodevado::app
