#pragma once
// The reply records of the command surface and the writers that turn a command's result into the
// JSON text the page receives. Replies are compact JSON written straight into one buffer, never
// through a generic JSON tree: keys in declaration order, a nullable field written as null when
// empty, an omittable field left out, non-finite numbers as null (json::Writer does the bytes).
//
// Records that embed a record of another subsystem (an account, a message, a settings record, a
// hardware snapshot, ...) take that record's type as a template parameter and write it with the
// owner's own `write(json::Writer&, const T&)`, so each form is written in exactly one place.
// Enumerated words that belong to another subsystem are carried as text.
//
// Pure values; writing is safe on any thread.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/json/writer.h"

namespace zovodevado::shell {

// A generic JSON value held as its compact text (objects with keys in ascending byte order),
// written back out as it stands. Built from a general value with from().
struct RawJson {
  std::string text = "null";
  static RawJson from(const nlohmann::json& value);
  friend bool operator==(const RawJson&, const RawJson&) = default;
};
void write(json::Writer& w, const RawJson& v);

// ---- Reply writers: a command's success value as its reply text ----

inline std::string reply_null() {
  return "null";
}
inline std::string reply_flag(bool b) {
  return b ? "true" : "false";
}
std::string reply_text(std::string_view s);
std::string reply_value(const nlohmann::json& v);

template <class T>
std::string reply_record(const T& record) {
  json::Writer w(json::Style::Compact);
  w.value(record);
  return w.take();
}
// null when there is no record.
template <class T>
std::string reply_optional(const std::optional<T>& record) {
  if (!record) return reply_null();
  return reply_record(*record);
}
// "[" elements "]"; the elements are records or texts.
template <class T>
std::string reply_list(const std::vector<T>& list) {
  json::Writer w(json::Style::Compact);
  w.value(list);
  return w.take();
}

// ---- Sign-in ----

// The reply of auth_status. `Account` is the account client's AccountInfo.
template <class Account>
struct AuthStatus {
  bool signed_in = false;
  std::optional<Account> account;
  bool offline = false;
};
template <class Account>
void write(json::Writer& w, const AuthStatus<Account>& s) {
  w.begin_object();
  w.member("signedIn", s.signed_in).member("account", s.account).member("offline", s.offline);
  w.end_object();
}

// ---- Chat ----

enum class ReplySource : std::uint8_t { Local, Cloud, Server };
std::string_view word(ReplySource s);

// The reply of chat_send. `Message` is the conversation store's message record.
template <class Message>
struct ChatSendReply {
  Message user_message;
  std::string assistant_message_id;
  std::string title;
  ReplySource source = ReplySource::Local;
  std::optional<std::string> model;      // left out when empty
  std::optional<std::string> served_by;  // left out when empty
};
template <class Message>
void write(json::Writer& w, const ChatSendReply<Message>& r) {
  w.begin_object();
  w.member("userMessage", r.user_message);
  w.member("assistantMessageId", r.assistant_message_id).member("title", r.title);
  w.member("source", word(r.source));
  w.member_if("model", r.model).member_if("servedBy", r.served_by);
  w.end_object();
}

// The reply of app_info.
struct AppInfo {
  std::string version;
  std::string platform;
  std::string model_name;
  bool agent_available = false;
  bool e2e = false;
};
void write(json::Writer& w, const AppInfo& v);

// The reply of velka_info, velka_refresh, velka_set_cloud and velka_consent.
struct VelkaCloudView {
  bool local_allowed = false;
  bool toggle_visible = false;
  bool cloud_chat = false;
  bool toggle_locked = false;
  bool consent = false;
};
void write(json::Writer& w, const VelkaCloudView& v);

struct AttachAdded {
  std::string id;
  std::string name;
  bool image = false;
  std::optional<std::string> thumbnail;  // null when none
};
void write(json::Writer& w, const AttachAdded& v);

struct AttachProblem {
  std::string kind;  // the word the file-adding commands chose
  std::string name;
};
void write(json::Writer& w, const AttachProblem& v);

// The reply of the file-adding commands of chat and agents.
struct AttachOutcome {
  std::vector<AttachAdded> added;
  std::vector<AttachProblem> problems;
};
void write(json::Writer& w, const AttachOutcome& v);

// ---- Agents ----

// The reply of agent_start. `Engine` is the agent engine's RuntimeSource.
template <class Engine>
struct AgentStartReply {
  bool running = false;
  std::string workspace_name;
  Engine engine;
  bool ostra = false;
  std::string remote_control;  // the engine's RemoteControlState word
};
template <class Engine>
void write(json::Writer& w, const AgentStartReply<Engine>& r) {
  w.begin_object();
  w.member("running", r.running).member("workspaceName", r.workspace_name);
  w.member("engine", r.engine).member("ostra", r.ostra).member("remoteControl", r.remote_control);
  w.end_object();
}

enum class AgentAvailability : std::uint8_t { Ready, SignedOut, Offline };
std::string_view word(AgentAvailability a);

// The reply of agent_availability; `models` is empty unless the state is Ready.
struct AgentAvailabilityReply {
  AgentAvailability state = AgentAvailability::Offline;
  std::vector<std::string> models;
};
void write(json::Writer& w, const AgentAvailabilityReply& v);

// The reply of agent_session_new and agent_session_open. `ModelsView` is the agents'
// AgentModelsView.
template <class ModelsView>
struct AgentSessionOpened {
  std::string session_id;
  std::optional<std::string> client_id;  // null when none
  bool has_active_prompt = false;
  std::vector<RawJson> events;                // the session's events to replay, as received
  std::optional<std::int64_t> last_event_id;  // null when none
  std::optional<std::string> event_epoch;     // null when none
  ModelsView models;
};
template <class ModelsView>
void write(json::Writer& w, const AgentSessionOpened<ModelsView>& r) {
  w.begin_object();
  w.member("sessionId", r.session_id).member("clientId", r.client_id);
  w.member("hasActivePrompt", r.has_active_prompt).member("events", r.events);
  w.member("lastEventId", r.last_event_id).member("eventEpoch", r.event_epoch);
  w.member("models", r.models);
  w.end_object();
}

// The reply of agent_workspace.
struct WorkspaceView {
  std::string path;
  std::string name;
};
void write(json::Writer& w, const WorkspaceView& v);

// The reply of agent_workspace_choose; the whole reply is null when no folder was chosen
// (reply_optional).
struct WorkspaceChoice {
  bool changed = false;
  std::string path;
  std::string name;
};
void write(json::Writer& w, const WorkspaceChoice& v);

struct AllowListEntry {
  std::string project;
  std::string key;
};
void write(json::Writer& w, const AllowListEntry& v);

// The reply of agent_answer_permission.
struct AskAnswerReply {
  std::uint64_t count = 0;
};
void write(json::Writer& w, const AskAnswerReply& v);

enum class ChatgptState : std::uint8_t { ApiKey, Chatgpt, NotApplicable, SignedOut, Unavailable };
enum class ChatgptReason : std::uint8_t { NotRunning, Installed, Remote };
std::string_view word(ChatgptState s);
std::string_view word(ChatgptReason r);

// The reply of chatgpt_account and chatgpt_sign_out.
struct ChatgptAccountView {
  ChatgptState state = ChatgptState::Unavailable;
  std::optional<std::string> email;     // null when none
  std::optional<std::string> plan;      // null when none
  std::optional<ChatgptReason> reason;  // null when none
  bool waiting = false;
};
void write(json::Writer& w, const ChatgptAccountView& v);

// The reply of chatgpt_sign_in_start.
struct DeviceCodeReply {
  std::string user_code;
};
void write(json::Writer& w, const DeviceCodeReply& v);

// ---- Computers and hosting ----

// The reply of remote_open: a tagged record whose `state` names the variant. `LinkView` is the
// remote computers' RemoteLinkView.
template <class LinkView>
struct RemoteOpenReply {
  struct Connected {
    LinkView info;
  };
  struct Confirm {
    std::string computer_id;
    std::string computer_name;
    std::string computer_number;
    std::string this_number;
    std::string key;
  };
  struct Pending {};
  struct Denied {};
  std::variant<Connected, Confirm, Pending, Denied> value = Pending{};
};
template <class LinkView>
void write(json::Writer& w, const RemoteOpenReply<LinkView>& r) {
  using Reply = RemoteOpenReply<LinkView>;
  w.begin_object();
  if (const auto* c = std::get_if<typename Reply::Connected>(&r.value)) {
    w.member("state", "connected").member("info", c->info);
  } else if (const auto* f = std::get_if<typename Reply::Confirm>(&r.value)) {
    w.member("state", "confirm").member("computerId", f->computer_id);
    w.member("computerName", f->computer_name).member("computerNumber", f->computer_number);
    w.member("thisNumber", f->this_number).member("key", f->key);
  } else if (std::holds_alternative<typename Reply::Pending>(r.value)) {
    w.member("state", "pending");
  } else {
    w.member("state", "denied");
  }
  w.end_object();
}

// The reply of the ostra_host_* commands. The words of `phase` and `off_reason` are the host's.
struct HostView {
  bool supported = false;
  std::optional<std::string> unsupported_reason;  // null when none
  bool enabled = false;
  bool installed = false;
  bool running = false;
  std::optional<std::string> phase;  // HostPhase word, null when none
  std::string detail;
  std::optional<std::string> off_reason;  // OffReason word, null when none
  std::optional<std::string> account;     // null when none
  std::optional<std::string> ostra_home;  // null when none
  std::vector<std::string> roots;
  bool restricted = false;
  bool can_restrict = false;
  std::string audit_file;
};
void write(json::Writer& w, const HostView& v);

enum class OstraFailure : std::uint8_t { Service, Offline };
enum class SeatStatus : std::uint8_t { Preparing, Online, Offline };
std::string_view word(OstraFailure f);
std::string_view word(SeatStatus s);

struct OstraSeat {
  std::optional<std::string> seat_label;  // null when none
  SeatStatus status = SeatStatus::Offline;
  bool online = false;
};
void write(json::Writer& w, const OstraSeat& v);

struct OstraComputer {
  std::string id;
  std::string name;
  bool managed = false;
  bool requires_confirm = false;
};
void write(json::Writer& w, const OstraComputer& v);

struct OstraSession {
  std::string id;
  std::string title;
  std::string state;
  bool online = false;
  std::optional<std::string> updated_at;  // null when none
};
void write(json::Writer& w, const OstraSession& v);

struct OstraProject {
  std::string name;
  std::vector<OstraSession> sessions;
};
void write(json::Writer& w, const OstraProject& v);

// The reply of ostra_state. `state` is the host's OstraState word.
struct OstraView {
  std::string state;
  std::optional<OstraFailure> failure;    // null when none
  std::optional<OstraSeat> seat;          // null when none
  std::optional<OstraComputer> computer;  // null when none
  std::vector<OstraProject> projects;
};
void write(json::Writer& w, const OstraView& v);

// ---- Models, hardware and images ----

// The reply of servers_view, servers_choose, servers_scan and servers_set_key. `Device` is the
// model servers' ServerDevice, `Choice` the settings' VelkaServer.
template <class Device, class Choice>
struct ServersView {
  bool enabled = false;
  bool scanning = false;
  std::vector<Device> devices;
  std::optional<Choice> choice;  // null when none
  bool gone = false;
};
template <class Device, class Choice>
void write(json::Writer& w, const ServersView<Device, Choice>& v) {
  w.begin_object();
  w.member("enabled", v.enabled).member("scanning", v.scanning).member("devices", v.devices);
  w.member("choice", v.choice).member("gone", v.gone);
  w.end_object();
}

// The reply of servers_import_tovira_code.
struct ProviderImportReply {
  std::uint64_t added = 0;
  std::uint64_t already = 0;
  bool nothing = false;
  bool failed = false;
  std::uint64_t keys = 0;
};
void write(json::Writer& w, const ProviderImportReply& v);

enum class CatalogSource : std::uint8_t { DataFolder, BuiltIn };
std::string_view word(CatalogSource s);

// The reply of hardware_scan; the four embedded records are the hardware check's and the
// settings'.
template <class Snapshot, class Recommendation, class Settings, class Discovery>
struct HardwareScanReply {
  Snapshot snapshot;
  Recommendation recommendation;
  bool first_run = false;
  std::string scanned_at;
  std::string catalog_updated;
  CatalogSource catalog_source = CatalogSource::BuiltIn;
  Settings settings;
  Discovery discovery;
};
template <class S, class R, class A, class D>
void write(json::Writer& w, const HardwareScanReply<S, R, A, D>& v) {
  w.begin_object();
  w.member("snapshot", v.snapshot).member("recommendation", v.recommendation);
  w.member("firstRun", v.first_run).member("scannedAt", v.scanned_at);
  w.member("catalogUpdated", v.catalog_updated).member("catalogSource", word(v.catalog_source));
  w.member("settings", v.settings).member("discovery", v.discovery);
  w.end_object();
}

enum class HubDiscoveryState : std::uint8_t { Ok, Unavailable };
std::string_view word(HubDiscoveryState s);

// The reply of hf_discover; `modelsFound` is written 0 whenever the state is unavailable.
struct HubDiscoveryReply {
  HubDiscoveryState state = HubDiscoveryState::Unavailable;
  std::uint64_t models_found = 0;
};
void write(json::Writer& w, const HubDiscoveryReply& v);

// The reply of image_status. The words and the two views are the image feature's.
template <class VariantView, class LicenseView>
struct ImageStatus {
  std::string availability;  // ImageScope word
  bool available_here = false;
  std::optional<std::string> message;  // null when none
  std::string setup;                   // ImageRuntimeState word
  VariantView variant;
  LicenseView license;
  bool loaded = false;
};
template <class V, class L>
void write(json::Writer& w, const ImageStatus<V, L>& s) {
  w.begin_object();
  w.member("availability", s.availability).member("availableHere", s.available_here);
  w.member("message", s.message).member("setup", s.setup).member("variant", s.variant);
  w.member("license", s.license).member("loaded", s.loaded);
  w.end_object();
}

// ---- Updates ----

enum class UpdateAction : std::uint8_t { Launched, Saved };
std::string_view word(UpdateAction a);

// The reply of update_apply. `package` is the updater's PackageKind word.
struct UpdateApplyReply {
  UpdateAction action = UpdateAction::Saved;
  std::string package;
  std::string version;
  std::string file_name;
  std::string folder;
  std::optional<std::string> installer;  // null when none
};
void write(json::Writer& w, const UpdateApplyReply& v);

}  // namespace zovodevado::shell
