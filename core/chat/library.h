#pragma once
// The chat space's library commands, as plain functions the command wrappers call after the "ui"
// guard: removing, asking about and clearing the pending library files, and turning an imported
// summary into a new conversation. Also persist_conversations, the one way a change of the
// conversation store reaches the file.
//
// Threads: each function takes the lock it names for the one operation it does and never holds
// two locks at once. Errors are PublicError records ready for the page.

#include <algorithm>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/chat/conversations.h"

namespace zovodevado::chat {

// {"storage", "ZovodeVado could not save your conversations. Check free disk space."}
PublicError storage_error();
// {"empty", "Write a message first."}
PublicError empty_message_error();

// Takes the store's lock, saves the whole store and releases the lock. The I/O error itself is
// dropped; the list in memory is not changed either way.
[[nodiscard]] Status persist_conversations(std::mutex& store_lock, ConversationStore& store);

// velka_import_summary after the guard. `require_signed_in` runs first (its failure is answered
// as it is); then the texts are cleaned (trimmed, cut to 80 / 400 / 12,000 characters), an empty
// summary fails with "empty", and a new work conversation holding the user's request and the
// imported summary is added to the store (under its lock) and saved. A failed save answers
// "storage" and leaves the conversation in memory. Answers the new conversation.
[[nodiscard]] Result<Conversation> import_summary(std::mutex& store_lock, ConversationStore& store,
                                                  const std::function<Status()>& require_signed_in,
                                                  std::string_view title, std::string_view request,
                                                  std::string_view summary);

// The pending-file commands over the list's entries (anything with an `id` text member), called
// with the pending list's lock held.
//
// velka_attach_remove: removes every entry with exactly this id, keeping the others' order.
template <class Entries>
void remove_pending(Entries& entries, std::string_view id) {
  std::erase_if(entries, [&](const auto& e) { return e.id == id; });
}
// velka_attach_has: the given ids that name a pending entry, in the given order (repeats kept).
template <class Entries>
std::vector<std::string> pending_ids_present(const Entries& entries,
                                             std::span<const std::string> ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    bool found = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
    if (found) out.push_back(id);
  }
  return out;
}
// velka_attach_clear is the list's own clear (empties it and advances its generation).

}  // namespace zovodevado::chat
