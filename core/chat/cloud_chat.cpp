#include "core/chat/cloud_chat.h"

namespace zovodevado::chat {

// Placeholders until the cloud reader lands.
std::string_view cloud_instruction(bool) { return {}; }
std::vector<ChatTurn> build_cloud_chat_turns(std::span<const Message> messages,
                                             std::string_view date_text,
                                             ConversationCategory category,
                                             std::optional<std::string_view> web_context, bool) {
  return build_chat_turns(messages, date_text, category, web_context);
}
std::string cloud_chat_body(std::span<const ChatTurn>) { return "{}"; }
std::optional<CloudUpdate> parse_cloud_chunk(CloudReplyStream&, std::string_view) {
  return std::nullopt;
}
std::string cloud_error_member(std::string_view) { return {}; }
PublicError cloud_error(int, std::string_view, std::string_view) {
  return PublicError("cloud_unavailable", "Tovira cloud is unavailable right now. Try again in a moment.");
}

}  // namespace zovodevado::chat
