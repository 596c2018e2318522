#pragma once
// The prompt of a chat turn: the persona system prompt, the history that may be sent, and the two
// forms of model input (a list of ChatTurn for model servers and the cloud, one ChatML text for
// the on-device runtime, optionally with photos). Both forms stay below the context limit by
// trying four history levels in turn; when none fits, the last level is used anyway.
//
// Pure functions over copies of the messages, safe on any thread, never fail; the photo loader of
// render_chat_prompt is the only thing that touches files.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/conversations.h"
#include "core/chat/prompt_files.h"

namespace zovodevado::chat {

// One message of a chat request: {"role","content"}.
struct ChatTurn {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
  friend bool operator==(const ChatTurn&, const ChatTurn&) = default;
};
void write(json::Writer& w, const ChatTurn& t);

// Estimated tokens: one per non-ASCII character plus one per three ASCII characters.
std::size_t estimate_tokens(std::string_view text);
inline constexpr std::size_t CONTEXT_LIMIT_TOKENS = 10'177;

std::string persona_prompt(std::string_view date_text, ConversationCategory category);
// The leading part of a web-search context that fits 3,000 estimated tokens.
std::string cut_web_context(std::string_view text);
// Messages that may go into a prompt: not failed, not an "Inference error:", not blank.
std::vector<Message> prompt_history(std::span<const Message> messages);

std::vector<ChatTurn> build_chat_turns(std::span<const Message> messages, std::string_view date_text,
                                       ConversationCategory category,
                                       std::optional<std::string_view> web_context);

std::string render_chatml(std::span<const Message> messages, std::string_view date_text,
                          ConversationCategory category, const PhotoContext* photos,
                          std::optional<std::string_view> web_context);

// Gives a stored photo's bytes by its file name, or nothing.
using PhotoLoader = std::function<std::optional<std::string>(std::string_view file_name)>;
struct ChatPrompt {
  std::string text;
  std::vector<std::string> photos;  // the loaded photos' bytes, in attachment order
};
// `media_marker` must not be empty.
ChatPrompt render_chat_prompt(std::span<const Message> messages, std::string_view date_text,
                              ConversationCategory category, std::string_view media_marker,
                              const PhotoLoader& load_photo,
                              std::optional<std::string_view> web_context);

// Copies in which the marker only occurs defused ("<" followed by a space) in content,
// attachment names and attachment texts.
std::vector<Message> defuse_media_marker(std::span<const Message> messages,
                                         std::string_view media_marker);

}  // namespace zovodevado::chat
