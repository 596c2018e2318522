#pragma once
// Chat with an OpenAI-compatible model server: the HTTP client settings for one reply, the
// streamed chat-completions request body, and the reader that turns the server's event stream into
// the visible reply text, the reported completion-token count and the two end flags.
//
// Pure functions and per-reply state owned by the one chat-turn task; nothing fails (chunks that
// are not JSON are skipped, an error chunk only sets its flag).

#include <cstddef>
#include <cstdint>
#include <functional>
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
// The whole body is one generic object, so every object in it (the turns too) has its members in
// key order: {"content":...,"role":...}.
std::string server_chat_body(std::string_view model, std::span<const ChatTurn> turns);

// The reading state of one streamed server reply.
struct ServerReplyStream {
  SseLineBuffer lines;
  // Every content piece received, in order.
  std::string raw;
  std::optional<std::uint32_t> completion_tokens;
  bool done = false;   // "[DONE]" arrived
  bool error = false;  // a chunk carried a non-null "error"
  // The visible text of `raw`, kept up to date piece by piece (its raw text mirrors `raw`).
  VisibleTextFilter filter;
  // The visible text answered last (the visible text of `raw` after the previous chunk).
  std::string shown;
};

// Reads one received chunk; answers the new visible text when it differs from the one before.
std::optional<std::string> parse_server_chat_chunk(ServerReplyStream& stream,
                                                   std::string_view bytes);

// What a chat-completions event payload carries, shared by the server and cloud readers. Only
// the first choice's delta is looked at; a member given twice counts with its last value.
struct ChatChunkFields {
  // An "error" member that is not null.
  bool error = false;
  // choices[0].delta.content when it is a text.
  std::optional<std::string> content;
  // The length of choices[0].delta.reasoning_content when it is a text, else of
  // choices[0].delta.reasoning when that is a text.
  std::optional<std::size_t> reasoning_length;
  // usage.completion_tokens when it is a whole number from 0 to 4294967295.
  std::optional<std::uint32_t> completion_tokens;
};

// Reads one trimmed "data:" payload; nothing when it is not valid JSON. A valid payload that is
// not an object gives empty fields.
std::optional<ChatChunkFields> read_chat_chunk(std::string_view payload);

// The part of one received chunk that both readers share: each complete payload is read, "[DONE]"
// sets `done`, a payload with an error sets `error` and is skipped, a non-empty content is
// appended to `raw` and pushed through `filter`; `more` then sees the fields of every payload
// without an error (for what only one reader reads).
void feed_chat_chunk(SseLineBuffer& lines, std::string& raw, VisibleTextFilter& filter, bool& done,
                     bool& error, std::string_view bytes,
                     const std::function<void(const ChatChunkFields&)>& more);

}  // namespace zovodevado::chat
