#pragma once
// How a chat reply reaches the page while it is written: emit_chat_stream sends one "chat-stream"
// chunk to the web view "ui", and flush_stream_text sends the text shown so far and records when
// that text grew, which is what the reply's statistics are computed from. There is no throttle:
// every call sends one event, and every chunk carries the whole shown text, never a delta.
//
// StreamProgress keeps the byte length of the last text sent (an atomic swapped on every call), so
// a text of the same length is sent but not counted, and a shorter one (after a repetition cut)
// lowers the mark so the next longer text counts again. The reply's timing lives behind its own
// lock, taken only for the few assignments of a counted piece and never across a wait.
//
// A reply of n pieces sends n chunks that each carry the whole text, so the text chunks are built
// without the general writer: StreamProgress keeps the text it last escaped and its escaped form,
// and when a new text extends that one (the usual case while a reply grows) only the new bytes are
// escaped and the payload is laid out in one buffer of the right size. Any other text is escaped
// whole; the bytes are the same as the general writer's either way.
//
// Threads: the calls come from the one task of a chat turn (the escaped text is not locked); the
// sink must be safe from any thread.
// Errors: a failed send is dropped.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "app/shell/events.h"
#include "core/base/error.h"
#include "core/chat/conversations.h"
#include "core/chat/stream.h"

namespace zovodevado::app {

// The "chat-stream" payload with the chat's picture records.
using ChatStreamEvent = shell::ChatStreamEvent<chat::ImageRef>;

// Where a turn's chunks go and which reply they belong to.
struct ChatStreamContext {
  shell::EventSink* sink = nullptr;  // none: nothing is sent
  std::string conversation_id;
  std::string message_id;
};

// The timing of one reply behind its lock.
struct LockedReplyTiming {
  std::mutex lock;
  chat::ReplyTiming timing;
};

// The text chunk as it was last built: the raw text whose escaped form is kept (cut back to a
// whole UTF-8 character), that escaped form without quotes, and the payload's fixed head.
struct EscapedStreamText {
  std::string raw;
  std::string escaped;
  std::string head;  // {"conversationId":...,"messageId":...,"text":"  (built on first use)
};

// What flush_stream_text needs: the last length sent, the reply's timing and where to send.
struct StreamProgress {
  StreamProgress(const ChatStreamContext& context, LockedReplyTiming& timing)
      : context(&context), timing(&timing) {}
  std::atomic<std::size_t> last_len{0};
  const ChatStreamContext* context;
  LockedReplyTiming* timing;
  EscapedStreamText sent;  // used only by flush_stream_text
};

// Sends one chunk: the text as given, done and thinking as given, the error's message and code
// when there is one, no pictures.
void emit_chat_stream(const ChatStreamContext& context, std::string text, bool done,
                      const PublicError* error, bool thinking);

// Sends the shown text (done false, no error, not thinking) and counts it as a piece of the reply
// when it is longer than the text sent before. The text is only read, never kept by reference.
void flush_stream_text(StreamProgress& progress, std::string_view text);

// The "chat-stream" payload of a text chunk (done false, no error, not thinking), built from and
// into `sent`; byte for byte what the general writer gives for the same chunk.
std::string text_chunk_payload(const ChatStreamContext& context, EscapedStreamText& sent,
                               std::string_view text);

}  // namespace zovodevado::app
