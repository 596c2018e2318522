/*
 * Builds the library commands' public errors, saves the conversation store under its lock, and
 * turns an imported summary into a new work conversation of a request followed by a reply, which
 * is added to the store and then saved.
 */
#include "core/chat/library.h"

#include <utility>

#include "core/chat/chat_text.h"

namespace zovodevado::chat {

PublicError storage_error() {
  return PublicError("storage", "ZovodeVado could not save your conversations. Check free disk space.");
}

PublicError empty_message_error() { return PublicError("empty", "Write a message first."); }

Status persist_conversations(std::mutex& store_lock, ConversationStore& store) {
  std::lock_guard lock(store_lock);
  if (!save_conversations(store)) return unexpected(storage_error());
  return {};
}

Result<Conversation> import_summary(std::mutex& store_lock, ConversationStore& store,
                                    const std::function<Status()>& require_signed_in,
                                    std::string_view title, std::string_view request,
                                    std::string_view summary) {
  // A failed sign-in check returns its own error before any text is cleaned or stored.
  ZV_CHECK(require_signed_in());
  std::string clean_title(take_chars(trim_white(title), 80));
  std::string clean_request(take_chars(trim_white(request), 400));
  std::string clean_summary(take_chars(trim_white(summary), 12'000));
  // The check runs after trimming and cutting, so a summary of only white space answers "empty".
  // An empty title or request is still accepted.
  if (clean_summary.empty()) return unexpected(empty_message_error());

  Conversation conversation = Conversation::create();
  conversation.category = ConversationCategory::Work;
  if (!clean_title.empty()) conversation.title = std::move(clean_title);
  // The assistant message is made first, so its time is not later than the request's.
  Message reply = Message::create(MessageRole::Assistant, std::move(clean_summary));
  reply.imported = true;
  Message asked = Message::create(MessageRole::User, std::move(clean_request));
  conversation.messages.push_back(std::move(asked));
  conversation.messages.push_back(std::move(reply));
  {
    std::lock_guard lock(store_lock);
    upsert_conversation(store, conversation);
  }
  ZV_CHECK(persist_conversations(store_lock, store));
  return conversation;
}

}  // namespace zovodevado::chat
