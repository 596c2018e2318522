/*
 * Fixes the JSON text the shell's reply writers return to the page for each command result. Plain
 * helpers cover null, booleans, strings, lists, optionals and generic JSON values. reply_record
 * writes each reply record type, and most results are compared with golden files under
 * app/replies. FakeRecord writes a one-member tag object, so in the goldens each nested record
 * slot shows only which tag landed where. Enum words are spot-checked with word() next to the
 * records that carry them.
 */
#include "app/shell/replies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/test_support.h"

namespace zovodevado::shell {
namespace {

using zovodevado::testing::compare_golden;

// Stand-ins for the records other subsystems own: the reply writers only place them.
struct FakeRecord {
  std::string tag;
};
// A single "tag" member keeps each nested slot recognisable in the golden text.
void write(json::Writer& w, const FakeRecord& r) {
  w.begin_object().member("tag", r.tag).end_object();
}

void expect_golden(std::string_view name, const std::string& text) {
  // An empty result means the text matched the golden file. The name is streamed so a failure
  // names the file.
  EXPECT_EQ(compare_golden("app/replies/" + std::string(name) + ".json", text), "") << name;
}

TEST(ReplyWriters, PlainValues) {
  EXPECT_EQ(reply_null(), "null");
  EXPECT_EQ(reply_flag(true), "true");
  EXPECT_EQ(reply_flag(false), "false");
  // Quote, newline and backslash are escaped, while "/" and the non-ASCII é are written as they
  // are.
  EXPECT_EQ(reply_text("a \"quoted\"\n\\ path/é"), R"("a \"quoted\"\n\\ path/é")");
  // An empty list is "[]" whatever the element type.
  EXPECT_EQ(reply_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(reply_list(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(reply_list(std::vector<AllowListEntry>{}), "[]");
  // An empty optional is written as null.
  EXPECT_EQ(reply_optional(std::optional<WorkspaceChoice>{}), "null");
  // Generic values write every object's keys in ascending byte order.
  const auto v =
      nlohmann::json::parse(R"({"type":"x","data":{"b":1,"B":2,"a":[{"z":0,"y":1}]},"id":3})");
  // Ordering is by byte: "B" (0x42) sorts before "a" (0x61) and "b". Arrays keep their element
  // order, while objects inside them are still sorted.
  EXPECT_EQ(reply_value(v), R"({"data":{"B":2,"a":[{"y":1,"z":0}],"b":1},"id":3,"type":"x"})");
}

TEST(ReplyRecords, SignIn) {
  // A default AuthStatus is the signed-out form.
  expect_golden("auth_status_signed_out", reply_record(AuthStatus<FakeRecord>{}));
  expect_golden("auth_status_signed_in",
                reply_record(AuthStatus<FakeRecord>{true, FakeRecord{"account"}, true}));
}

TEST(ReplyRecords, Chat) {
  // One base reply is varied step by step, so each golden differs from the last only in source,
  // model and served_by.
  ChatSendReply<FakeRecord> bare{FakeRecord{"user message"}, "a-1",        "Title \"one\"",
                                 ReplySource::Local,         std::nullopt, std::nullopt};
  expect_golden("chat_send_bare", reply_record(bare));
  ChatSendReply<FakeRecord> full = bare;
  full.source = ReplySource::Server;
  full.model = "qwen";
  full.served_by = "Desk PC";
  expect_golden("chat_send_server", reply_record(full));
  full.source = ReplySource::Cloud;
  // Clearing served_by checks how the cloud source writes an absent optional.
  full.served_by.reset();
  expect_golden("chat_send_cloud", reply_record(full));

  expect_golden("app_info", reply_record(AppInfo{"0.3.12", "linux", "Tovira Lite", true, false}));
  expect_golden("velka_cloud_view", reply_record(VelkaCloudView{true, false, true, false, true}));

  // One added file has no data URL and one has one, and a problem pairs a code with a file name.
  // The empty outcome fixes how empty lists are written.
  AttachOutcome outcome;
  outcome.added.push_back({"f-1", "notes.txt", false, std::nullopt});
  outcome.added.push_back({"f-2", "cat.jpg", true, "data:image/jpeg;base64,AAAA"});
  outcome.problems.push_back({"too_large", "movie.mkv"});
  expect_golden("attach_outcome", reply_record(outcome));
  expect_golden("attach_outcome_empty", reply_record(AttachOutcome{}));
}

TEST(ReplyRecords, Agents) {
  expect_golden("agent_start", reply_record(AgentStartReply<FakeRecord>{
                                   true, "project", FakeRecord{"engine"}, false, "off"}));
  expect_golden("agent_availability_ready",
                reply_record(AgentAvailabilityReply{AgentAvailability::Ready, {"gpt-5", "o3"}}));
  expect_golden("agent_availability_signed_out",
                reply_record(AgentAvailabilityReply{AgentAvailability::SignedOut, {}}));

  // A fresh session sets only its id and models, leaving every other member at its default.
  AgentSessionOpened<FakeRecord> fresh;
  fresh.session_id = "s-1";
  fresh.models = FakeRecord{"models"};
  expect_golden("agent_session_opened_fresh", reply_record(fresh));
  AgentSessionOpened<FakeRecord> busy = fresh;
  busy.client_id = "c-9";
  busy.has_active_prompt = true;
  // Replayed events are raw JSON, and the second one is an array, not an object.
  busy.events.push_back(RawJson::from(nlohmann::json::parse(R"({"type":"t","data":{},"id":1})")));
  busy.events.push_back(RawJson::from(nlohmann::json::parse("[1,null]")));
  // A negative event id checks that the value is written as signed.
  busy.last_event_id = -4;
  busy.event_epoch = "e-2";
  expect_golden("agent_session_opened_replay", reply_record(busy));

  expect_golden("workspace_view", reply_record(WorkspaceView{"/home/u/p", "p"}));
  expect_golden(
      "workspace_choice",
      reply_optional(std::optional<WorkspaceChoice>(WorkspaceChoice{true, "/home/u/q", "q"})));
  expect_golden("allow_list",
                reply_list(std::vector<AllowListEntry>{{"/p", "npm test"}, {"/q", "make"}}));
  expect_golden("ask_answer", reply_record(AskAnswerReply{3}));

  expect_golden("chatgpt_account_signed_in",
                reply_record(ChatgptAccountView{ChatgptState::Chatgpt, "me@example.com", "plus",
                                                std::nullopt, false}));
  // In the unavailable view both account members are empty and a reason is set.
  expect_golden("chatgpt_account_unavailable",
                reply_record(ChatgptAccountView{ChatgptState::Unavailable, std::nullopt,
                                                std::nullopt, ChatgptReason::NotRunning, true}));
  // ChatgptState words are camelCase, such as apiKey and notApplicable.
  for (auto [s, w] : {std::pair{ChatgptState::ApiKey, "apiKey"},
                      std::pair{ChatgptState::NotApplicable, "notApplicable"},
                      std::pair{ChatgptState::SignedOut, "signedOut"}}) {
    EXPECT_EQ(word(s), w);
  }
  EXPECT_EQ(word(ChatgptReason::Installed), "installed");
  EXPECT_EQ(word(ChatgptReason::Remote), "remote");
  expect_golden("device_code", reply_record(DeviceCodeReply{"ABCD-1234"}));
}

TEST(ReplyRecords, ComputersAndHosting) {
  using Open = RemoteOpenReply<FakeRecord>;
  // Pending and Denied write only a state member, so their exact text is checked inline.
  EXPECT_EQ(reply_record(Open{Open::Pending{}}), R"({"state":"pending"})");
  EXPECT_EQ(reply_record(Open{Open::Denied{}}), R"({"state":"denied"})");
  expect_golden("remote_open_connected", reply_record(Open{Open::Connected{FakeRecord{"link"}}}));
  expect_golden("remote_open_confirm",
                reply_record(Open{Open::Confirm{"pc-1", "Desk", "123456", "654321", "k"}}));

  // The unsupported host view fills only the reason, the detail and the audit file.
  HostView off;
  off.supported = false;
  off.unsupported_reason = "systemd is missing";
  off.detail = "Off";
  off.audit_file = "/data/activity.jsonl";
  expect_golden("host_view_unsupported", reply_record(off));
  HostView on;
  // A chained assignment sets all four flags to true.
  on.supported = on.enabled = on.installed = on.running = true;
  on.phase = "serving";
  on.detail = "Ready";
  on.off_reason = std::nullopt;
  on.account = "me@example.com";
  on.ostra_home = "/home/u/.local/share/zovodevado-ostra-host";
  on.roots = {"/home/u/a", "/home/u/b"};
  on.restricted = true;
  on.can_restrict = true;
  on.audit_file = "/x/activity.jsonl";
  expect_golden("host_view_running", reply_record(on));

  // A state with all three optionals absent and no projects.
  OstraView empty{"signed_out", std::nullopt, std::nullopt, std::nullopt, {}};
  expect_golden("ostra_view_empty", reply_record(empty));
  OstraView full;
  full.state = "ready";
  full.failure = OstraFailure::Offline;
  full.seat = OstraSeat{std::nullopt, SeatStatus::Preparing, false};
  full.computer = OstraComputer{"pc-2", "Laptop", true, false};
  // One session has no timestamp, and the second project has no sessions, so the goldens cover
  // both empty cases.
  full.projects.push_back({"site",
                           {{"s1", "Fix it", "idle", true, "2026-01-02T03:04:05Z"},
                            {"s2", "New", "running", false, std::nullopt}}});
  full.projects.push_back({"empty", {}});
  expect_golden("ostra_view_full", reply_record(full));
  EXPECT_EQ(word(OstraFailure::Service), "service");
  EXPECT_EQ(word(SeatStatus::Online), "online");
  EXPECT_EQ(word(SeatStatus::Offline), "offline");
}

TEST(ReplyRecords, ModelsHardwareAndImages) {
  // An empty server list and no choice, next to a populated list with a chosen record.
  ServersView<FakeRecord, FakeRecord> none{true, false, {}, std::nullopt, false};
  expect_golden("servers_view_empty", reply_record(none));
  ServersView<FakeRecord, FakeRecord> chosen{
      false, true, {{"d1"}, {"d2"}}, FakeRecord{"choice"}, true};
  expect_golden("servers_view_chosen", reply_record(chosen));
  expect_golden("provider_import", reply_record(ProviderImportReply{2, 1, false, true, 5}));

  HardwareScanReply<FakeRecord, FakeRecord, FakeRecord, FakeRecord> scan{
      {"snapshot"}, {"recommendation"},        true,         "2026-01-02T03:04:05Z",
      "2026-01-01", CatalogSource::DataFolder, {"settings"}, {"discovery"}};
  expect_golden("hardware_scan", reply_record(scan));
  EXPECT_EQ(word(CatalogSource::BuiltIn), "built_in");

  EXPECT_EQ(reply_record(HubDiscoveryReply{HubDiscoveryState::Ok, 12}),
            R"({"state":"ok","modelsFound":12})");
  // The unavailable state writes modelsFound as 0 even though 12 was passed in.
  EXPECT_EQ(reply_record(HubDiscoveryReply{HubDiscoveryState::Unavailable, 12}),
            R"({"state":"unavailable","modelsFound":0})")
      << "an unavailable hub found nothing";
  expect_golden("hub_discovery", reply_record(HubDiscoveryReply{HubDiscoveryState::Ok, 7}));

  ImageStatus<FakeRecord, FakeRecord> image{"here",      true,        std::nullopt, "installed",
                                            {"variant"}, {"license"}, false};
  expect_golden("image_status", reply_record(image));
  // Setting a message and clearing the availability flag gives the second image golden.
  image.message = "Needs 8 GB of memory.";
  image.available_here = false;
  expect_golden("image_status_message", reply_record(image));
}

TEST(ReplyRecords, Updates) {
  // The saved reply has no final value (nullopt), while the launched reply names gnome-software.
  expect_golden("update_apply_saved",
                reply_record(UpdateApplyReply{UpdateAction::Saved, "deb", "1.2.3",
                                              "zovodevado_1.2.3_amd64.deb", "/home/u/Downloads",
                                              std::nullopt}));
  expect_golden("update_apply_launched",
                reply_record(UpdateApplyReply{UpdateAction::Launched, "appimage", "1.2.3",
                                              "ZovodeVado.AppImage", "/tmp", "gnome-software"}));
}

}  // namespace
}  // namespace zovodevado::shell
