#include "app/chat_stream.h"

#include <algorithm>
#include <utility>

#include "core/base/json/writer.h"

namespace zovodevado::app {

namespace {

// Everything after the text in a text chunk: the closing quote and the fixed members.
constexpr std::string_view kTextChunkTail =
    R"(","done":false,"error":null,"errorCode":null,"thinking":false})";

// Appends the escaped form of `s` without its quotes.
void append_escaped(std::string& out, std::string_view s) {
  if (s.empty()) return;
  const std::size_t at = out.size();
  json::append_string(out, s);
  out.pop_back();    // the closing quote
  out.erase(at, 1);  // the opening quote; only the bytes just written move
}

// The length of the longest start of `s` that does not end inside a UTF-8 sequence, so that a
// later text which completes the character is escaped from the character's first byte.
std::size_t whole_char_end(std::string_view s) {
  const std::size_t n = s.size();
  // A sequence is at most 4 bytes, so its lead byte is at most 3 bytes before the end.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if (c < 0x80) return n;
    if (c >= 0xC0) {
      const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      return len > back ? n - back : n;
    }
  }
  return n;
}

void build_head(const ChatStreamContext& context, std::string& head) {
  head = R"({"conversationId":)";
  json::append_string(head, context.conversation_id);
  head += R"(,"messageId":)";
  json::append_string(head, context.message_id);
  head += R"(,"text":")";
}

}  // namespace

void emit_chat_stream(const ChatStreamContext& context, std::string text, bool done,
                      const PublicError* error, bool thinking) {
  if (context.sink == nullptr) return;
  ChatStreamEvent event;
  event.conversation_id = context.conversation_id;
  event.message_id = context.message_id;
  event.text = std::move(text);
  event.done = done;
  if (error != nullptr) {
    event.error = error->message();
    event.error_code = error->code();
  }
  event.thinking = thinking;
  // The page learns of a lost chunk from the next one, which carries the whole text again.
  (void)shell::send_ui_event(*context.sink, shell::UiEvent::ChatStream, event);
}

std::string text_chunk_payload(const ChatStreamContext& context, EscapedStreamText& sent,
                               std::string_view text) {
  if (sent.head.empty()) build_head(context, sent.head);
  if (!text.starts_with(sent.raw)) {
    // Not a continuation (a cut, or another text): start again from this one.
    sent.raw.clear();
    sent.escaped.clear();
  }
  const std::size_t keep = std::max(whole_char_end(text), sent.raw.size());
  if (keep > sent.raw.size()) {
    const std::string_view more = text.substr(sent.raw.size(), keep - sent.raw.size());
    append_escaped(sent.escaped, more);
    sent.raw.append(more);
  }
  // The bytes of an unfinished character at the end are escaped for this chunk only.
  const std::string_view open = text.substr(sent.raw.size());
  std::string payload;
  payload.reserve(sent.head.size() + sent.escaped.size() + open.size() * 6 + 2 +
                  kTextChunkTail.size());
  payload += sent.head;
  payload += sent.escaped;
  append_escaped(payload, open);
  payload += kTextChunkTail;
  return payload;
}

void flush_stream_text(StreamProgress& progress, std::string_view text) {
  const std::size_t previous = progress.last_len.exchange(text.size());
  if (text.size() > previous) {
    std::lock_guard lock(progress.timing->lock);
    const auto now = chat::ReplyTiming::Clock::now();
    chat::ReplyTiming& t = progress.timing->timing;
    t.pieces += 1;
    if (!t.first_piece) t.first_piece = now;
    t.last_piece = now;
  }
  const ChatStreamContext& context = *progress.context;
  if (context.sink == nullptr) return;
  std::string payload = text_chunk_payload(context, progress.sent, text);
  // A lost chunk is made good by the next one, which carries the whole text again.
  (void)context.sink->emit_to("ui", std::string(shell::event_name(shell::UiEvent::ChatStream)),
                              std::move(payload));
}

}  // namespace zovodevado::app
