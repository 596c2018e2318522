/*
 * Serves a streaming chat-completions server: client options, the JSON request body, and
 * server-sent-event chunks. Each data payload is pulled by a strict reader into ChatChunkFields:
 * the error flag, the first choice's delta content, the reasoning length and the completion
 * tokens. feed_chat_chunk appends content to the raw text and the visible-text filter.
 * parse_server_chat_chunk keeps a ServerReplyStream's shown text in step and answers only when the
 * visible text changed. The line buffer, raw text, filter and flags carry state between calls, so
 * bytes are fed in arrival order.
 */
#include "core/chat/server_chat.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"
#include "core/chat/chat_text.h"

namespace zovodevado::chat {

namespace {

constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kIdleReadTimeout{180};

// The payload is read with the strict pull reader straight into the few fields the readers use:
// no tree is built, every other value is only checked and skipped. Nothing is taken unless the
// whole payload is valid JSON, so a broken payload has no effect at all.

json::Status read_delta(json::Reader& r, ChatChunkFields& out) {
  // The two reasoning keys are kept apart so reasoning_content wins whatever the key order. Only
  // lengths are kept, never the text.
  std::optional<std::size_t> reasoning_content;
  std::optional<std::size_t> reasoning;
  std::string key;
  std::string text;
  ZV_CHECK(r.begin_object("a map"));
  while (true) {
    ZV_TRY(bool more, r.next_key(key));
    if (!more) break;
    const bool is_content = key == "content";
    const bool is_reasoning_content = key == "reasoning_content";
    const bool is_reasoning = key == "reasoning";
    if (!is_content && !is_reasoning_content && !is_reasoning) {
      ZV_CHECK(r.skip());
      continue;
    }
    ZV_TRY(json::Kind kind, r.peek());
    std::optional<std::size_t> length;
    // A string gives its length in bytes. Any other kind, null included, leaves length empty.
    if (kind == json::Kind::String) {
      ZV_CHECK(r.read_string(text));
      length = text.size();
    } else {
      ZV_CHECK(r.skip());
    }
    if (is_content) {
      // A later duplicate "content" key replaces the earlier one, and a non-string value clears
      // it.
      if (length) {
        out.content = std::move(text);
        text.clear();
      } else {
        out.content.reset();
      }
    } else if (is_reasoning_content) {
      reasoning_content = length;
    } else {
      reasoning = length;
    }
  }
  // {"reasoning":"abc","reasoning_content":"de"} gives 2. A non-string reasoning_content is empty,
  // so reasoning's length is used.
  out.reasoning_length = reasoning_content ? reasoning_content : reasoning;
  return {};
}

json::Status read_first_choice(json::Reader& r, ChatChunkFields& out) {
  std::string key;
  ZV_CHECK(r.begin_object("a map"));
  while (true) {
    ZV_TRY(bool more, r.next_key(key));
    if (!more) return {};
    if (key != "delta") {
      ZV_CHECK(r.skip());
      continue;
    }
    // Each "delta" key clears both fields first, so a non-object delta leaves them empty instead
    // of keeping earlier values.
    out.content.reset();
    out.reasoning_length.reset();
    ZV_TRY(json::Kind kind, r.peek());
    if (kind == json::Kind::Object) {
      ZV_CHECK(read_delta(r, out));
    } else {
      ZV_CHECK(r.skip());
    }
  }
}

json::Status read_choices(json::Reader& r, ChatChunkFields& out) {
  ZV_CHECK(r.begin_array("a sequence"));
  bool first = true;
  while (true) {
    ZV_TRY(bool more, r.next_element());
    if (!more) return {};
    // Only the first choice is read; later elements are checked and skipped.
    if (!first) {
      ZV_CHECK(r.skip());
      continue;
    }
    first = false;
    ZV_TRY(json::Kind kind, r.peek());
    if (kind == json::Kind::Object) {
      ZV_CHECK(read_first_choice(r, out));
    } else {
      ZV_CHECK(r.skip());
    }
  }
}

json::Status read_usage(json::Reader& r, ChatChunkFields& out) {
  std::string key;
  ZV_CHECK(r.begin_object("a map"));
  while (true) {
    ZV_TRY(bool more, r.next_key(key));
    if (!more) return {};
    if (key != "completion_tokens") {
      ZV_CHECK(r.skip());
      continue;
    }
    out.completion_tokens.reset();
    ZV_TRY(json::Kind kind, r.peek());
    // A non-number value leaves completion_tokens cleared by the reset above.
    if (kind != json::Kind::Number) {
      ZV_CHECK(r.skip());
      continue;
    }
    // A number as a general value: negative and fractional numbers read without an error and
    // are then left out, as is a count too large for 32 bits (never cut down to a wrong count).
    ZV_TRY(nlohmann::json number, r.read_value());
    // Only non-negative integers are unsigned here, so -1 and 2.5 are dropped. 4294967296 is above
    // the 32-bit maximum and is dropped too.
    if (number.is_number_unsigned()) {
      const auto n = number.get<std::uint64_t>();
      if (n <= std::numeric_limits<std::uint32_t>::max()) {
        out.completion_tokens = static_cast<std::uint32_t>(n);
      }
    }
  }
}

json::Status read_top(json::Reader& r, ChatChunkFields& out) {
  ZV_TRY(json::Kind kind, r.peek());
  // A top-level non-object is skipped and gives empty fields, not a failure.
  if (kind != json::Kind::Object) return r.skip();
  std::string key;
  ZV_CHECK(r.begin_object("a map"));
  while (true) {
    ZV_TRY(bool more, r.next_key(key));
    if (!more) return {};
    if (key == "error") {
      // An explicit null means no error. Any other value, even false or an empty object, marks the
      // chunk as an error; with repeated keys the last one decides.
      ZV_TRY(bool was_null, r.take_null());
      if (!was_null) ZV_CHECK(r.skip());
      out.error = !was_null;
    } else if (key == "choices") {
      // A "choices" value that is not an array clears content and reasoning read earlier in this
      // payload.
      out.content.reset();
      out.reasoning_length.reset();
      ZV_TRY(json::Kind k, r.peek());
      if (k == json::Kind::Array) {
        ZV_CHECK(read_choices(r, out));
      } else {
        ZV_CHECK(r.skip());
      }
    } else if (key == "usage") {
      out.completion_tokens.reset();
      ZV_TRY(json::Kind k, r.peek());
      if (k == json::Kind::Object) {
        ZV_CHECK(read_usage(r, out));
      } else {
        ZV_CHECK(r.skip());
      }
    } else {
      ZV_CHECK(r.skip());
    }
  }
}

}  // namespace

platform::net::ClientOptions server_chat_client_options() {
  platform::net::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.idle_read_timeout = kIdleReadTimeout;
  options.total_timeout = std::chrono::milliseconds{0};
  options.max_redirects = 0;
  options.proxy_from_environment = false;
  return options;
}

std::string server_chat_body(std::string_view model, std::span<const ChatTurn> turns) {
  json::Writer w(json::Style::Compact);
  w.begin_object().key("messages").begin_array();
  for (const ChatTurn& t : turns) {
    w.begin_object().member("content", t.content).member("role", t.role).end_object();
  }
  w.end_array();
  // include_usage asks for usage data, which read_usage turns into completion_tokens.
  w.member("model", model).member("stream", true);
  w.key("stream_options").begin_object().member("include_usage", true).end_object();
  w.end_object();
  return w.take();
}

std::optional<ChatChunkFields> read_chat_chunk(std::string_view payload) {
  json::Reader r(payload, false);
  ChatChunkFields fields;
  // A JSON error, or a failing finish(), drops the whole payload together with any fields already
  // filled.
  if (!read_top(r, fields)) return std::nullopt;
  if (!r.finish()) return std::nullopt;
  return fields;
}

void feed_chat_chunk(SseLineBuffer& lines, std::string& raw, VisibleTextFilter& filter, bool& done,
                     bool& error, std::string_view bytes,
                     const std::function<void(const ChatChunkFields&)>& more) {
  for (const std::string& payload : sse_data_lines(lines, bytes)) {
    const std::string_view trimmed = trim_white(payload);
    // Trimming lets a padded "[DONE]" end the stream. Later payloads from the same bytes are still
    // processed.
    if (trimmed == "[DONE]") {
      done = true;
      continue;
    }
    std::optional<ChatChunkFields> fields = read_chat_chunk(trimmed);
    // An unparsable payload is ignored and the stream goes on.
    if (!fields) continue;
    // An error chunk skips both its content and the callback.
    if (fields->error) {
      error = true;
      continue;
    }
    // Empty content is not appended, but the callback still runs, e.g. for a usage-only final
    // chunk.
    if (fields->content && !fields->content->empty()) {
      raw.append(*fields->content);
      filter.push(*fields->content);
    }
    if (more) more(*fields);
  }
}

std::optional<std::string> parse_server_chat_chunk(ServerReplyStream& stream,
                                                   std::string_view bytes) {
  // The filter follows `raw`; a stream whose raw text was set from outside starts over from it.
  if (stream.filter.raw().size() != stream.raw.size()) {
    stream.shown.assign(stream.filter.reset(stream.raw));
  }
  feed_chat_chunk(stream.lines, stream.raw, stream.filter, stream.done, stream.error, bytes,
                  [&stream](const ChatChunkFields& fields) {
                    // A chunk without a count keeps the stream's earlier count.
                    if (fields.completion_tokens)
                      stream.completion_tokens = fields.completion_tokens;
                  });
  const std::string_view visible = stream.filter.visible();
  // Nothing is returned when the visible text is unchanged, e.g. after a usage-only chunk.
  // Otherwise the answer is the whole visible text, not just the added part.
  if (visible == stream.shown) return std::nullopt;
  stream.shown.assign(visible);
  return stream.shown;
}

}  // namespace zovodevado::chat
