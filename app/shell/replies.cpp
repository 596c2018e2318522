/*
 * Turns the shell's reply types into JSON through json::Writer: each write overload emits one
 * object with camelCase keys, and each word overload maps an enum to the fixed text the page
 * reads. Nested values, such as attachment lists or the seat, computer and projects of an
 * OstraView, are handed to member as they are. RawJson embeds already-serialised JSON verbatim,
 * while reply_text and reply_value produce whole reply texts without a writer.
 */
#include "app/shell/replies.h"

#include <nlohmann/json.hpp>

namespace zovodevado::shell {

// The value is compacted once here and write later inserts the stored text with raw, so the text
// must already be valid JSON; a RawJson built directly is not checked.
RawJson RawJson::from(const nlohmann::json& value) {
  return RawJson{json::to_compact(value)};
}

void write(json::Writer& w, const RawJson& v) {
  w.raw(v.text);
}

// A plain string reply as a quoted, escaped JSON string literal.
std::string reply_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Any JSON value as compact text, so an object comes out as {"a":1} with no spaces.
std::string reply_value(const nlohmann::json& v) {
  return json::to_compact(v);
}

// The return after the switch covers a value outside the enumerators, such as one cast from an
// integer. The other switch-based word overloads follow the same rule with their own fallbacks:
// "offline" for availability and seat status, "unavailable" for ChatgptState, "notRunning" for
// ChatgptReason.
std::string_view word(ReplySource s) {
  switch (s) {
    case ReplySource::Local:
      return "local";
    case ReplySource::Cloud:
      return "cloud";
    case ReplySource::Server:
      return "server";
  }
  return "local";
}

void write(json::Writer& w, const AppInfo& v) {
  w.begin_object();
  w.member("version", v.version).member("platform", v.platform).member("modelName", v.model_name);
  w.member("agentAvailable", v.agent_available).member("e2e", v.e2e);
  w.end_object();
}

void write(json::Writer& w, const VelkaCloudView& v) {
  w.begin_object();
  w.member("localAllowed", v.local_allowed).member("toggleVisible", v.toggle_visible);
  w.member("cloudChat", v.cloud_chat).member("toggleLocked", v.toggle_locked);
  w.member("consent", v.consent);
  w.end_object();
}

void write(json::Writer& w, const AttachAdded& v) {
  w.begin_object();
  w.member("id", v.id).member("name", v.name).member("image", v.image);
  w.member("thumbnail", v.thumbnail);
  w.end_object();
}

void write(json::Writer& w, const AttachProblem& v) {
  w.begin_object().member("kind", v.kind).member("name", v.name).end_object();
}

void write(json::Writer& w, const AttachOutcome& v) {
  w.begin_object().member("added", v.added).member("problems", v.problems).end_object();
}

std::string_view word(AgentAvailability a) {
  switch (a) {
    case AgentAvailability::Ready:
      return "ready";
    case AgentAvailability::SignedOut:
      return "signed_out";
    case AgentAvailability::Offline:
      return "offline";
  }
  return "offline";
}

// state is written through word, so the page receives "ready", "signed_out" or "offline"; these
// use snake_case, unlike the camelCase ChatgptState words.
void write(json::Writer& w, const AgentAvailabilityReply& v) {
  w.begin_object().member("state", word(v.state)).member("models", v.models).end_object();
}

void write(json::Writer& w, const WorkspaceView& v) {
  w.begin_object().member("path", v.path).member("name", v.name).end_object();
}

void write(json::Writer& w, const WorkspaceChoice& v) {
  w.begin_object();
  w.member("changed", v.changed).member("path", v.path).member("name", v.name);
  w.end_object();
}

void write(json::Writer& w, const AllowListEntry& v) {
  w.begin_object().member("project", v.project).member("key", v.key).end_object();
}

void write(json::Writer& w, const AskAnswerReply& v) {
  w.begin_object().member("count", v.count).end_object();
}

std::string_view word(ChatgptState s) {
  switch (s) {
    case ChatgptState::ApiKey:
      return "apiKey";
    case ChatgptState::Chatgpt:
      return "chatgpt";
    case ChatgptState::NotApplicable:
      return "notApplicable";
    case ChatgptState::SignedOut:
      return "signedOut";
    case ChatgptState::Unavailable:
      return "unavailable";
  }
  return "unavailable";
}

std::string_view word(ChatgptReason r) {
  switch (r) {
    case ChatgptReason::NotRunning:
      return "notRunning";
    case ChatgptReason::Installed:
      return "installed";
    case ChatgptReason::Remote:
      return "remote";
  }
  return "notRunning";
}

// The reason key is always written: its word when set, or null otherwise, so the page tests for
// null rather than for a missing key.
void write(json::Writer& w, const ChatgptAccountView& v) {
  w.begin_object();
  w.member("state", word(v.state)).member("email", v.email).member("plan", v.plan);
  w.key("reason");
  if (v.reason) {
    w.string(word(*v.reason));
  } else {
    w.null();
  }
  w.member("waiting", v.waiting);
  w.end_object();
}

void write(json::Writer& w, const DeviceCodeReply& v) {
  w.begin_object().member("userCode", v.user_code).end_object();
}

void write(json::Writer& w, const HostView& v) {
  w.begin_object();
  w.member("supported", v.supported).member("unsupportedReason", v.unsupported_reason);
  w.member("enabled", v.enabled).member("installed", v.installed).member("running", v.running);
  w.member("phase", v.phase).member("detail", v.detail).member("offReason", v.off_reason);
  w.member("account", v.account).member("ostraHome", v.ostra_home).member("roots", v.roots);
  w.member("restricted", v.restricted).member("canRestrict", v.can_restrict);
  w.member("auditFile", v.audit_file);
  w.end_object();
}

// Only Service maps to "service"; any other value reads as "offline". The later two-valued word
// overloads likewise map everything but their first enumerator to the second word.
std::string_view word(OstraFailure f) {
  return f == OstraFailure::Service ? "service" : "offline";
}

std::string_view word(SeatStatus s) {
  switch (s) {
    case SeatStatus::Preparing:
      return "preparing";
    case SeatStatus::Online:
      return "online";
    case SeatStatus::Offline:
      return "offline";
  }
  return "offline";
}

void write(json::Writer& w, const OstraSeat& v) {
  w.begin_object();
  w.member("seatLabel", v.seat_label).member("status", word(v.status)).member("online", v.online);
  w.end_object();
}

void write(json::Writer& w, const OstraComputer& v) {
  w.begin_object();
  w.member("id", v.id).member("name", v.name).member("managed", v.managed);
  w.member("requiresConfirm", v.requires_confirm);
  w.end_object();
}

void write(json::Writer& w, const OstraSession& v) {
  w.begin_object();
  w.member("id", v.id).member("title", v.title).member("state", v.state);
  w.member("online", v.online).member("updatedAt", v.updated_at);
  w.end_object();
}

void write(json::Writer& w, const OstraProject& v) {
  w.begin_object().member("name", v.name).member("sessions", v.sessions).end_object();
}

// failure follows the same word-or-null rule as the ChatgptAccountView reason.
void write(json::Writer& w, const OstraView& v) {
  w.begin_object();
  w.member("state", v.state).key("failure");
  if (v.failure) {
    w.string(word(*v.failure));
  } else {
    w.null();
  }
  w.member("seat", v.seat).member("computer", v.computer).member("projects", v.projects);
  w.end_object();
}

void write(json::Writer& w, const ProviderImportReply& v) {
  w.begin_object();
  w.member("added", v.added).member("already", v.already).member("nothing", v.nothing);
  w.member("failed", v.failed).member("keys", v.keys);
  w.end_object();
}

std::string_view word(CatalogSource s) {
  return s == CatalogSource::DataFolder ? "data_folder" : "built_in";
}

std::string_view word(HubDiscoveryState s) {
  return s == HubDiscoveryState::Ok ? "ok" : "unavailable";
}

// modelsFound is forced to 0 whenever discovery is not Ok, whatever models_found holds.
void write(json::Writer& w, const HubDiscoveryReply& v) {
  const std::uint64_t found = v.state == HubDiscoveryState::Ok ? v.models_found : 0;
  w.begin_object().member("state", word(v.state)).member("modelsFound", found).end_object();
}

std::string_view word(UpdateAction a) {
  return a == UpdateAction::Launched ? "launched" : "saved";
}

void write(json::Writer& w, const UpdateApplyReply& v) {
  w.begin_object();
  w.member("action", word(v.action)).member("package", v.package).member("version", v.version);
  w.member("fileName", v.file_name).member("folder", v.folder).member("installer", v.installer);
  w.end_object();
}

}  // namespace zovodevado::shell
