#pragma once
// Chat with an OpenAI-compatible model server: the HTTP client settings for one reply, the
// streamed chat-completions request body, and the reader that turns the server's event stream into
// the visible reply text, the reported completion-token count and the two end flags.
//
// Pure functions and per-reply state owned by the one chat-turn task; nothing fails (chunks that
// are not JSON are skipped, an error chunk only sets its flag).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/chat/prompt.h"
#include "core/chat/stream.h"
#include "core/platform/net/http_client.h"

namespace zovodevado::chat {

// 10 s to connect, 180 s of silence at most, no redirects, no proxy.
platform::net::ClientOptions server_chat_client_options();

// {"messages":[...],"model":...,"stream":true,"stream_options":{"include_usage":true}}
std::string server_chat_body(std::string_view model, std::span<const ChatTurn> turns);

// The reading state of one streamed server reply.
struct ServerReplyStream {
  SseLineBuffer lines;
  std::string raw;
  std::optional<std::uint32_t> completion_tokens;
  bool done = false;   // "[DONE]" arrived
  bool error = false;  // a chunk carried a non-null "error"
};

// Reads one received chunk; answers the new visible text when it differs from the one before.
std::optional<std::string> parse_server_chat_chunk(ServerReplyStream& stream,
                                                   std::string_view bytes);

}  // namespace zovodevado::chat
