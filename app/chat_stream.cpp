#include "app/chat_stream.h"

#include <utility>

namespace zovodevado::app {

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

void flush_stream_text(StreamProgress& progress, std::string text) {
  const std::size_t previous = progress.last_len.exchange(text.size());
  if (text.size() > previous) {
    std::lock_guard lock(progress.timing->lock);
    const auto now = chat::ReplyTiming::Clock::now();
    chat::ReplyTiming& t = progress.timing->timing;
    t.pieces += 1;
    if (!t.first_piece) t.first_piece = now;
    t.last_piece = now;
  }
  emit_chat_stream(*progress.context, std::move(text), false, nullptr, false);
}

}  // namespace zovodevado::app
