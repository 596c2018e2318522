/*
 * Checks sse_data_lines, which takes a caller-owned buffer and one piece of an SSE body. It
 * returns the data payloads of the lines that piece completes and keeps any unfinished line in the
 * buffer for the next call. LineSplitter and utf8_lossy are tested on their own at the end.
 */
#include "core/platform/net/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zovodevado::platform::net {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Uses a fresh buffer per call, so an unterminated last line stays in that discarded buffer; the
// "incomplete last line waits" case relies on this.
std::vector<std::string> all_at_once(std::string_view body) {
  std::string buffer;
  return sse_data_lines(buffer, body);
}

TEST(SseDataLines, ReadsPayloadsByTheLineRules) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> payloads;
  };
  // The cases fix the line rules: only a lowercase "data:" prefix counts, a single leading space
  // is removed, LF or CRLF ends a line but a lone CR does not, and invalid UTF-8 is replaced.
  const std::vector<Case> cases = {
      {"one space removed", "data: a\n", {"a"}},
      {"only one space removed", "data:  a\n", {" a"}},
      {"no space", "data:a\n", {"a"}},
      {"empty payload counts", "data:\ndata: \n", {"", ""}},
      {"CRLF endings", "data: a\r\ndata: b\r\n", {"a", "b"}},
      {"lines of one event stay apart", "data: a\ndata: b\n\n", {"a", "b"}},
      {"other fields and comments dropped", "event: x\nid: 3\n: hi\nretry: 5\n\ndata: y\n", {"y"}},
      {"case-sensitive prefix", "Data: a\nDATA: b\n", {}},
      {"no colon is not data", "data\n", {}},
      {"lone CR is not a line end", "data: a\rdata: b\n", {"a\rdata: b"}},
      {"CR kept when not before LF", "data: a\r\r\n", {"a\r"}},
      {"invalid UTF-8 replaced", "data: a\xFF" "b\n", {"a\xEF\xBF\xBD" "b"}},
      {"truncated sequence replaced once", "data: \xE2\x82\n", {"\xEF\xBF\xBD"}},
      {"surrogate bytes replaced one by one", "data: \xED\xA0\x80\n",
       {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"incomplete last line waits", "data: a\ndata: b", {"a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(all_at_once(c.body), c.payloads) << c.name;
  }
}

// Whatever the cut, the payloads equal those of the whole body: every split point, including a
// CR at the end of one piece and its LF at the start of the next, and a character cut in two.
TEST(SseDataLines, EverySplitPointGivesTheSamePayloads) {
  const std::string body =
      "event: m\r\ndata: {\"a\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}\r\n\r\ndata:x\ndata: \xFF\n\n";
  const auto whole = all_at_once(body);
  ASSERT_EQ(whole.size(), 3u);
  // Two cut points i <= j split the body into three pieces, some possibly empty, so every pair of
  // split positions is tried. The buffer must end empty because the body ends with a line ending.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    for (std::size_t j = i; j <= body.size(); ++j) {
      std::string buffer;
      auto got = sse_data_lines(buffer, std::string_view(body).substr(0, i));
      for (auto& p : sse_data_lines(buffer, std::string_view(body).substr(i, j - i))) got.push_back(p);
      for (auto& p : sse_data_lines(buffer, std::string_view(body).substr(j))) got.push_back(p);
      ASSERT_EQ(got, whole) << "cut at " << i << " and " << j;
      EXPECT_THAT(buffer, IsEmpty());
    }
  }
}

TEST(SseDataLines, CrAtPieceEndThenLfIsOneLineEnding) {
  std::string buffer;
  EXPECT_THAT(sse_data_lines(buffer, "data: a\r"), IsEmpty());
  EXPECT_THAT(sse_data_lines(buffer, "\ndata: b\n"), ElementsAre("a", "b"));
}

TEST(LineSplitter, GivesCompleteLinesAndKeepsTheRest) {
  LineSplitter s;
  std::vector<std::string> lines;
  auto add = [&](std::string_view l) { lines.emplace_back(l); };
  s.push("a\r", add);
  s.push("\nb\n\nc", add);
  EXPECT_THAT(lines, ElementsAre("a", "b", ""));
  // "c" has no line ending yet, so it stays pending instead of being delivered.
  EXPECT_EQ(s.pending(), "c");
}

TEST(Utf8Lossy, KeepsValidTextAndReplacesMaximalInvalidParts) {
  EXPECT_EQ(utf8_lossy("plain \xC3\xA9 \xF0\x9F\x98\x80"), "plain \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong form
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");          // cut at the end
  EXPECT_EQ(utf8_lossy("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zovodevado::platform::net
