#include "core/chat/stream.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zovodevado::chat {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> feed(std::initializer_list<std::string_view> pieces) {
  SseLineBuffer buffer;
  std::vector<std::string> all;
  for (auto p : pieces) {
    auto got = sse_data_lines(buffer, p);
    all.insert(all.end(), got.begin(), got.end());
  }
  return all;
}

TEST(SseDataLines, PayloadsOfDataLines) {
  struct Case {
    std::string_view bytes;
    std::vector<std::string> payloads;
  };
  const Case cases[] = {
      {"data: hello\r\n", {"hello"}},
      {"data:x\n", {"x"}},
      {"data:  x\n", {" x"}},
      {"data:\n", {""}},
      {"Data: x\n", {}},
      {": keep-alive\n", {}},
      {"event: message\nid: 4\n\ndata: a\ndata: b\n", {"a", "b"}},
      {"data: no line end yet", {}},
      {"data: a\rdata: b\n", {"a\rdata: b"}},  // a lone CR does not end a line
      {"data: \xff\xfe ok\n", {"\xEF\xBF\xBD\xEF\xBF\xBD ok"}},
      {"data: \xe2\x82\n", {"\xEF\xBF\xBD"}},  // a cut sequence is one replacement
      {"dat\n", {}},
  };
  for (const auto& c : cases) {
    SseLineBuffer buffer;
    EXPECT_EQ(sse_data_lines(buffer, c.bytes), c.payloads) << c.bytes;
  }
}

TEST(SseDataLines, LinesSplitAcrossPieces) {
  SseLineBuffer buffer;
  EXPECT_THAT(sse_data_lines(buffer, "da"), IsEmpty());
  EXPECT_THAT(sse_data_lines(buffer, "ta: hi\n"), ElementsAre("hi"));
  EXPECT_EQ(buffer.pending, "");

  // A CR at the end of one piece and the LF at the start of the next are one line ending.
  EXPECT_THAT(feed({"data: one\r", "\ndata: two\r\n"}), ElementsAre("one", "two"));
  // A character cut between pieces is joined before decoding.
  EXPECT_THAT(feed({"data: \xc3", "\xa9\n"}), ElementsAre("\xc3\xa9"));
  EXPECT_THAT(feed({"data: a\nda", "ta: b\n", "\n", "data: c"}), ElementsAre("a", "b"));
}

TEST(VisibleReplyText, Examples) {
  struct Case {
    std::string_view raw;
    std::string_view visible;
  };
  const Case cases[] = {
      {"Hello <thi", "Hello"},
      {"Hello <think>", "Hello"},
      {"a < b", "a < b"},
      {"x <", "x"},
      {"planning\u2026</think>Answer", "Answer"},
      {"<think>a</think>b<think>c", "b"},
      {"<tool_call>{...}</tool_call>Done", "Done"},
      {"<|im_start|>assistant", "assistant"},
      {"Hi\xEF\xBF\xBD", "Hi"},
      {"Hi\xEF\xBF\xBD\xEF\xBF\xBD", "Hi"},
      {"a\xEF\xBF\xBD b", "a\xEF\xBF\xBD b"},
      {"Hi <|im_e", "Hi"},
      {"Hi </tool_resp", "Hi"},
      {"Hi <think>x</think> there", "Hi  there"},
      {"a<tool_response>r</tool_response>b<|im_end|>", "ab"},
      {"note [Compacted summary of long content] end", "note  end"},
      {"[Compacted to fit local context.]\n  kept  ", "kept"},
      {"<b>bold</b>", "<b>bold</b>"},
      {"x <think> y", "x"},
      {"a</tool_call>b<tool_call>c</tool_call>d", "bd"},
      {"\u3000 wide space \u00a0", "wide space"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_reply_text(c.raw), c.visible) << c.raw;
}

TEST(StripTemplateMarkers, BlocksJoinedByRemovalAreRemovedToo) {
  // Removing the inner block joins "<thi" and "nk>" into an opening tag without a closing one.
  EXPECT_EQ(strip_template_markers("a<thi<think>x</think>nk>b"), "a");
  // Markers are removed one text after the other, without a second pass of the same marker.
  EXPECT_EQ(strip_template_markers("<|im_<|im_end|>end|>"), "<|im_end|>");
  // A closing tag alone hides everything before it only once.
  EXPECT_EQ(strip_template_markers("a</think>b</think>c"), "b</think>c");
}

TEST(HasTagPrefix, ProperPrefixesOfAngleTags) {
  const std::vector<std::string_view> tags = {"<think>", "[Compacted]", "</x>"};
  struct Case {
    std::string_view tail;
    bool expected;
  };
  const Case cases[] = {
      {"<", true},   {"<th", true},     {"<think>", false}, {"<thinker", false},
      {"[Comp", false}, {"</", true},   {"< b", false},     {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_tag_prefix(c.tail, tags), c.expected) << c.tail;
  EXPECT_FALSE(has_tag_prefix("<", {}));
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TrimRepeatedTail, Examples) {
  struct Case {
    std::string raw;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Intro: " + repeat("ab", 20), std::string("Intro: ab")},
      {"Intro: " + repeat("ab", 19), std::nullopt},
      {repeat("0123456789", 5), std::string("0123456789")},
      {repeat("0123456789", 4), std::nullopt},
      {"abcd", std::nullopt},
      {"", std::nullopt},
      {repeat("a", 40), std::string("a")},
      {repeat("a", 39), std::nullopt},
      // Characters, not bytes: ten copies of a four-character word with accents (40 characters,
      // 60 bytes); nine copies stay.
      {"x" + repeat("\u00e9t\u00e9 ", 10), std::string("x\u00e9t\u00e9 ")},
      {"x" + repeat("\u00e9t\u00e9 ", 9), std::nullopt},
      // The smallest period wins: "aaaa" blocks are also a period-1 loop.
      {"z" + repeat("aaaa", 12), std::string("za")},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_repeated_tail(c.raw), c.expected) << c.raw;
}

TEST(TrimRepeatedTail, PeriodsAbove256AreNotLookedFor) {
  std::string block;
  for (int i = 0; i < 257; ++i) block += static_cast<char>('a' + i % 26) + std::to_string(i % 7);
  std::string raw = repeat(block, 5);
  // The block is 514 characters long; no period up to 256 repeats, so nothing is cut.
  EXPECT_EQ(trim_repeated_tail(raw), std::nullopt);
}

TEST(ComputeGenStats, Rules) {
  using Clock = ReplyTiming::Clock;
  const Clock::time_point t0{};
  ReplyTiming one;
  one.started = t0;
  one.first_piece = t0 + std::chrono::milliseconds(500);
  one.last_piece = one.first_piece;
  one.pieces = 1;
  EXPECT_EQ(compute_gen_stats(one), std::nullopt);

  ReplyTiming reported = one;
  reported.reported_tokens = 120;
  reported.last_piece = *one.first_piece + std::chrono::seconds(4);
  auto stats = compute_gen_stats(reported);
  ASSERT_TRUE(stats);
  EXPECT_DOUBLE_EQ(stats->tokens_per_second, 29.75);
  EXPECT_DOUBLE_EQ(stats->time_to_first_token, 0.5);
  EXPECT_EQ(stats->token_count, 120u);
  EXPECT_FALSE(stats->is_estimate);

  ReplyTiming counted;
  counted.started = t0 + std::chrono::seconds(2);  // first piece before the start: 0, not negative
  counted.first_piece = t0;
  counted.last_piece = t0;
  counted.pieces = 7;
  stats = compute_gen_stats(counted);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->tokens_per_second, 0.0);
  EXPECT_EQ(stats->time_to_first_token, 0.0);
  EXPECT_TRUE(stats->is_estimate);
  counted.local_route = true;
  EXPECT_FALSE(compute_gen_stats(counted)->is_estimate);

  ReplyTiming no_first = counted;
  no_first.first_piece.reset();
  EXPECT_EQ(compute_gen_stats(no_first), std::nullopt);
  ReplyTiming reported_one = counted;
  reported_one.reported_tokens = 1;  // a reported count wins over the pieces
  EXPECT_EQ(compute_gen_stats(reported_one), std::nullopt);
}

// Replies that exercise every rule of the filter, fed in pieces of every size: after each piece
// the incremental filter must show exactly what a full recomputation shows.
const std::vector<std::string>& sample_replies() {
  static const std::vector<std::string> replies = {
      "<think>\nLet me think about this. a < b and c > d.\n</think>\n\nThe answer is **42**.\n"
      "Use `vector<int>` here.<|im_end|>",
      "planning the reply\u2026</think>Answer with caf\u00e9 and \u65e5\u672c<tool_call>{\"x\":1}"
      "</tool_call> done [Compacted summary of long content] end",
      "Hello <thi there <think>hidden</think> shown <tool_response>r</tool_response>"
      " and <|im_start|>assistant text \xEF\xBF\xBD tail\xEF\xBF\xBD",
      "a<thi<think>x</think>nk>b then ]]] and >>> and <<< [Compacted to fit local context.]",
      "  leading space, trailing space   \n",
      "code: if (a<b && b>c) { x[i] = y; } </think> after close <think> unclosed forever",
  };
  return replies;
}

TEST(VisibleTextFilter, PiecesOfEverySizeGiveTheWholeText) {
  for (const auto& reply : sample_replies()) {
    const std::string whole = visible_reply_text(reply);
    for (std::size_t size = 1; size <= reply.size(); ++size) {
      VisibleTextFilter filter;
      for (std::size_t pos = 0; pos < reply.size(); pos += size) {
        std::string_view piece = std::string_view(reply).substr(pos, size);
        std::string_view shown = filter.push(piece);
        ASSERT_EQ(shown, visible_reply_text(reply.substr(0, pos + piece.size())))
            << "reply " << reply << " piece size " << size << " at " << pos;
      }
      ASSERT_EQ(filter.visible(), whole) << "piece size " << size;
      ASSERT_EQ(filter.raw(), reply);
    }
  }
}

TEST(VisibleTextFilter, ResetReplacesTheRawReply) {
  VisibleTextFilter filter;
  filter.push("<think>x");
  EXPECT_EQ(filter.visible(), "");
  EXPECT_EQ(filter.reset("Intro: ab"), "Intro: ab");
  EXPECT_EQ(filter.push(" more"), "Intro: ab more");
}

}  // namespace
}  // namespace zovodevado::chat
