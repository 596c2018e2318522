/*
 * Checks how ChatModelStatus is written as JSON and how ModelStatusCell guards changes to it. The
 * text helper writes a status through a compact json::Writer, so each case can compare one whole
 * string. The cell tests call set, begin_preparing and read. They also call the conditional
 * setters, which take the version from an earlier read and act only if no set has happened since.
 */
#include "core/chat/model_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zovodevado::chat {
namespace {

// Renders a status through its write overload into a compact string, so the expected output can be
// spelled out exactly.
std::string text(const ChatModelStatus& s) {
  json::Writer w(json::Style::Compact);
  write(w, s);
  return w.take();
}

TEST(ChatModelStatus, WritesStateFirstAndOnlyItsOwnTexts) {
  // "state" is always written first. "backend", "model" and "message" appear only for ready or
  // failed, an absent model is left out rather than written as null, and quotes in a message are
  // escaped.
  const std::vector<std::pair<ChatModelStatus, std::string>> cases = {
      {ChatModelStatus{}, R"({"state":"idle"})"},
      {ChatModelStatus::of(ModelState::Preparing), R"({"state":"preparing"})"},
      {ChatModelStatus::of(ModelState::Starting), R"({"state":"starting"})"},
      {ChatModelStatus::of(ModelState::Unavailable), R"({"state":"unavailable"})"},
      {ChatModelStatus::of(ModelState::Cloud), R"({"state":"cloud"})"},
      {ChatModelStatus::of(ModelState::CloudOffline), R"({"state":"cloudOffline"})"},
      {ChatModelStatus::ready("cuda", "vuvuza-ruve"),
       R"({"state":"ready","backend":"cuda","model":"vuvuza-ruve"})"},
      {ChatModelStatus::ready("cpu", std::nullopt), R"({"state":"ready","backend":"cpu"})"},
      {ChatModelStatus::failed("Disk \"full\""), R"({"state":"failed","message":"Disk \"full\""})"},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(text(status), expected);
}

TEST(ModelStatusCell, StartAndConditionalSetFollowTheBusyAndChangeRules) {
  struct Case {
    ChatModelStatus from;
    bool begins;
  };
  // Preparation may begin from idle, unavailable, either cloud state or failed. Preparing,
  // starting and ready count as busy and leave the cell as it was.
  const std::vector<Case> cases = {
      {ChatModelStatus{}, true},
      {ChatModelStatus::of(ModelState::Unavailable), true},
      {ChatModelStatus::of(ModelState::Cloud), true},
      {ChatModelStatus::of(ModelState::CloudOffline), true},
      {ChatModelStatus::failed("x"), true},
      {ChatModelStatus::of(ModelState::Preparing), false},
      {ChatModelStatus::of(ModelState::Starting), false},
      {ChatModelStatus::ready("cpu", "m"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.from));
    ModelStatusCell cell;
    cell.set(c.from);
    EXPECT_EQ(cell.begin_preparing(), c.begins);
    EXPECT_EQ(cell.get(), c.begins ? ChatModelStatus::of(ModelState::Preparing) : c.from);
  }
}

TEST(ModelStatusCell, AReadingGoesStaleWithAnyChangeEvenToTheSameValue) {
  ModelStatusCell cell;
  const ModelStatusReading seen = cell.read();
  cell.set(ChatModelStatus{});  // same value, still a change
  // Both conditional calls reject the old version and leave the value idle.
  EXPECT_FALSE(cell.set_if_unchanged(seen.version, ChatModelStatus::of(ModelState::Cloud)));
  EXPECT_FALSE(cell.begin_preparing_if_unchanged(seen.version));
  EXPECT_EQ(cell.get(), ChatModelStatus{});

  const ModelStatusReading fresh = cell.read();
  EXPECT_TRUE(cell.set_if_unchanged(fresh.version, ChatModelStatus::of(ModelState::Cloud)));
  EXPECT_EQ(cell.get(), ChatModelStatus::of(ModelState::Cloud));
  const ModelStatusReading again = cell.read();
  EXPECT_TRUE(cell.begin_preparing_if_unchanged(again.version));
  // Busy now: an unchanged reading still does not start a second preparation.
  EXPECT_FALSE(cell.begin_preparing_if_unchanged(cell.read().version));
}

}  // namespace
}  // namespace zovodevado::chat
