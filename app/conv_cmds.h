#pragma once
// The conversation commands of the chat space (conv_list, conv_get, conv_create, conv_delete,
// conv_rename, conv_set_category, conv_pin), the sign-in requirement every chat command shares,
// and the library list commands that need no sign-in (velka_attach_remove, velka_attach_has,
// velka_attach_clear) with velka_import_summary.
//
// Every command runs synchronously on the thread that delivers the page's requests, after the
// dispatcher's "ui" guard. The store's lock is held for each lookup or change and released before
// the save, which takes it again for the whole file write.
//
// Errors: {"signed_out", "Sign in to continue."} without a stored sign-in (checked before the store
// is touched); {"storage", ...} when "conversations.json" cannot be written. A change whose save
// failed stays in memory, except a deletion, which puts the conversation back (at the end of the
// list) and keeps its photos.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/chat/conversations.h"

namespace zovodevado::shell {
class Dispatcher;
}

namespace zovodevado::app {

struct AppState;
struct ChatContext;

// {"signed_out", "Sign in to continue."}
PublicError signed_out_error();

// Passes when a sign-in is stored (read through the account client; the service is not asked);
// an unreadable or missing one, or no account client, is "signed_out".
[[nodiscard]] Status require_signed_in(const AppState& state);

// Saves the whole store under its lock; "storage" on failure (the cause is dropped).
[[nodiscard]] Status persist_conversations(AppState& state);

// Pinned first, then newest updatedAt first; ties keep their store order.
void sort_for_display(std::vector<chat::Conversation>& conversations);

// The title rule of conv_rename: Unicode white space trimmed at both ends, first 80 characters.
std::string clean_conversation_title(std::string_view title);

// Registers the seven conversation commands, velka_import_summary and the three library list
// commands.
bool register_conversation_commands(shell::Dispatcher& dispatcher,
                                    std::shared_ptr<const ChatContext> ctx);

}  // namespace zovodevado::app
