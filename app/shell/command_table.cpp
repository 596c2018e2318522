/*
 * Holds the fixed list of commands the page can call: one CommandSpec per name with its mode, its
 * declared arguments (key and kind), what it uses, its reply kind and its reply type name.
 * Compile-time checks hold the array to a fixed size, sorted order and unique names. find_command
 * relies on these for a binary search that yields the row's index. command_table_json writes the
 * same rows as compact JSON, using the name functions at the end for mode, argument kind and reply
 * kind text.
 */
#include "app/shell/command_table.h"

#include <algorithm>

#include "core/base/json/writer.h"

namespace zovodevado::shell {

namespace {

using enum Mode;
using A = ArgKind;
using R = ReplyKind;

// Sorted by name; the order is checked at compile time below.
constexpr CommandSpec TABLE[] = {
    {"agent_answer_permission",
     Async,
     3,
     {{{"id", A::Text}, {"requestId", A::Text}, {"choice", A::Text}}},
     USES_HANDLE,
     R::Record,
     "AskAnswerReply"},
    {"agent_ask_allowlist", Sync, 0, {{}}, USES_NOTHING, R::List, "AllowListEntry"},
    {"agent_ask_before_running", Sync, 0, {{}}, USES_APP_STATE, R::Flag, ""},
    {"agent_ask_revoke",
     Sync,
     2,
     {{{"project", A::Text}, {"key", A::Text}}},
     USES_NOTHING,
     R::Flag,
     ""},
    {"agent_attach_clear", Sync, 0, {{}}, USES_APP_STATE, R::Null, ""},
    {"agent_attach_dropped",
     Async,
     0,
     {{}},
     USES_HANDLE | USES_APP_STATE,
     R::Record,
     "AttachOutcome"},
    {"agent_attach_pick",
     Async,
     1,
     {{{"title", A::Text}}},
     USES_HANDLE,
     R::Record,
     "AttachOutcome"},
    {"agent_attach_remove", Sync, 1, {{{"id", A::Text}}}, USES_APP_STATE, R::Null, ""},
    {"agent_availability", Async, 0, {{}}, USES_APP_STATE, R::Record, "AgentAvailabilityReply"},
    {"agent_cancel", Async, 1, {{{"id", A::Text}}}, USES_APP_STATE, R::Null, ""},
    {"agent_compact", Async, 1, {{{"id", A::Text}}}, USES_APP_STATE, R::Null, ""},
    {"agent_e2e_replay",
     Sync,
     2,
     {{{"sessionId", A::Text}, {"events", A::JsonList}}},
     USES_HANDLE,
     R::Never,
     ""},
    {"agent_engine", Sync, 0, {{}}, USES_APP_STATE, R::Record, "RuntimeSource"},
    {"agent_file_reveal",
     Async,
     1,
     {{{"path", A::Text}}},
     USES_HANDLE | USES_APP_STATE,
     R::Null,
     ""},
    {"agent_mark_onboarded", Sync, 0, {{}}, USES_APP_STATE, R::Null, ""},
    {"agent_models", Async, 1, {{{"id", A::Text}}}, USES_APP_STATE, R::Record, "AgentModelsView"},
    {"agent_permission",
     Async,
     3,
     {{{"id", A::Text}, {"requestId", A::Text}, {"option", A::OptText}}},
     USES_APP_STATE,
     R::Null,
     ""},
    {"agent_persona", Sync, 0, {{}}, USES_APP_STATE, R::Record, "Persona"},
    {"agent_prompt",
     Async,
     4,
     {{{"id", A::Text}, {"text", A::Text}, {"ostra", A::Flag}, {"attachments", A::OptTextList}}},
     USES_APP_STATE,
     R::Text,
     ""},
    {"agent_remote_control", Sync, 0, {{}}, USES_APP_STATE, R::Record, "RemoteControlStatus"},
    {"agent_session_leave", Sync, 0, {{}}, USES_APP_STATE, R::Null, ""},
    {"agent_session_new",
     Async,
     0,
     {{}},
     USES_HANDLE | USES_APP_STATE,
     R::Record,
     "AgentSessionOpened"},
    {"agent_session_open",
     Async,
     1,
     {{{"id", A::Text}}},
     USES_HANDLE | USES_APP_STATE,
     R::Record,
     "AgentSessionOpened"},
    {"agent_session_rename",
     Async,
     2,
     {{{"id", A::Text}, {"name", A::Text}}},
     USES_APP_STATE,
     R::Null,
     ""},
    {"agent_sessions_list", Async, 0, {{}}, USES_APP_STATE, R::List, "AgentSessionView"},
    {"agent_set_ask_before_running",
     Async,
     2,
     {{{"on", A::Flag}, {"sessionId", A::OptText}}},
     USES_APP_STATE,
     R::Flag,
     ""},
    {"agent_set_model",
     Async,
     2,
     {{{"id", A::Text}, {"modelId", A::Text}}},
     USES_APP_STATE,
     R::Record,
     "AgentModelsView"},
    {"agent_set_name", Async, 1, {{{"name", A::Text}}}, USES_APP_STATE, R::Record, "Persona"},
    {"agent_set_remote_control",
     Sync,
     1,
     {{{"on", A::Flag}}},
     USES_APP_STATE,
     R::Record,
     "RemoteControlStatus"},
    {"agent_start", Async, 0, {{}}, USES_APP_STATE, R::Record, "AgentStartReply"},
    {"agent_stop", Async, 0, {{}}, USES_APP_STATE, R::Null, ""},
    {"agent_supported_commands", Async, 1, {{{"id", A::Text}}}, USES_APP_STATE, R::JsonValue, ""},
    {"agent_workspace", Async, 0, {{}}, USES_APP_STATE, R::Record, "WorkspaceView"},
    {"agent_workspace_choose",
     Async,
     1,
     {{{"title", A::Text}}},
     USES_HANDLE | USES_APP_STATE,
     R::OptionalRecord,
     "WorkspaceChoice"},
    {"app_info", Sync, 0, {{}}, USES_APP_STATE, R::Record, "AppInfo"},
    {"auth_sign_out", Async, 0, {{}}, USES_APP_STATE | USES_VELKA_ATTACH, R::Null, ""},
    {"auth_start", Async, 1, {{{"email", A::Text}}}, USES_APP_STATE, R::Null, ""},
    {"auth_status", Async, 0, {{}}, USES_APP_STATE, R::Record, "AuthStatus"},
    {"auth_verify",
     Async,
     2,
     {{{"email", A::Text}, {"code", A::Text}}},
     USES_APP_STATE,
     R::Record,
     "AccountInfo"},
    {"chat_send",
     Async,
     4,
     {{{"conversationId", A::Text},
       {"text", A::Text},
       {"lang", A::OptText},
       {"attachments", A::OptTextList}}},
     USES_HANDLE | USES_APP_STATE,
     R::Record,
     "ChatSendReply"},
    {"chat_stop", Sync, 0, {{}}, USES_APP_STATE, R::Null, ""},
    {"chatgpt_account", Async, 0, {{}}, USES_APP_STATE, R::Record, "ChatgptAccountView"},
    {"chatgpt_open_page", Sync, 0, {{}}, USES_HANDLE | USES_APP_STATE, R::Null, ""},
    {"chatgpt_sign_in_cancel", Async, 0, {{}}, USES_APP_STATE, R::Null, ""},
    {"chatgpt_sign_in_start", Async, 0, {{}}, USES_APP_STATE, R::Record, "DeviceCodeReply"},
    {"chatgpt_sign_out", Async, 0, {{}}, USES_APP_STATE, R::Record, "ChatgptAccountView"},
    {"computers_list", Async, 0, {{}}, USES_APP_STATE, R::List, "ComputerView"},
    {"conv_create",
     Sync,
     1,
     {{{"category", A::OptText}}},
     USES_APP_STATE,
     R::Record,
     "Conversation"},
    {"conv_delete", Sync, 1, {{{"id", A::Text}}}, USES_APP_STATE, R::Null, ""},
    {"conv_get", Sync, 1, {{{"id", A::Text}}}, USES_APP_STATE, R::OptionalRecord, "Conversation"},
    {"conv_list", Sync, 0, {{}}, USES_APP_STATE, R::List, "Conversation"},
    {"conv_pin", Sync, 2, {{{"id", A::Text}, {"pinned", A::Flag}}}, USES_APP_STATE, R::Null, ""},
    {"conv_rename", Sync, 2, {{{"id", A::Text}, {"title", A::Text}}}, USES_APP_STATE, R::Null, ""},
    {"conv_set_category",
     Sync,
     2,
     {{{"id", A::Text}, {"category", A::Text}}},
     USES_APP_STATE,
     R::Null,
     ""},
    {"credentials_notice", Sync, 0, {{}}, USES_APP_STATE, R::Flag, ""},
    {"dictation_available", Async, 0, {{}}, USES_NOTHING, R::Flag, ""},
    {"dictation_cancel", Sync, 1, {{{"session", A::OptU64}}}, USES_HANDLE, R::Null, ""},
    {"dictation_done", Sync, 0, {{}}, USES_HANDLE, R::Null, ""},
    {"dictation_finish", Sync, 1, {{{"session", A::OptU64}}}, USES_NOTHING, R::Null, ""},
    {"dictation_start",
     Sync,
     2,
     {{{"locale", A::OptText}, {"session", A::OptU64}}},
     USES_HANDLE | USES_APP_STATE,
     R::Null,
     ""},
    {"e2e_report",
     Async,
     4,
     {{{"step", A::Text}, {"ok", A::Flag}, {"detail", A::Text}, {"done", A::Flag}}},
     USES_HANDLE,
     R::Null,
     ""},
    {"hardware_acknowledge", Sync, 0, {{}}, USES_APP_STATE, R::Null, ""},
    {"hardware_gate",
     Async,
     1,
     {{{"modelId", A::OptText}}},
     USES_APP_STATE,
     R::Record,
     "ModelGate"},
    {"hardware_scan",
     Async,
     1,
     {{{"refresh", A::OptFlag}}},
     USES_APP_STATE,
     R::Record,
     "HardwareScanReply"},
    {"hf_discover", Async, 0, {{}}, USES_APP_STATE, R::Record, "HubDiscoveryReply"},
    {"image_accept_license", Sync, 0, {{}}, USES_APP_STATE, R::Null, ""},
    {"image_data", Sync, 1, {{{"file", A::Text}}}, USES_APP_STATE, R::Text, ""},
    {"image_export", Sync, 1, {{{"file", A::Text}}}, USES_APP_STATE, R::Text, ""},
    {"image_install", Async, 0, {{}}, USES_HANDLE | USES_APP_STATE, R::Null, ""},
    {"image_install_cancel", Sync, 0, {{}}, USES_APP_STATE, R::Null, ""},
    {"image_is_request", Sync, 1, {{{"text", A::Text}}}, USES_NOTHING, R::Flag, ""},
    {"image_open_license", Sync, 0, {{}}, USES_APP_STATE, R::Null, ""},
    {"image_remove", Async, 0, {{}}, USES_APP_STATE, R::Null, ""},
    {"image_status",
     Async,
     2,
     {{{"lang", A::OptText}, {"context", A::OptText}}},
     USES_APP_STATE,
     R::Record,
     "ImageStatus"},
    {"model_choose",
     Async,
     1,
     {{{"variantId", A::OptText}}},
     USES_HANDLE | USES_APP_STATE,
     R::Null,
     ""},
    {"model_prepare", Async, 0, {{}}, USES_HANDLE, R::Null, ""},
    {"model_status", Sync, 0, {{}}, USES_APP_STATE, R::Record, "ChatModelStatus"},
    {"ostra_first_contact", Async, 1, {{{"deviceId", A::Text}}}, USES_APP_STATE, R::Flag, ""},
    {"ostra_host_activity",
     Sync,
     1,
     {{{"limit", A::OptU64}}},
     USES_NOTHING,
     R::List,
     "ActivityEntry"},
    {"ostra_host_add_folder",
     Async,
     1,
     {{{"title", A::Text}}},
     USES_HANDLE | USES_APP_STATE,
     R::Record,
     "HostView"},
    {"ostra_host_remove_folder",
     Async,
     1,
     {{{"path", A::Text}}},
     USES_APP_STATE,
     R::Record,
     "HostView"},
    {"ostra_host_set", Async, 1, {{{"on", A::Flag}}}, USES_APP_STATE, R::Record, "HostView"},
    {"ostra_host_set_restricted",
     Async,
     1,
     {{{"on", A::Flag}}},
     USES_APP_STATE,
     R::Record,
     "HostView"},
    {"ostra_host_view", Async, 0, {{}}, USES_APP_STATE, R::Record, "HostView"},
    {"ostra_state", Async, 0, {{}}, USES_APP_STATE, R::Record, "OstraView"},
    {"remote_cancel_open",
     Sync,
     2,
     {{{"shown", A::Flag}, {"openId", A::U64}}},
     USES_APP_STATE,
     R::Flag,
     ""},
    {"remote_close", Sync, 0, {{}}, USES_APP_STATE, R::Null, ""},
    {"remote_confirm",
     Async,
     2,
     {{{"deviceId", A::Text}, {"key", A::Text}}},
     USES_APP_STATE,
     R::Null,
     ""},
    {"remote_current", Sync, 0, {{}}, USES_APP_STATE, R::OptionalRecord, "RemoteLinkView"},
    {"remote_open",
     Async,
     2,
     {{{"deviceId", A::Text}, {"openId", A::U64}}},
     USES_HANDLE | USES_APP_STATE,
     R::Record,
     "RemoteOpenReply"},
    {"servers_choose",
     Sync,
     2,
     {{{"device", A::OptText}, {"model", A::OptText}}},
     USES_APP_STATE,
     R::Record,
     "ServersView"},
    {"servers_import_tovira_code",
     Async,
     0,
     {{}},
     USES_HANDLE | USES_APP_STATE,
     R::Record,
     "ProviderImportReply"},
    {"servers_scan",
     Async,
     1,
     {{{"manual", A::Flag}}},
     USES_HANDLE | USES_APP_STATE,
     R::Record,
     "ServersView"},
    {"servers_set_key",
     Async,
     2,
     {{{"device", A::Text}, {"key", A::Text}}},
     USES_HANDLE | USES_APP_STATE,
     R::Record,
     "ServersView"},
    {"servers_view", Sync, 0, {{}}, USES_APP_STATE, R::Record, "ServersView"},
    {"settings_get", Sync, 0, {{}}, USES_APP_STATE, R::Record, "AppSettings"},
    {"settings_set",
     Sync,
     1,
     {{{"patch", A::SettingsPatch}}},
     USES_APP_STATE,
     R::Record,
     "AppSettings"},
    {"ui_set_language", Sync, 1, {{{"lang", A::Text}}}, USES_APP_STATE, R::Null, ""},
    {"update_apply", Async, 0, {{}}, USES_HANDLE | USES_APP_STATE, R::Record, "UpdateApplyReply"},
    {"update_check", Async, 0, {{}}, USES_HANDLE | USES_APP_STATE, R::Record, "UpdateStatus"},
    {"update_status", Sync, 0, {{}}, USES_APP_STATE, R::Record, "UpdateStatus"},
    {"velka_attach_clear", Sync, 0, {{}}, USES_VELKA_ATTACH, R::Null, ""},
    {"velka_attach_dropped",
     Async,
     0,
     {{}},
     USES_HANDLE | USES_APP_STATE,
     R::Record,
     "AttachOutcome"},
    {"velka_attach_has", Sync, 1, {{{"ids", A::TextList}}}, USES_VELKA_ATTACH, R::List, "text"},
    {"velka_attach_pick",
     Async,
     1,
     {{{"title", A::Text}}},
     USES_HANDLE,
     R::Record,
     "AttachOutcome"},
    {"velka_attach_remove", Sync, 1, {{{"id", A::Text}}}, USES_VELKA_ATTACH, R::Null, ""},
    {"velka_consent",
     Async,
     1,
     {{{"agree", A::Flag}}},
     USES_APP_STATE,
     R::Record,
     "VelkaCloudView"},
    {"velka_import_summary",
     Sync,
     3,
     {{{"title", A::Text}, {"request", A::Text}, {"summary", A::Text}}},
     USES_APP_STATE,
     R::Record,
     "Conversation"},
    {"velka_info", Async, 0, {{}}, USES_APP_STATE, R::Record, "VelkaCloudView"},
    {"velka_refresh", Async, 0, {{}}, USES_HANDLE | USES_APP_STATE, R::Record, "VelkaCloudView"},
    {"velka_set_cloud",
     Async,
     1,
     {{{"on", A::Flag}}},
     USES_HANDLE | USES_APP_STATE,
     R::Record,
     "VelkaCloudView"},
};

// COMMAND_COUNT is declared elsewhere, so adding or removing a row also needs that constant
// changed, or the build stops here.
static_assert(std::size(TABLE) == COMMAND_COUNT);
// Names compare as byte strings, so an underscore sorts before any lowercase letter:
// "agent_session_rename" comes before "agent_sessions_list", and "chat_send" before
// "chatgpt_account". A row out of order fails the build instead of making lower_bound miss it.
static_assert(std::ranges::is_sorted(TABLE, {}, &CommandSpec::name));
// In a sorted array equal names would be neighbours, so finding no equal neighbours proves each
// name appears once and has exactly one index.
static_assert(std::ranges::adjacent_find(TABLE, {}, &CommandSpec::name) == std::end(TABLE));

// Names are 8 to 28 bytes long; anything else is refused before the search.
constexpr std::size_t SHORTEST_NAME =
    std::ranges::min(TABLE, {}, [](const CommandSpec& c) { return c.name.size(); }).name.size();
// Both bounds are computed from the rows at compile time, so a new shortest or longest name widens
// the accepted range with no further edit.
constexpr std::size_t LONGEST_NAME =
    std::ranges::max(TABLE, {}, [](const CommandSpec& c) { return c.name.size(); }).name.size();

}  // namespace

// The rows in sorted order; an index from find_command points into this span.
std::span<const CommandSpec> command_table() {
  return TABLE;
}

// Example: "conv_get" passes the length check, lower_bound lands on its row and its index is
// returned. "conv_gets" lands on "conv_list", the first larger name, so the equality check answers
// none.
std::optional<std::size_t> find_command(std::string_view name) {
  // Rejects text too short or too long to be any name before any string comparison.
  if (name.size() < SHORTEST_NAME || name.size() > LONGEST_NAME) return std::nullopt;
  const auto* it = std::ranges::lower_bound(TABLE, name, {}, &CommandSpec::name);
  // lower_bound gives the first row not less than the name, so a miss either runs off the end or
  // lands on a different name.
  if (it == std::end(TABLE) || it->name != name) return std::nullopt;
  return static_cast<std::size_t>(it - std::begin(TABLE));
}

// One array element per row, in table order, shaped as
// {"name","mode","args":[{"key","kind","optional"}],"reply","replyType"}. For "conv_pin" that is
// mode "sync", args id (text) and pinned (flag), reply "null" and an empty replyType.
std::string command_table_json() {
  json::Writer w(json::Style::Compact);
  w.begin_array();
  for (const CommandSpec& c : TABLE) {
    // key("args") must come before begin_array so that the array becomes that member's value.
    w.begin_object().member("name", c.name).member("mode", mode_name(c.mode)).key("args");
    w.begin_array();
    // Arguments are written in declared order.
    for (const ArgSpec& a : c.arguments()) {
      w.begin_object().member("key", a.key).member("kind", arg_kind_name(a.kind));
      // The optional field is derived from the kind by is_optional and is not stored per row.
      w.member("optional", is_optional(a.kind)).end_object();
    }
    w.end_array();
    // replyType is written even when empty, as for flag and null replies, so every element has the
    // same members.
    w.member("reply", reply_kind_name(c.reply)).member("replyType", c.reply_type);
    w.end_object();
  }
  w.end_array();
  // take() hands over the writer's text once the outer array is closed.
  return w.take();
}

// Any mode other than Sync is named "async".
std::string_view mode_name(Mode m) {
  return m == Mode::Sync ? "sync" : "async";
}

// These names appear as each argument's kind in command_table_json.
std::string_view arg_kind_name(ArgKind k) {
  switch (k) {
    case ArgKind::Text:
      return "text";
    case ArgKind::OptText:
      return "optional text";
    case ArgKind::Flag:
      return "flag";
    case ArgKind::OptFlag:
      return "optional flag";
    case ArgKind::U64:
      return "unsigned integer";
    case ArgKind::OptU64:
      return "optional unsigned integer";
    case ArgKind::TextList:
      return "list of texts";
    case ArgKind::OptTextList:
      return "optional list of texts";
    case ArgKind::JsonList:
      return "list of JSON values";
    case ArgKind::SettingsPatch:
      return "SettingsPatch";
  }
  // Reached only by a value outside the listed enumerators, which is named as plain text.
  return "text";
}

// These names become the reply field of command_table_json.
std::string_view reply_kind_name(ReplyKind k) {
  switch (k) {
    case ReplyKind::Null:
      return "null";
    case ReplyKind::Flag:
      return "flag";
    case ReplyKind::Text:
      return "text";
    case ReplyKind::Record:
      return "record";
    case ReplyKind::OptionalRecord:
      return "optional record";
    case ReplyKind::List:
      return "list";
    case ReplyKind::JsonValue:
      return "JSON value";
    case ReplyKind::Never:
      return "never";
  }
  // A value outside the listed enumerators is named "null".
  return "null";
}

}  // namespace zovodevado::shell
