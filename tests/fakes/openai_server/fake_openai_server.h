#pragma once
// A fake OpenAI-compatible model server for tests: HTTP/1.1 on 127.0.0.1 (a free port), written
// on Beast directly so that no bug of our own server layer can hide one in the client.
//
// POST <base>/chat/completions answers with the next scripted reply (then the fallback, then a
// plain "Hello" stream); every other request answers 404. A streamed reply is sent with chunked
// transfer encoding as "data:" events, each wire segment written and flushed on its own: one
// chat.completion.chunk per content piece, then optionally an error event and a usage chunk
// (empty "choices", "usage" with "completion_tokens"), padding comment lines up to an exact body
// size, and "data: [DONE]". A reply may instead carry a whole body of its own, hang up before the
// head, break the connection after k segments, or wait at a gate (before the head, or before each
// later segment) until the test opens it. Every request is recorded.
//
// Threads: one thread per connection with blocking sockets; every member is safe from any thread.
// Every wait has a deadline (20 s); the destructor opens every gate, closes every connection and
// joins every thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zovodevado::testing {

struct OpenAiReply {
  int status = 200;
  // Extra response headers. Streams get "Content-Type: text/event-stream" on their own.
  std::vector<std::pair<std::string, std::string>> headers;

  // The content pieces, one event each.
  std::vector<std::string> pieces;
  // An event {"error":<this JSON text>} sent after the pieces.
  std::optional<std::string> error;
  // The final usage chunk, sent after the pieces (and the error event).
  std::optional<std::uint64_t> completion_tokens;
  bool done = true;  // ends with "data: [DONE]"
  // When not zero, comment lines (": ...") are put before "[DONE]" (or at the end) so that the
  // body is exactly this many bytes; a smaller size than the events need is ignored.
  std::size_t body_size = 0;
  // Wire segments sent verbatim in place of the events above (split lines, CRLF, other members).
  std::vector<std::string> segments;

  // A whole body sent with Content-Length in place of any stream (for refusals and plain JSON).
  // A status outside 200 to 299 without a body answers {"error":{"message":...,"type":...}}.
  std::optional<std::string> body;

  // Waits at this gate before the head is written.
  std::string gate;
  // Before segment i (i >= 1) waits at the gate named piece_gate + "#" + i.
  std::string piece_gate;
  // Closes the connection after this many segments, leaving the chunked body unfinished.
  std::optional<std::size_t> break_after;
  // Closes the connection without answering.
  bool hang_up = false;
};

// A 200 stream of `pieces`, with a usage chunk when `completion_tokens` is given.
OpenAiReply stream_reply(std::vector<std::string> pieces,
                         std::optional<std::uint64_t> completion_tokens = std::nullopt);
// A reply with this status and body ("Content-Type: application/json").
OpenAiReply status_reply(int status, std::string body = {});

// The event payload of one content piece (the text after "data: ").
std::string content_event(std::string_view piece);

struct OpenAiRequest {
  std::string method;
  std::string target;                                        // as sent, with any query
  std::string path;                                          // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string header(std::string_view name) const;  // first value, empty when absent
  bool has_header(std::string_view name) const;
};

class FakeOpenAiServer {
 public:
  // `base_path` is what comes before "/chat/completions" ("/v1", or "" for the root).
  explicit FakeOpenAiServer(std::string base_path = "/v1");
  ~FakeOpenAiServer();
  FakeOpenAiServer(const FakeOpenAiServer&) = delete;
  FakeOpenAiServer& operator=(const FakeOpenAiServer&) = delete;

  std::uint16_t port() const;
  // http://127.0.0.1:<port><base_path>, the address a chat target holds.
  std::string base_url() const;

  void enqueue(OpenAiReply reply);
  void set_fallback(OpenAiReply reply);

  std::vector<OpenAiRequest> requests() const;
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  void open_gate(const std::string& name);
  std::size_t held_at(const std::string& name) const;
  bool wait_held(const std::string& name, std::size_t n,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Segments fully written so far, over all replies.
  std::size_t segments_sent() const;
  bool wait_segments_sent(std::size_t n,
                          std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zovodevado::testing
