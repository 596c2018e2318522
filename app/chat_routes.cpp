/*
 * Streams a chat reply along one of three routes and answers its text with template markers
 * stripped, or a fixed PublicError. The local route holds the runtime slot's read lock while it
 * renders a prompt and streams a completion; the prompt includes photos when the last user message
 * has one. The server route posts the turns to the chosen server and parses pieces until done, an
 * error or the body limit. The cloud route checks consent and access, posts through the account
 * service and reads within a deadline; on a non-2xx answer it reads only a bounded refusal body.
 * Every piece goes to flush_stream_text as it arrives.
 */
#include "app/chat_routes.h"

// GCC 12 reports the coroutine frames' own operator delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "app/conv_cmds.h"
#include "app/logging.h"
#include "app/velka.h"
#include "core/account/cloud_chat_request.h"
#include "core/attach/photos.h"
#include "core/chat/cloud_chat.h"
#include "core/chat/prompt.h"
#include "core/chat/server_chat.h"
#include "core/chat/stream.h"
#include "core/llama/completion.h"
#include "core/platform/net/http_client.h"
#include "core/platform/race.h"

namespace zovodevado::app {

namespace net = platform::net;

namespace {

// A refused cloud request's body is only read for its two short members; more than this is not
// kept, so a refusal that streams without end cannot fill the memory.
constexpr std::size_t CLOUD_ERROR_BODY_CAP = 64 * 1024;

// Each helper pairs a code that callers can test with the sentence shown to the user.
PublicError not_running() {
  return PublicError("not_ready", "Tovira Lite is not running.");
}
PublicError cannot_see() {
  return PublicError("velka_attach",
                     "This model can't look at photos. Remove the photo, or pick a model that can "
                     "see.");
}
PublicError server_unreachable() {
  return PublicError("server_unreachable",
                     "That computer did not answer. Check that it is on, or pick another model.");
}
PublicError server_needs_key() {
  return PublicError("server_needs_key",
                     "That computer wants an access key. Add it in Settings under your model "
                     "servers.");
}
PublicError server_stopped() {
  return PublicError("server_stopped", "The reply stopped before it finished. Try again.");
}
PublicError consent_required() {
  return PublicError("consent_required",
                     "Velka needs your OK before it sends anything to Tovira cloud.");
}
PublicError cloud_offline() {
  return PublicError(
      "cloud_offline",
      "Tovira cloud isn't reachable right now. Check your connection and try again.");
}
PublicError cloud_stopped() {
  return PublicError("cloud_stopped", "Tovira cloud stopped before finishing. Try again.");
}
PublicError cloud_empty() {
  return PublicError("cloud_empty", "Tovira cloud did not produce a reply. Try again.");
}

// Any 2xx counts, e.g. 204; 304 does not.
bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// The reply needs a photo when the last message is the user's and one of its files is a photo.
bool needs_photo(std::span<const chat::Message> history) {
  if (history.empty()) return false;
  const chat::Message& last = history.back();
  if (last.role != chat::MessageRole::User) return false;
  for (const chat::MessageAttachment& a : last.attachments) {
    if (a.photo) return true;
  }
  return false;
}

// Takes a runtime whose program has exited out of the slot (when the slot still holds one that
// is not running) and stops it, so its handle kills and reaps what is left.
platform::Task<void> take_out_dead_runtime(AppState& state) {
  std::optional<LocalRuntime> dead;
  {
    // The slot is checked again under the write lock, since another task may have replaced or
    // emptied it after the caller saw the program dead.
    platform::AsyncRwLock::WriteGuard slot = co_await state.local_runtime_lock.write();
    if (slot && state.local_runtime && !state.local_runtime->still_running()) {
      dead = std::exchange(state.local_runtime, std::nullopt);
    }
  }
  // The stop is awaited after the write guard is released, so other readers and writers are not
  // kept waiting on it.
  if (dead) {
    logger("zovodevado::commands")->warn("the local runtime had exited; it was taken out");
    co_await dead->stop();
  }
}

// The value an object member holds when it is a string, else empty.
std::string string_member(const nlohmann::json& body, const char* name) {
  // A non-object body, a missing member or a non-string one all give empty, e.g. {"error":5} gives
  // empty.
  if (!body.is_object()) return {};
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Reads a refused cloud request's body for at most `limit`; what arrived by then counts.
platform::Task<std::string> collect_refusal(net::Response& response, platform::Clock& clock,
                                            std::chrono::milliseconds limit) {
  std::string body;
  // One deadline covers the whole read: each piece gets only the time that is left, so with a 2 s
  // limit and a first piece after 1.5 s, the next may take 0.5 s.
  const auto deadline = clock.now() + limit;
  // Each round takes one piece; the cap and the deadline end it long before the bound.
  for (std::size_t round = 0; round < CLOUD_ERROR_BODY_CAP + 1; ++round) {
    const auto left = deadline - clock.now();
    if (left <= platform::Clock::Duration::zero()) break;
    platform::Task<net::HttpResult<std::optional<std::string>>> next = response.next_piece();
    std::optional<net::HttpResult<std::optional<std::string>>> got =
        co_await platform::with_timeout(clock, left, std::move(next));
    // A timeout, a read error or the end of the body ends the read with what was kept.
    if (!got || !*got || !**got) break;
    body += ***got;
    if (body.size() >= CLOUD_ERROR_BODY_CAP) break;
  }
  co_return body;
}

}  // namespace

// ---- The on-device runtime ----------------------------------------------------------------

platform::Task<Result<std::string>> stream_local_chat(AppState& state, const RouteInput& in,
                                                      StreamProgress& progress) {
  // Held until the route returns, so the runtime is not stopped or replaced while it answers.
  platform::AsyncRwLock::ReadGuard slot = co_await state.local_runtime_lock.read();
  if (!slot || !state.local_runtime) co_return unexpected(not_running());
  // The read guard must be dropped first: take_out_dead_runtime asks for the write side of the
  // same lock and would otherwise wait on this task.
  if (!state.local_runtime->still_running()) {
    slot.unlock();
    co_await take_out_dead_runtime(state);
    co_return unexpected(not_running());
  }
  LocalRuntime& runtime = *state.local_runtime;

  std::string body;
  // The photo path needs a runtime with a projector and the runtime's own media marker, which is
  // passed to the prompt renderer; photos are read by name from the data folder's photos
  // directory.
  if (needs_photo(in.history)) {
    if (!runtime.has_projector()) co_return unexpected(cannot_see());
    Result<std::string> marker = co_await llama::fetch_media_marker(runtime);
    if (!marker) co_return unexpected(marker.error());
    const std::filesystem::path photos = state.data_dir / "photos";
    const chat::PhotoLoader load_photo = [photos](std::string_view name) {
      return attach::read_photo(photos, name);
    };
    chat::ChatPrompt prompt = chat::render_chat_prompt(in.history, in.date_text, in.category,
                                                       *marker, load_photo, in.web_context);
    body = llama::multimodal_completion_request_json(prompt.text, prompt.photos);
  } else {
    const std::string prompt =
        chat::render_chatml(in.history, in.date_text, in.category, nullptr, in.web_context);
    body = llama::completion_request_json(prompt);
  }

  // Visible text goes to the progress as the completion produces it; the final reply is what
  // stream_completion answers.
  llama::ShownText shown = [&progress](std::string_view visible) {
    flush_stream_text(progress, visible);
  };
  Result<std::string> reply =
      co_await llama::stream_completion(runtime, std::move(body), in.stop, std::move(shown));
  co_return reply;
}

// ---- A model server -----------------------------------------------------------------------

platform::Task<Result<std::string>> stream_server_chat(platform::Executor executor,
                                                       const ServerTarget& target,
                                                       const RouteInput& in,
                                                       StreamProgress& progress,
                                                       std::size_t body_limit) {
  const std::vector<chat::ChatTurn> turns =
      chat::build_chat_turns(in.history, in.date_text, in.category, in.web_context);
  net::HttpClient client(std::move(executor), chat::server_chat_client_options());

  std::string url = target.base_url;
  // Trailing slashes are trimmed before the path is added, so a base of "…/v1//" and one of "…/v1"
  // both give "…/v1/chat/completions".
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  url += "/chat/completions";
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  // An empty key sends no Authorization header at all.
  if (target.key && !target.key->empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + *target.key);
  }
  request.body = chat::server_chat_body(target.model, turns);

  platform::Task<net::HttpResult<net::Response>> sending = client.send(std::move(request));
  std::optional<net::HttpResult<net::Response>> sent =
      co_await platform::until_stopped(in.stop, std::move(sending));
  // A stop during the send answers empty text, not an error; a send that failed answers
  // server_unreachable.
  if (!sent) co_return std::string();
  if (!*sent) co_return unexpected(server_unreachable());
  net::Response response = std::move(**sent);
  const int status = response.status();
  // 401 and 403 ask the user for a key; any other non-2xx status is server_stopped.
  if (status == 401 || status == 403) co_return unexpected(server_needs_key());
  if (!is_success(status)) co_return unexpected(server_stopped());

  chat::ServerReplyStream reader;
  bool stopped = false;
  bool failed = false;
  std::size_t total = 0;
  // Every round but the last takes at least one byte, so the body limit bounds the rounds.
  for (std::size_t round = 0; round <= body_limit + 1; ++round) {
    platform::Task<net::HttpResult<std::optional<std::string>>> next = response.next_piece();
    std::optional<net::HttpResult<std::optional<std::string>>> got =
        co_await platform::until_stopped(in.stop, std::move(next));
    if (!got) {
      stopped = true;
      break;
    }
    if (!*got) {
      failed = true;
      break;
    }
    if (!**got) break;
    const std::string& bytes = ***got;
    total += bytes.size();
    // The limit is on raw bytes before parsing: with a limit of 1000, pieces of 600 and 500 reach
    // 1100, and the second piece is never parsed.
    if (total > body_limit) {
      failed = true;
      break;
    }
    // Only the text the parser releases for this piece is shown; reader.raw collects the whole
    // reply.
    if (std::optional<std::string> shown = chat::parse_server_chat_chunk(reader, bytes)) {
      flush_stream_text(progress, std::move(*shown));
    }
    if (reader.error) {
      failed = true;
      break;
    }
    if (reader.done) break;
  }
  // A reported completion-token count replaces the timing's count under the timing lock; an
  // unreported one leaves it untouched.
  if (reader.completion_tokens) {
    std::lock_guard lock(progress.timing->lock);
    progress.timing->timing.reported_tokens = reader.completion_tokens;
  }

  std::string text = chat::strip_template_markers(reader.raw);
  // A broken stream keeps what it had; only one that gave nothing is a failure.
  if (stopped || !failed || !text.empty()) co_return text;
  // Reached only for a failed stream with no text. A stream that breaks after "Hel" answers "Hel",
  // and one that ends normally with nothing answers empty text.
  co_return unexpected(server_stopped());
}

// ---- The cloud ----------------------------------------------------------------------------

platform::Task<Result<std::string>> stream_cloud_chat(const ChatContext& ctx, AppState& state,
                                                      const RouteInput& in, bool consent,
                                                      StreamProgress& progress,
                                                      const ChatTurnLimits& limits) {
  // Consent is checked before anything is sent, so without it no access check or request happens.
  if (!consent) co_return unexpected(consent_required());
  if (!state.cloud_client) co_return unexpected(signed_out_error());

  platform::Task<chat::CloudAccess> checking = check_cloud_access(ctx, state, false);
  std::optional<chat::CloudAccess> access =
      co_await platform::until_stopped(in.stop, std::move(checking));
  // A stop during the access check answers empty text.
  if (!access) co_return std::string();
  // Only a service that could not be asked ends the route here; a missing sign-in is left to the
  // request, which names it.
  if (*access == chat::CloudAccess::Unknown) co_return unexpected(cloud_offline());

  const bool spanish = state.ui_language() == base::UiLanguage::Spanish;
  const std::vector<chat::ChatTurn> turns =
      chat::build_cloud_chat_turns(in.history, in.date_text, in.category, in.web_context, spanish);
  std::string body = chat::cloud_chat_body(turns);

  const CloudClient& cloud = *state.cloud_client;
  // A chat client set on the cloud client is used as given; otherwise one is made on the runtime's
  // executor with the cloud chat options.
  net::HttpClient http = cloud.chat_http ? *cloud.chat_http
                                         : net::HttpClient(ctx.handle->runtime().executor(),
                                                           account::cloud_chat_client_options());
  account::CloudChatOutcome outcome =
      co_await account::post_event_stream(cloud.account, std::move(http), std::move(body), in.stop);
  if (std::holds_alternative<account::CloudChatStopped>(outcome)) co_return std::string();
  if (auto* error = std::get_if<PublicError>(&outcome)) {
    // A network failure is reported as cloud_offline, the same as an access check that found no
    // service; other request errors pass through unchanged.
    if (error->code() == "network") co_return unexpected(cloud_offline());
    co_return unexpected(std::move(*error));
  }
  net::Response response = std::move(std::get<net::Response>(outcome));
  platform::Clock& clock = ctx.clock_ref();

  if (!is_success(response.status())) {
    const int status = response.status();
    // The refusal body is read under its own time limit and size cap, then parsed without
    // exceptions. Malformed JSON becomes null, so both members read as empty and cloud_error gets
    // only the status.
    const std::string refusal = co_await collect_refusal(response, clock, limits.cloud_error_body);
    const nlohmann::json parsed = nlohmann::json::parse(refusal, nullptr, false);
    const nlohmann::json value = parsed.is_discarded() ? nlohmann::json() : parsed;
    const std::string code = chat::cloud_error_member(string_member(value, "error"));
    const std::string limit = chat::cloud_error_member(string_member(value, "limit"));
    co_return unexpected(chat::cloud_error(status, code, limit));
  }

  chat::CloudReplyStream reader;
  bool stopped = false;
  bool failed = false;
  // The deadline covers the whole reply, not each piece; each read gets the time that remains.
  const auto deadline = clock.now() + limits.cloud_reply_deadline;
  // The deadline ends the reading in time; the bound only guards against a runaway stream.
  for (std::size_t round = 0; round < (std::size_t{1} << 26); ++round) {
    const auto left = deadline - clock.now();
    if (left <= platform::Clock::Duration::zero()) {
      failed = true;
      break;
    }
    platform::Task<net::HttpResult<std::optional<std::string>>> next = response.next_piece();
    platform::Task<std::optional<net::HttpResult<std::optional<std::string>>>> timed =
        platform::with_timeout(clock, left, std::move(next));
    // The layers, from outside in: empty when stopped, then empty when the timeout fired, then the
    // HTTP error, then an empty piece at the body's end.
    std::optional<std::optional<net::HttpResult<std::optional<std::string>>>> got =
        co_await platform::until_stopped(in.stop, std::move(timed));
    if (!got) {
      stopped = true;
      break;
    }
    if (!*got || !**got) {  // the deadline passed, or the body broke
      failed = true;
      break;
    }
    if (!***got) break;
    const std::string& bytes = ****got;
    if (std::optional<chat::CloudUpdate> update = chat::parse_cloud_chunk(reader, bytes)) {
      // A thinking update adds no text to the reply; it only sends a stream event with empty text.
      if (update->kind == chat::CloudUpdate::Kind::Thinking) {
        emit_chat_stream(*progress.context, std::string(), false, nullptr, true);
      } else {
        flush_stream_text(progress, std::move(update->text));
      }
    }
    if (reader.error) {
      failed = true;
      break;
    }
    if (reader.done) break;
  }

  // Unlike the server route, a failed stream discards the text it had, and a normal end with no
  // text is cloud_empty.
  std::string text = chat::strip_template_markers(reader.raw);
  if (stopped) co_return text;
  if (failed) co_return unexpected(cloud_stopped());
  if (text.empty()) co_return unexpected(cloud_empty());
  co_return text;
}

}  // namespace zovodevado::app
