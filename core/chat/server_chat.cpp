#include "core/chat/server_chat.h"

namespace zovodevado::chat {

// Placeholders until the server reader lands.
platform::net::ClientOptions server_chat_client_options() { return {}; }
std::string server_chat_body(std::string_view, std::span<const ChatTurn>) { return "{}"; }
std::optional<std::string> parse_server_chat_chunk(ServerReplyStream&, std::string_view) {
  return std::nullopt;
}

}  // namespace zovodevado::chat
