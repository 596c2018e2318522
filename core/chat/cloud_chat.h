#pragma once
// Cloud chat through the account service: the message list with the cloud instruction, the
// request body, the reader of the streamed reply with its one "thinking" signal, and the mapping
// of a refused request to the error the user sees.
//
// Pure functions and per-reply state owned by the one chat-turn task; nothing here fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/chat/conversations.h"
#include "core/chat/prompt.h"
#include "core/chat/stream.h"

namespace zovodevado::chat {

inline constexpr std::string_view kCloudChatModel = "deepseek-ai/DeepSeek-V4-Flash-0731";
inline constexpr std::string_view kCloudChatPath = "/v1/agents/chat";

// The instruction appended (after a line feed) to the system turn.
std::string_view cloud_instruction(bool spanish);

// build_chat_turns with the cloud instruction appended to the system turn.
std::vector<ChatTurn> build_cloud_chat_turns(std::span<const Message> messages,
                                             std::string_view date_text,
                                             ConversationCategory category,
                                             std::optional<std::string_view> web_context,
                                             bool spanish);

// {"messages":[...],"model":"deepseek-ai/DeepSeek-V4-Flash-0731","stream":true}, every object in
// it with its members in key order, as server_chat_body writes them.
std::string cloud_chat_body(std::span<const ChatTurn> turns);

struct CloudReplyStream {
  SseLineBuffer lines;
  // Every content piece received, in order (reasoning texts are never kept).
  std::string raw;
  // The last visible text answered in a Text update.
  std::string last_shown;
  bool reasoning_seen = false;
  bool thinking_announced = false;
  bool done = false;   // "[DONE]" arrived
  bool error = false;  // a chunk carried a non-null "error"
  // The visible text of `raw`, kept up to date piece by piece (its raw text mirrors `raw`).
  VisibleTextFilter filter;
};

// What one chunk produced: a new visible text, or that the model works with nothing visible yet.
struct CloudUpdate {
  enum class Kind : std::uint8_t { Text, Thinking };
  Kind kind = Kind::Text;
  std::string text;  // Text only
  friend bool operator==(const CloudUpdate&, const CloudUpdate&) = default;
};

// Reads one received chunk; at most one update.
std::optional<CloudUpdate> parse_cloud_chunk(CloudReplyStream& stream, std::string_view bytes);

// A member of a refused request's body ("error", "limit") is taken only when it is at most 40
// characters of "a" to "z" and "_"; empty otherwise.
std::string cloud_error_member(std::string_view value);

// The error shown for a refused cloud request (status, "error" member, "limit" member).
PublicError cloud_error(int status, std::string_view code, std::string_view limit);

}  // namespace zovodevado::chat
