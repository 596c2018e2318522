/*
 * Checks the shell's UI event layer: the name table and which events go to every web view, how
 * emit_event, send_ui_event and broadcast_event pick a target, and the exact JSON text
 * payload_text writes for each payload type. RecordingSink keeps each emit call as a target, name
 * and payload, in call order, so tests can read back addressing and order. Expected payload bytes
 * live in golden files under app/events. FakeStats fills the chat statistics slot so
 * ChatStatsEvent can be written without the chat subsystem. The last test re-sorts several
 * hand-ordered payloads and expects the same bytes back.
 */
#include "app/shell/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/chat/conversations.h"
#include "tests/support/test_support.h"

namespace zovodevado::shell {
namespace {

using zovodevado::testing::compare_golden;

// Records what would reach the page.
class RecordingSink : public EventSink {
 public:
  // One captured emission; AddressedToUiOrToEveryWebView reads these by index, so their order is
  // the order of the emit calls.
  struct Sent {
    std::string target;  // a label, or "*" for every web view
    std::string name;
    std::string payload;
  };
  // Keeps the label exactly as passed, which lets tests check that addressed events go to "ui". It
  // returns a default Status, which the tests read as success through has_value(), so no failure
  // path is driven through this sink.
  Status emit_to(std::string_view label, std::string name, std::string payload) override {
    // Both emit methods take the same lock, so emits from several threads append one at a time.
    std::lock_guard lock(mu_);
    sent.push_back({std::string(label), std::move(name), std::move(payload)});
    return {};
  }
  Status emit_all(std::string name, std::string payload) override {
    std::lock_guard lock(mu_);
    // Broadcasts are stored under "*" so a test can tell them apart from a send to one label.
    sent.push_back({"*", std::move(name), std::move(payload)});
    return {};
  }
  // Tests read this directly, after every emit call has returned.
  std::vector<Sent> sent;

 private:
  std::mutex mu_;
};

// The chat turn's statistics record as the chat subsystem writes it (keys already ascending).
struct FakeStats {
  bool is_estimate = false;
  double time_to_first_token = 0;
  std::uint64_t token_count = 0;
  double tokens_per_second = 0;
};
// Members are written in ascending key order by hand. The last test re-sorts this output and
// expects identical bytes, so reordering these calls would fail it.
void write(json::Writer& w, const FakeStats& s) {
  w.begin_object();
  w.member("isEstimate", s.is_estimate).member("timeToFirstToken", s.time_to_first_token);
  w.member("tokenCount", s.token_count).member("tokensPerSecond", s.tokens_per_second);
  w.end_object();
}

// compare_golden returns an empty string on a match and otherwise some text. The name is streamed
// so a failure shows which golden file differed.
void expect_golden(std::string_view name, const std::string& text) {
  EXPECT_EQ(compare_golden("app/events/" + std::string(name) + ".json", text), "") << name;
}

// Walks every enum value from 0 to EVENT_COUNT - 1. Because the names go into a set, a repeated
// name would leave fewer than sixteen entries and fail the comparison.
TEST(Events, SixteenDistinctNames) {
  const std::set<std::string> expected = {
      "model-status",        "model-progress",     "chat-stream",     "chat-stats",
      "chat-searching",      "image-install",      "update-state",    "update-download",
      "dictation-state",     "agent-event",        "servers-changed", "remote-stage",
      "remote-reconnecting", "remote-reconnected", "remote-closed",   "chatgpt-login"};
  std::set<std::string> names;
  std::size_t broadcast = 0;
  for (std::size_t i = 0; i < EVENT_COUNT; ++i) {
    const auto e = static_cast<UiEvent>(i);
    names.insert(std::string(event_name(e)));
    if (is_broadcast(e)) ++broadcast;
  }
  EXPECT_EQ(names, expected);
  // Only the two update events go to every web view; every other event is addressed to one label.
  EXPECT_EQ(broadcast, 2u);
  EXPECT_TRUE(is_broadcast(UiEvent::UpdateState));
  EXPECT_TRUE(is_broadcast(UiEvent::UpdateDownload));
}

TEST(Events, AddressedToUiOrToEveryWebView) {
  RecordingSink sink;
  // A nullptr payload is written as the JSON literal null.
  EXPECT_TRUE(emit_event(sink, UiEvent::ServersChanged, nullptr).has_value());
  // This goes through the same emit_event call as the line above, yet it comes out under "*",
  // because UpdateDownload is a broadcast event.
  EXPECT_TRUE(emit_event(sink, UiEvent::UpdateDownload,
                         UpdateDownloadProgress{UpdateDownloadState::Saved, 10, 10})
                  .has_value());
  EXPECT_TRUE(send_ui_event(sink, UiEvent::ChatgptLogin, ChatgptLoginEvent{true}).has_value());
  EXPECT_TRUE(broadcast_event(sink, UiEvent::UpdateState,
                              nlohmann::json::parse(R"({"state":"idle","available":null})"))
                  .has_value());
  ASSERT_EQ(sink.sent.size(), 4u);
  EXPECT_EQ(sink.sent[0].target, "ui");
  EXPECT_EQ(sink.sent[0].name, "servers-changed");
  EXPECT_EQ(sink.sent[0].payload, "null");
  EXPECT_EQ(sink.sent[1].target, "*");
  EXPECT_EQ(sink.sent[1].name, "update-download");
  // Record fields keep the record's own order (state, done, total) and are not sorted.
  EXPECT_EQ(sink.sent[1].payload, R"({"state":"saved","done":10,"total":10})");
  EXPECT_EQ(sink.sent[2].target, "ui");
  EXPECT_EQ(sink.sent[2].payload, R"({"success":true})");
  EXPECT_EQ(sink.sent[3].target, "*");
  // The input had "state" before "available". Generic JSON is written with keys ascending, so the
  // order flips.
  EXPECT_EQ(sink.sent[3].payload, R"({"available":null,"state":"idle"})");
}

// A value-initialised progress gives the start golden. The downloading case uses 1048576 of
// 4294967296 bytes; 4294967296 is 2^32, so the counts must be written without 32-bit truncation.
TEST(EventPayloads, ImageInstall) {
  expect_golden("image_install_start", payload_text(ImageInstallProgress{}));
  expect_golden("image_install_progress",
                payload_text(ImageInstallProgress{ImageInstallState::Downloading, 1048576,
                                                  4294967296, std::nullopt}));
  // Only the failed case carries a message; the cancelled case keeps it empty to show how an
  // absent message is written.
  expect_golden("image_install_failed",
                payload_text(ImageInstallProgress{ImageInstallState::Failed, 0, 0,
                                                  "The download was interrupted."}));
  expect_golden("image_install_cancelled", payload_text(ImageInstallProgress{
                                               ImageInstallState::Cancelled, 0, 0, std::nullopt}));
  EXPECT_EQ(word(ImageInstallState::Done), "done");
}

TEST(EventPayloads, UpdateDownload) {
  const std::pair<UpdateDownloadState, const char*> words[] = {
      {UpdateDownloadState::Downloading, "downloading"},
      {UpdateDownloadState::Saved, "saved"},
      {UpdateDownloadState::Verified, "verified"},
      {UpdateDownloadState::Launched, "launched"},
      {UpdateDownloadState::Failed, "failed"}};
  // Fixes the lowercase word each download state writes as its state member.
  for (auto [s, w] : words)
    EXPECT_EQ(word(s), w);
  expect_golden("update_download",
                payload_text(UpdateDownloadProgress{UpdateDownloadState::Downloading, 512, 2048}));
}

TEST(EventPayloads, Dictation) {
  expect_golden("dictation_listening", payload_text(DictationStateEvent{true, std::nullopt}));
  expect_golden("dictation_stopped", payload_text(DictationStateEvent{false, std::nullopt}));
  // A stop can carry a reason. The word table below fixes the snake_case spelling, such as
  // no_text.
  expect_golden("dictation_no_text",
                payload_text(DictationStateEvent{false, DictationReason::NoText}));
  const std::pair<DictationReason, const char*> words[] = {
      {DictationReason::Cancelled, "cancelled"},
      {DictationReason::NoText, "no_text"},
      {DictationReason::Refused, "refused"},
      {DictationReason::Timeout, "timeout"},
      {DictationReason::Typed, "typed"}};
  for (auto [r, w] : words)
    EXPECT_EQ(word(r), w);
}

// The received JSON is wrapped unchanged in RawJson. Per the test's name, keys come out ascending
// at every depth, so the nested object {"z":1,"a":2} must be reordered too.
TEST(EventPayloads, AgentEventKeysComeOutAscending) {
  const auto received = nlohmann::json::parse(
      R"({"type":"message","data":{"text":"hi","Kind":"a","nested":{"z":1,"a":2}},"id":7})");
  expect_golden("agent_event", payload_text(AgentEventMessage{"s-1", RawJson::from(received)}));
}

// The three goldens cover the optional code and the optional link path, each present or absent.
TEST(EventPayloads, RemoteStage) {
  expect_golden(
      "remote_stage_trying",
      payload_text(RemoteStageEvent{RemoteStage::Trying, std::nullopt, LinkPath::Relay, "pc-1"}));
  expect_golden(
      "remote_stage_connecting",
      payload_text(RemoteStageEvent{RemoteStage::Connecting, std::nullopt, std::nullopt, "pc-1"}));
  expect_golden(
      "remote_stage_waiting",
      payload_text(RemoteStageEvent{RemoteStage::Waiting, "042 917", std::nullopt, "pc-1"}));
}

TEST(EventPayloads, GenericObjectsInAscendingKeyOrder) {
  expect_golden("chat_searching_started", payload_text(ChatSearchingEvent{"c-1", false, "m-1"}));
  expect_golden("chat_searching_done", payload_text(ChatSearchingEvent{"c-1", true, "m-1"}));
  expect_golden("chat_stats",
                payload_text(ChatStatsEvent<FakeStats>{"c-1", "m-2", {false, 0.25, 120, 42.5}}));
  // A NaN rate checks how a non-finite double is written, since JSON has no literal for it.
  expect_golden("chat_stats_not_finite",
                payload_text(ChatStatsEvent<FakeStats>{
                    "c-1", "m-2", {true, 0, 0, std::numeric_limits<double>::quiet_NaN()}}));
  expect_golden("remote_reconnecting", payload_text(RemoteReconnectingEvent{3, "pc-1", 9}));
  expect_golden("remote_reconnected",
                payload_text(RemoteReconnectedEvent{"pc-1", 9, LinkPath::Tailscale}));
  expect_golden("remote_closed", payload_text(RemoteClosedEvent{"gone", "pc-1", 9}));
  expect_golden("chatgpt_login", payload_text(ChatgptLoginEvent{false}));
  // A null payload on its own, as servers-changed sends it.
  expect_golden("servers_changed", payload_text(nullptr));
  EXPECT_EQ(word(LinkPath::Lan), "lan");
}

TEST(EventPayloads, ChatStreamKeepsItsKeyOrderAndLeavesOutEmptyPictureMembers) {
  using Chunk = ChatStreamEvent<chat::ImageRef>;
  // A piece of a reply: both error members null, no picture members at all.
  expect_golden("chat_stream_text", payload_text(Chunk{"c-1", "m-2", "Hello \"you\"", false,
                                                       std::nullopt, std::nullopt, false, {},
                                                       std::nullopt, false}));
  // Differs from the text chunk only by empty text and the seventh field set true.
  expect_golden("chat_stream_thinking", payload_text(Chunk{"c-1", "m-2", "", false, std::nullopt,
                                                           std::nullopt, true, {}, std::nullopt,
                                                           false}));
  // The failed chunk carries both an error message and a short code.
  expect_golden("chat_stream_failed",
                payload_text(Chunk{"c-1", "m-2", "", true, "Tovira Lite is not running.",
                                   "not_ready", false, {}, std::nullopt, false}));
  // A picture reply: images, kind and imageSetup appear after the fixed keys, in that order.
  expect_golden("chat_stream_picture",
                payload_text(Chunk{"c-1", "m-2", "Here it is.", true, std::nullopt, std::nullopt,
                                   false, {chat::ImageRef{"a.png", 512, 384, "a red fox", 7}},
                                   "image", true}));
}

TEST(EventPayloads, RecordsThatStandForGenericObjectsMatchTheSortedForm) {
  // Written by hand in ascending order; the sorted general value must agree byte for byte.
  const std::string texts[] = {
      payload_text(ChatSearchingEvent{"c", true, "m"}),
      payload_text(RemoteReconnectingEvent{1, "pc", 2}),
      payload_text(RemoteReconnectedEvent{"pc", 2, LinkPath::Lan}),
      payload_text(RemoteClosedEvent{"x", "pc", 2}),
      payload_text(ChatStatsEvent<FakeStats>{"c", "m", {true, 1.5, 3, 2.0}}),
  };
  // nlohmann parses the payload and json::to_compact writes it back. Any member out of ascending
  // order, or any number formatted differently (such as 2.0), would make the bytes differ.
  for (const auto& t : texts)
    EXPECT_EQ(json::to_compact(nlohmann::json::parse(t)), t);
}

}  // namespace
}  // namespace zovodevado::shell
