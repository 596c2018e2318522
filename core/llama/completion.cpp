/*
 * Builds the JSON bodies for the runtime's /completion endpoint, reads the media marker from
 * /props, and streams one completion reply. stream_completion first posts the body, retrying
 * failed sends and 503 answers with growing pauses. It then reads body pieces, racing each read
 * against the stop signal, and splits them into SSE data lines. Each "content" string goes through
 * the visible-text filter and out through `shown`, while a periodic repetition check may cut the
 * reply short. A body that ends without a "stop" event is checked against the runtime's exit, to
 * tell a crashed program from a plain end of stream.
 */
#include "core/llama/completion.h"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/base/text.h"
#include "core/chat/stream.h"
#include "core/platform/ids.h"
#include "core/platform/race.h"

namespace zovodevado::llama {

namespace {

namespace asio = boost::asio;
namespace net = platform::net;
using nlohmann::json;

// /props gets two tries with a 150 ms pause between them, 3 s per request, and a body of at most 4
// MiB.
constexpr int kPropsAttempts = 2;
constexpr std::chrono::milliseconds kPropsPause{150};
constexpr std::chrono::seconds kPropsTimeout{3};
constexpr std::size_t kPropsBodyCap = 4 * 1024 * 1024;
// The completion pause is multiplied by the attempt number, so the waits after tries 1, 2 and 3
// are 150, 300 and 450 ms; a failed fourth try is not retried.
constexpr int kCompletionAttempts = 4;
constexpr std::chrono::milliseconds kCompletionPause{150};
// Counted in content pieces, not bytes or tokens: the guard runs once per 32 pieces received.
constexpr std::uint32_t kRepetitionPeriod = 32;
// After a body that ends without "stop", how long the program gets to be seen as exited: its
// sockets close a moment before it can be reaped.
constexpr std::chrono::milliseconds kExitGrace{250};
// About ten polls fit in the 250 ms grace.
constexpr std::chrono::milliseconds kExitPoll{25};

// Falls back to the default logger when no logger of that name is registered, so logging never
// needs a null check.
std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("zovodevado_core::llama");
  return l ? l : spdlog::default_logger();
}

PublicError vision_error() {
  return PublicError("vision_unavailable",
                     "Tovira Lite could not look at the photo just now. Try again.");
}

PublicError generation_error() {
  return PublicError("generation_failed", "Tovira Lite stopped before finishing. Try again.");
}

// Compact output; invalid UTF-8 inside a string is replaced instead of making dump throw.
std::string dump(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// `prompt` is either a plain string or the multimodal object. A json object keeps its keys sorted,
// which is why the serialised body lists them alphabetically.
json plain_body(json prompt) {
  json body = json::object();
  body["prompt"] = std::move(prompt);
  body["stream"] = true;
  body["n_predict"] = 2048;
  body["top_k"] = 40;
  body["top_p"] = 0.95;
  body["temperature"] = 0.8;
  body["seed"] = -1;
  body["stop"] = json::array({"<|im_end|>", "<|im_start|>"});
  body["cache_prompt"] = true;
  return body;
}

// Ends when the stop signal holds true or its sender is gone; a cancelled wait ends the race's
// loser side.
platform::Task<void> stop_or_gone(platform::WatchReceiver<bool> stop) {
  const platform::WatchWait w = co_await stop.wait_for_value(true);
  // A normal return would count as the stop side winning the race; throwing keeps a cancelled wait
  // from being taken as a stop.
  if (w == platform::WatchWait::Cancelled) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

using PieceResult = net::HttpResult<std::optional<std::string>>;

// The next body piece, or nothing when the stop side won.
platform::Task<std::optional<PieceResult>> next_piece_or_stop(net::Response& response,
                                                              platform::WatchReceiver<bool> stop) {
  using namespace asio::experimental::awaitable_operators;
  platform::Task<PieceResult> piece = response.next_piece();
  platform::Task<void> halt = stop_or_gone(std::move(stop));
  std::variant<PieceResult, std::monostate> r = co_await (std::move(piece) || std::move(halt));
  // The second alternative means the stop task finished first, so no piece is returned.
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Waits `pause` unless the stop signal turns true first; false when it did.
platform::Task<bool> pause_unless_stopped(platform::Clock& clock, std::chrono::milliseconds pause,
                                          platform::WatchReceiver<bool> stop) {
  platform::Task<bool> sleep = clock.sleep_for(pause);
  std::optional<bool> slept = co_await platform::until_stopped(std::move(stop), std::move(sleep));
  // Both a stop (no value) and a sleep that ended early (false) answer false; the caller then
  // returns the text so far.
  co_return slept.has_value() && *slept;
}

// Whether the program is gone, giving it a short while to be reaped after its sockets closed.
platform::Task<bool> runtime_exited(LocalRuntime& runtime) {
  platform::Clock& clock = platform::system_clock();
  const auto until = clock.now() + kExitGrace;
  // The cap of 100 rounds bounds the loop even if the clock stops advancing; in practice the grace
  // ends it first.
  for (int round = 0; round < 100; ++round) {
    if (!runtime.still_running()) co_return true;
    if (clock.now() >= until) break;
    const bool slept = co_await clock.sleep_for(kExitPoll);
    if (!slept) break;
  }
  // One last look after the grace has run out or a sleep was cut short.
  co_return !runtime.still_running();
}

}  // namespace

// The prompt goes in as a JSON string, so quotes and control characters are escaped by the
// serializer.
std::string completion_request_json(std::string_view prompt) {
  return dump(plain_body(json(std::string(prompt))));
}

std::vector<std::string> encode_base64_each(std::span<const std::string> photos) {
  std::vector<std::string> out;
  out.reserve(photos.size());
  for (const std::string& p : photos)
    out.push_back(platform::to_base64(std::string_view(p), platform::Base64::Standard));
  return out;
}

std::string multimodal_completion_request_json(std::string_view prompt,
                                               std::span<const std::string> photos) {
  json data = json::array();
  for (std::string& b64 : encode_base64_each(photos))
    data.push_back(std::move(b64));
  json inner = json::object();
  inner["prompt_string"] = std::string(prompt);
  inner["multimodal_data"] = std::move(data);
  return dump(plain_body(std::move(inner)));
}

bool is_valid_media_marker(std::string_view marker) {
  // For example "<__media__>" passes (11 bytes, underscores and letters inside), "<>" fails on
  // length, and "<a b>" fails on the space.
  if (marker.size() < 3 || marker.size() > 80) return false;
  if (marker.front() != '<' || marker.back() != '>') return false;
  for (std::size_t i = 1; i + 1 < marker.size(); ++i) {
    const char c = marker[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

platform::Task<Result<std::string>> fetch_media_marker(LocalRuntime& runtime) {
  for (int attempt = 1; attempt <= kPropsAttempts; ++attempt) {
    if (attempt > 1) {
      const bool slept = co_await platform::system_clock().sleep_for(kPropsPause);
      if (!slept) break;
    }
    net::Request request;
    request.method = "GET";
    request.url = runtime.url("/props");
    request.headers.emplace_back("Authorization", runtime.bearer());
    request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPropsTimeout);
    auto reply = co_await runtime.client().fetch(std::move(request), kPropsBodyCap);
    // Only transport failures, non-2xx answers and unparsable bodies use the second try.
    if (!reply || reply->head.status < 200 || reply->head.status > 299) continue;
    json v = json::parse(reply->body, nullptr, false);
    if (v.is_discarded()) continue;
    // A parsed answer settles the result at once: a non-object body or a missing key means the
    // runtime uses the default marker.
    if (!v.is_object()) co_return std::string(kDefaultMediaMarker);
    auto it = v.find("media_marker");
    if (it == v.end()) co_return std::string(kDefaultMediaMarker);
    if (it->is_string() && is_valid_media_marker(it->get_ref<const std::string&>())) {
      co_return it->get<std::string>();
    }
    // A key that is present but not a valid marker is an error straight away, without retrying.
    co_return unexpected(vision_error());
  }
  co_return unexpected(vision_error());
}

platform::Task<Result<std::string>> stream_completion(LocalRuntime& runtime, std::string body,
                                                      platform::WatchReceiver<bool> stop,
                                                      ShownText shown) {
  Result<std::string> r = co_await stream_completion(runtime, std::move(body), std::move(stop),
                                                     std::move(shown), platform::system_clock());
  co_return r;
}

platform::Task<Result<std::string>> stream_completion(LocalRuntime& runtime, std::string body,
                                                      platform::WatchReceiver<bool> stop,
                                                      ShownText shown, platform::Clock& clock) {
  // A stop that is already set sends nothing and yields empty text.
  if (stop.get()) co_return std::string();

  std::optional<net::Response> response;
  for (int attempt = 1; attempt <= kCompletionAttempts; ++attempt) {
    net::Request request;
    request.method = "POST";
    request.url = runtime.url("/completion");
    request.headers.emplace_back("Authorization", runtime.bearer());
    request.headers.emplace_back("Content-Type", "application/json");
    // The body is copied because the request is moved into send, and a retry must post the same
    // body again.
    request.body = body;
    platform::Task<net::HttpResult<net::Response>> send = runtime.client().send(std::move(request));
    std::optional<net::HttpResult<net::Response>> sent =
        co_await platform::until_stopped(stop, std::move(send));
    // No value means the stop won while sending; nothing has been read yet, so the text is empty.
    if (!sent) co_return std::string();
    const auto pause = kCompletionPause * attempt;
    if (!*sent) {
      const bool connect = sent->error().kind == net::HttpErrorKind::Connect;
      // A failed send that coincides with a stop counts as the stop, not as a failure.
      if (stop.get()) co_return std::string();
      if (attempt >= kCompletionAttempts) {
        log()->warn("local runtime request failed connect={} ({})", connect, sent->error().detail);
        co_return unexpected(generation_error());
      }
      log()->warn("local runtime request failed; retrying attempt={} connect={} ({})", attempt,
                  connect, sent->error().detail);
      const bool waited = co_await pause_unless_stopped(clock, pause, stop);
      if (!waited) co_return std::string();
      continue;
    }
    const int status = (*sent)->status();
    if (status == 503 && attempt < kCompletionAttempts) {
      { net::Response dropped = std::move(**sent); }
      const bool waited = co_await pause_unless_stopped(clock, pause, stop);
      if (!waited) co_return std::string();
      continue;
    }
    // A 503 on the last try also ends here as a failure.
    if (status < 200 || status > 299) {
      log()->warn("local runtime refused the request status={}", status);
      co_return unexpected(generation_error());
    }
    response.emplace(std::move(**sent));
    break;
  }
  if (!response) co_return unexpected(generation_error());

  // `lines` carries an unfinished SSE line from one piece to the next; `filter` keeps both the raw
  // and the visible reply; `next_check` is the next piece count at which the guard runs.
  chat::SseLineBuffer lines;
  chat::VisibleTextFilter filter;
  std::uint32_t pieces = 0;
  std::uint32_t next_check = kRepetitionPeriod;
  bool ended = false;
  bool body_ended = false;
  // Each round either consumes a piece of a finite body or ends the reply.
  for (;;) {
    if (stop.get()) break;
    std::optional<PieceResult> got = co_await next_piece_or_stop(*response, stop);
    if (!got) break;
    // A read error that comes with a stop is treated as the stop; any other read error fails the
    // whole reply.
    if (!*got) {
      if (stop.get()) break;
      log()->warn("local runtime stream broke body=true decode=false ({}: {})",
                  net::to_string(got->error().kind), got->error().detail);
      co_return unexpected(generation_error());
    }
    // An empty optional from next_piece is the body's end, not an error.
    if (!**got) {
      body_ended = true;
      break;
    }
    for (std::string& payload : chat::sse_data_lines(lines, ***got)) {
      json event = json::parse(payload, nullptr, false);
      if (event.is_discarded() || !event.is_object()) continue;
      auto content = event.find("content");
      if (content != event.end() && content->is_string()) {
        const std::string& piece = content->get_ref<const std::string&>();
        ++pieces;
        std::string_view visible = filter.push(piece);
        // Only non-empty pieces notify, and the visible text passed on may be unchanged when the
        // filter held the piece back.
        if (!piece.empty() && shown) shown(visible);
      }
      auto stop_member = event.find("stop");
      if (stop_member != event.end() && stop_member->is_boolean() && stop_member->get<bool>()) {
        ended = true;
      }
    }
    if (pieces >= next_check) {
      // Several pieces can arrive in one read. For example, if the count jumps from 30 to 35, the
      // check runs at 35 and next_check becomes (35/32 + 1) * 32 = 64.
      next_check = (pieces / kRepetitionPeriod + 1) * kRepetitionPeriod;
      if (std::optional<std::string> cut = chat::trim_repeated_tail(filter.raw());
          cut && cut->size() < filter.raw().size()) {
        // When a shorter reply comes back, the filter is reset to that text, the listener sees it
        // once more, and reading stops with the cut reply as the result.
        std::string_view visible = filter.reset(std::move(*cut));
        if (shown) shown(visible);
        break;
      }
    }
    // The remaining data lines of the piece that carried "stop" were still processed before
    // leaving.
    if (ended) break;
  }
  // The response is released before the exit check, so the runtime is not watched while its stream
  // is still held.
  response.reset();
  if (body_ended && !ended) {
    const bool exited = co_await runtime_exited(runtime);
    // Only an exit without a stop is a failure; a body that ends while the program keeps running
    // returns the text so far.
    if (exited && !stop.get()) {
      log()->warn("local runtime stream broke body=true decode=false (the runtime exited)");
      co_return unexpected(generation_error());
    }
  }
  co_return chat::strip_template_markers(filter.raw());
}

}  // namespace zovodevado::llama
