/*
 * Turns each event kind into the name the page subscribes to and each payload record into the
 * compact JSON text it carries. Every enum has a switch that maps it to a fixed lower-case word,
 * and each record's write() emits one object through json::Writer. Record payloads write their
 * keys in declaration order. The generic-object payloads (chat-searching, the three remote link
 * events, chatgpt-login) declare and write their fields so that keys already come out in ascending
 * order.
 */
#include "app/shell/events.h"

#include <nlohmann/json.hpp>

namespace zovodevado::shell {

// The switch names all 16 events; the return after it is reached only for a value outside the
// enumerators, which then falls back to "model-status".
std::string_view event_name(UiEvent e) {
  switch (e) {
    case UiEvent::ModelStatus:
      return "model-status";
    case UiEvent::ModelProgress:
      return "model-progress";
    case UiEvent::ChatStream:
      return "chat-stream";
    case UiEvent::ChatStats:
      return "chat-stats";
    case UiEvent::ChatSearching:
      return "chat-searching";
    case UiEvent::ImageInstall:
      return "image-install";
    case UiEvent::UpdateState:
      return "update-state";
    case UiEvent::UpdateDownload:
      return "update-download";
    case UiEvent::DictationState:
      return "dictation-state";
    case UiEvent::AgentEvent:
      return "agent-event";
    case UiEvent::ServersChanged:
      return "servers-changed";
    case UiEvent::RemoteStage:
      return "remote-stage";
    case UiEvent::RemoteReconnecting:
      return "remote-reconnecting";
    case UiEvent::RemoteReconnected:
      return "remote-reconnected";
    case UiEvent::RemoteClosed:
      return "remote-closed";
    case UiEvent::ChatgptLogin:
      return "chatgpt-login";
  }
  return "model-status";
}

// A general value goes out through the shared compact writer; nlohmann::json's default object type
// keeps its keys in ascending order.
std::string payload_text(const nlohmann::json& payload) {
  return json::to_compact(payload);
}

std::string_view word(ImageInstallState s) {
  switch (s) {
    case ImageInstallState::Downloading:
      return "downloading";
    case ImageInstallState::Done:
      return "done";
    case ImageInstallState::Failed:
      return "failed";
    case ImageInstallState::Cancelled:
      return "cancelled";
  }
  // An out-of-range state is reported as "failed" rather than as a word the page does not know.
  return "failed";
}

void write(json::Writer& w, const ImageInstallProgress& v) {
  w.begin_object();
  // An empty `message` is written as null, not left out, so the page always finds the key.
  w.member("state", word(v.state)).member("done", v.done).member("total", v.total);
  w.member("message", v.message);
  w.end_object();
}

std::string_view word(UpdateDownloadState s) {
  switch (s) {
    case UpdateDownloadState::Downloading:
      return "downloading";
    case UpdateDownloadState::Saved:
      return "saved";
    case UpdateDownloadState::Verified:
      return "verified";
    case UpdateDownloadState::Launched:
      return "launched";
    case UpdateDownloadState::Failed:
      return "failed";
  }
  return "failed";
}

void write(json::Writer& w, const UpdateDownloadProgress& v) {
  w.begin_object();
  w.member("state", word(v.state)).member("done", v.done).member("total", v.total);
  w.end_object();
}

std::string_view word(DictationReason r) {
  switch (r) {
    case DictationReason::Cancelled:
      return "cancelled";
    case DictationReason::NoText:
      return "no_text";
    case DictationReason::Refused:
      return "refused";
    case DictationReason::Timeout:
      return "timeout";
    case DictationReason::Typed:
      return "typed";
  }
  return "cancelled";
}

void write(json::Writer& w, const DictationStateEvent& v) {
  w.begin_object().member("listening", v.listening);
  // Unlike the optional texts elsewhere, a missing reason drops the key entirely instead of
  // writing null.
  if (v.reason) w.member("reason", word(*v.reason));
  w.end_object();
}

void write(json::Writer& w, const AgentEventMessage& v) {
  w.begin_object().member("sessionId", v.session_id).member("event", v.event).end_object();
}

std::string_view word(LinkPath p) {
  switch (p) {
    case LinkPath::Lan:
      return "lan";
    case LinkPath::Tailscale:
      return "tailscale";
    case LinkPath::Relay:
      return "relay";
  }
  return "lan";
}

std::string_view word(RemoteStage s) {
  switch (s) {
    case RemoteStage::Trying:
      return "trying";
    case RemoteStage::Connecting:
      return "connecting";
    case RemoteStage::Waiting:
      return "waiting";
  }
  return "connecting";
}

void write(json::Writer& w, const RemoteStageEvent& v) {
  w.begin_object();
  // `path` is an optional enum that must pass through word(), so its key is written by hand and
  // followed by either the word or null; `number` is an optional text, which member() writes as
  // null when empty.
  w.member("stage", word(v.stage)).member("number", v.number).key("path");
  if (v.path) {
    w.string(word(*v.path));
  } else {
    w.null();
  }
  w.member("computerId", v.computer_id);
  w.end_object();
}

void write(json::Writer& w, const ChatSearchingEvent& v) {
  w.begin_object().member("conversationId", v.conversation_id);
  // `done` appears only when true, and placing it here keeps the keys in ascending order:
  // conversationId, done, messageId.
  if (v.done) w.member("done", true);
  w.member("messageId", v.message_id).end_object();
}

void write(json::Writer& w, const RemoteReconnectingEvent& v) {
  w.begin_object();
  w.member("attempt", v.attempt).member("computerId", v.computer_id).member("linkId", v.link_id);
  w.end_object();
}

void write(json::Writer& w, const RemoteReconnectedEvent& v) {
  w.begin_object();
  w.member("computerId", v.computer_id).member("linkId", v.link_id);
  w.member("path", word(v.path));
  w.end_object();
}

void write(json::Writer& w, const RemoteClosedEvent& v) {
  w.begin_object();
  // `code` sorts before `computerId` (byte order, "d" < "m"), so this order is ascending too.
  w.member("code", v.code).member("computerId", v.computer_id).member("linkId", v.link_id);
  w.end_object();
}

void write(json::Writer& w, const ChatgptLoginEvent& v) {
  w.begin_object().member("success", v.success).end_object();
}

}  // namespace zovodevado::shell
