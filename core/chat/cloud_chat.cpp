/*
 * Turns a conversation into a request for the cloud chat service and reads its streamed reply.
 * build_cloud_chat_turns reuses the shared turn builder and adds the instruction to the first
 * turn, and cloud_chat_body serialises those turns with the model and streaming flag. Each
 * received chunk is passed to parse_cloud_chunk with the same CloudReplyStream, which keeps the
 * line buffer, raw text and visible-text filter between chunks. A refused request's status and
 * body members map to a fixed user-facing error.
 */
#include "core/chat/cloud_chat.h"

#include <utility>

#include "core/base/json/writer.h"
#include "core/chat/chat_text.h"
#include "core/chat/server_chat.h"

namespace zovodevado::chat {

namespace {

constexpr std::string_view kInstructionEnglish =
    "Answer directly and concisely. Do not deliberate at length before replying: give the answer "
    "first, and add detail only if it helps. Reply in the language the user writes in.";
constexpr std::string_view kInstructionSpanish =
    "Responda de forma directa y concisa. No delibere largo rato antes de contestar: d\u00e9 "
    "primero la respuesta y agregue detalle solo si ayuda. Responda en el idioma en que escribe "
    "el usuario.";

// These pin each instruction's byte length (the Spanish one holds a two-byte UTF-8 letter), so any
// change to the text must update the count.
static_assert(kInstructionEnglish.size() == 173);
static_assert(kInstructionSpanish.size() == 186);

constexpr std::size_t kErrorMemberMax = 40;

}  // namespace

std::string_view cloud_instruction(bool spanish) {
  return spanish ? kInstructionSpanish : kInstructionEnglish;
}

std::vector<ChatTurn> build_cloud_chat_turns(std::span<const Message> messages,
                                             std::string_view date_text,
                                             ConversationCategory category,
                                             std::optional<std::string_view> web_context,
                                             bool spanish) {
  std::vector<ChatTurn> turns = build_chat_turns(messages, date_text, category, web_context);
  // With no turns there is no system turn, so no instruction is added and the list comes back
  // empty.
  if (!turns.empty()) {
    turns.front().content.push_back('\n');
    turns.front().content.append(cloud_instruction(spanish));
  }
  return turns;
}

std::string cloud_chat_body(std::span<const ChatTurn> turns) {
  json::Writer w(json::Style::Compact);
  // Keys are written in sorted order: content before role, then messages, model, stream.
  w.begin_object().key("messages").begin_array();
  for (const ChatTurn& t : turns) {
    w.begin_object().member("content", t.content).member("role", t.role).end_object();
  }
  w.end_array();
  w.member("model", kCloudChatModel).member("stream", true);
  w.end_object();
  return w.take();
}

std::optional<CloudUpdate> parse_cloud_chunk(CloudReplyStream& stream, std::string_view bytes) {
  // The filter follows `raw`; a stream whose raw text was set from outside starts over from it.
  if (stream.filter.raw().size() != stream.raw.size()) stream.filter.reset(stream.raw);
  feed_chat_chunk(stream.lines, stream.raw, stream.filter, stream.done, stream.error, bytes,
                  [&stream](const ChatChunkFields& fields) {
                    // Only whether some chunk reported a positive reasoning length is kept; a
                    // missing length counts as zero.
                    if (fields.reasoning_length.value_or(0) > 0) stream.reasoning_seen = true;
                  });
  const std::string_view visible = stream.filter.visible();
  if (!visible.empty()) {
    // A chunk that leaves the visible text unchanged gives no update, so hidden content or empty
    // pieces cause no repaint.
    if (visible == stream.last_shown) return std::nullopt;
    stream.last_shown.assign(visible);
    return CloudUpdate{CloudUpdate::Kind::Text, stream.last_shown};
  }
  // The thinking signal is sent at most once per stream, only while nothing is visible: either
  // reasoning was reported or content arrived that the filter hides entirely.
  if (!stream.thinking_announced && (stream.reasoning_seen || !stream.raw.empty())) {
    stream.thinking_announced = true;
    return CloudUpdate{CloudUpdate::Kind::Thinking, {}};
  }
  return std::nullopt;
}

std::string cloud_error_member(std::string_view value) {
  // For example "usage_limit_reached" passes, while "Weekly" or a 41-byte value gives empty text.
  if (value.size() > kErrorMemberMax) return {};
  for (const char c : value) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return {};
  }
  return std::string(value);
}

PublicError cloud_error(int status, std::string_view code, std::string_view limit) {
  switch (status) {
    case 400:
    case 413:
    case 422:
      return PublicError("cloud_rejected",
                         "Tovira cloud couldn't use that message. Try a shorter one, or start a "
                         "new conversation.");
    case 401:
      return PublicError("signed_out", "Sign in to continue.");
    case 429:
      // Under 429, a usage limit whose limit member is anything but "weekly" (including empty)
      // reads as the monthly limit; any other code means busy.
      if (code == "usage_limit_reached") {
        if (limit == "weekly") {
          return PublicError("cloud_limit_week",
                             "You've reached this week's Tovira cloud limit. It comes back next "
                             "week.");
        }
        return PublicError("cloud_limit_month",
                           "You've reached this month's Tovira cloud limit. It comes back next "
                           "month.");
      }
      return PublicError("cloud_busy",
                         "Tovira cloud is busy right now. Wait a moment and try again.");
    // Every status not listed, such as 403 or any 5xx, is shown as unavailable.
    default:
      return PublicError("cloud_unavailable",
                         "Tovira cloud is unavailable right now. Try again in a moment.");
  }
}

}  // namespace zovodevado::chat
