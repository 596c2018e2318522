#pragma once
// UI events: the 16 named messages the native side pushes to the page, their payload records, and
// the two ways of sending one. A payload is written to compact JSON on the sender's thread (record
// keys in declaration order; generic objects, and the records that stand for them here, in
// ascending key order), then handed with the event name to an EventSink, which the window
// implements: it hops to the main thread and delivers the text into the page.
//
// Sending never blocks on the page and its failure is the sink's error, which callers drop.
// Every function here is safe on any thread; the sink must be too.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/replies.h"
#include "core/base/error.h"
#include "core/base/json/writer.h"

namespace zovodevado::shell {

enum class UiEvent : std::uint8_t {
  ModelStatus,
  ModelProgress,
  ChatStream,
  ChatStats,
  ChatSearching,
  ImageInstall,
  UpdateState,
  UpdateDownload,
  DictationState,
  AgentEvent,
  ServersChanged,
  RemoteStage,
  RemoteReconnecting,
  RemoteReconnected,
  RemoteClosed,
  ChatgptLogin,
};
inline constexpr std::size_t EVENT_COUNT = 16;

// The kebab-case name the page subscribes to ("model-status", ...).
std::string_view event_name(UiEvent e);
// The two update events go to every web view; all others to the web view "ui" only.
constexpr bool is_broadcast(UiEvent e) {
  return e == UiEvent::UpdateState || e == UiEvent::UpdateDownload;
}

// Where events go. Implemented by the window; tests use a recording fake.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers to every web view whose label is `label`.
  virtual Status emit_to(std::string_view label, std::string name, std::string payload) = 0;
  // Delivers to every web view.
  virtual Status emit_all(std::string name, std::string payload) = 0;
};

// ---- Payloads ----

// Writes a payload: a record through its write(), a general value with sorted keys, nullptr as
// null.
template <class P>
std::string payload_text(const P& payload) {
  json::Writer w(json::Style::Compact);
  w.value(payload);
  return w.take();
}
std::string payload_text(const nlohmann::json& payload);

// "image-install"
enum class ImageInstallState : std::uint8_t { Downloading, Done, Failed, Cancelled };
std::string_view word(ImageInstallState s);
struct ImageInstallProgress {
  ImageInstallState state = ImageInstallState::Downloading;
  std::uint64_t done = 0;              // bytes received so far, all files together
  std::uint64_t total = 0;             // bytes expected in all
  std::optional<std::string> message;  // the failure's sentence; null otherwise
};
void write(json::Writer& w, const ImageInstallProgress& v);

// "update-download"
enum class UpdateDownloadState : std::uint8_t { Downloading, Saved, Verified, Launched, Failed };
std::string_view word(UpdateDownloadState s);
struct UpdateDownloadProgress {
  UpdateDownloadState state = UpdateDownloadState::Downloading;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
void write(json::Writer& w, const UpdateDownloadProgress& v);

// "dictation-state"; `reason` is left out when there is none.
enum class DictationReason : std::uint8_t { Cancelled, NoText, Refused, Timeout, Typed };
std::string_view word(DictationReason r);
struct DictationStateEvent {
  bool listening = false;
  std::optional<DictationReason> reason;
};
void write(json::Writer& w, const DictationStateEvent& v);

// "agent-event": one agent gateway event, re-encoded with its objects' keys in ascending order.
struct AgentEventMessage {
  std::string session_id;
  RawJson event;
};
void write(json::Writer& w, const AgentEventMessage& v);

// The ways to reach another computer, as the remote events name them.
enum class LinkPath : std::uint8_t { Lan, Tailscale, Relay };
std::string_view word(LinkPath p);

// "remote-stage": "trying" carries a path, "waiting" a number, "connecting" neither.
enum class RemoteStage : std::uint8_t { Trying, Connecting, Waiting };
std::string_view word(RemoteStage s);
struct RemoteStageEvent {
  RemoteStage stage = RemoteStage::Connecting;
  std::optional<std::string> number;  // null when none
  std::optional<LinkPath> path;       // null when none
  std::string computer_id;
};
void write(json::Writer& w, const RemoteStageEvent& v);

// "chat-stream": one chunk of a reply, carrying the whole text shown so far. `error` and
// `errorCode` are null unless the reply failed; "images" is written only when it holds pictures,
// "kind" only when present and "imageSetup" only when true. `Image` is the chat's picture
// reference record (anything with a write() overload), so the shell does not depend on the chat
// records.
template <class Image>
struct ChatStreamEvent {
  std::string conversation_id;
  std::string message_id;
  std::string text;
  bool done = false;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  bool thinking = false;
  std::vector<Image> images;
  std::optional<std::string> kind;
  bool image_setup = false;
};
template <class Image>
void write(json::Writer& w, const ChatStreamEvent<Image>& v) {
  w.begin_object();
  w.member("conversationId", v.conversation_id).member("messageId", v.message_id);
  w.member("text", v.text).member("done", v.done);
  w.member("error", v.error).member("errorCode", v.error_code).member("thinking", v.thinking);
  if (!v.images.empty()) w.member("images", v.images);
  w.member_if("kind", v.kind);
  if (v.image_setup) w.member("imageSetup", true);
  w.end_object();
}

// The generic-object payloads, written in ascending key order.

// "chat-searching": `done` is present (true) only when the search has finished.
struct ChatSearchingEvent {
  std::string conversation_id;
  bool done = false;
  std::string message_id;
};
void write(json::Writer& w, const ChatSearchingEvent& v);

// "chat-stats". `Stats` is the chat turn's GenStats, whose keys are in ascending order already.
template <class Stats>
struct ChatStatsEvent {
  std::string conversation_id;
  std::string message_id;
  Stats stats;
};
template <class Stats>
void write(json::Writer& w, const ChatStatsEvent<Stats>& v) {
  w.begin_object();
  w.member("conversationId", v.conversation_id).member("messageId", v.message_id);
  w.member("stats", v.stats);
  w.end_object();
}

// "remote-reconnecting"
struct RemoteReconnectingEvent {
  std::uint64_t attempt = 0;
  std::string computer_id;
  std::uint64_t link_id = 0;
};
void write(json::Writer& w, const RemoteReconnectingEvent& v);

// "remote-reconnected"
struct RemoteReconnectedEvent {
  std::string computer_id;
  std::uint64_t link_id = 0;
  LinkPath path = LinkPath::Lan;
};
void write(json::Writer& w, const RemoteReconnectedEvent& v);

// "remote-closed"
struct RemoteClosedEvent {
  std::string code;  // why the link closed
  std::string computer_id;
  std::uint64_t link_id = 0;
};
void write(json::Writer& w, const RemoteClosedEvent& v);

// "chatgpt-login"
struct ChatgptLoginEvent {
  bool success = false;
};
void write(json::Writer& w, const ChatgptLoginEvent& v);

// ---- Sending ----

// Sends to the web view "ui". "servers-changed" carries nullptr.
template <class P>
Status send_ui_event(EventSink& sink, UiEvent e, const P& payload) {
  return sink.emit_to("ui", std::string(event_name(e)), payload_text(payload));
}
// Sends to every web view; used for the update events.
template <class P>
Status broadcast_event(EventSink& sink, UiEvent e, const P& payload) {
  return sink.emit_all(std::string(event_name(e)), payload_text(payload));
}
// Sends the way the event is addressed: broadcast for the update events, else to "ui".
template <class P>
Status emit_event(EventSink& sink, UiEvent e, const P& payload) {
  if (is_broadcast(e)) return broadcast_event(sink, e, payload);
  return send_ui_event(sink, e, payload);
}

}  // namespace zovodevado::shell
