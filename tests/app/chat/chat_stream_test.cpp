/*
 * Checks that the payloads sent while a reply grows are byte for byte the ones shell::payload_text
 * gives for a ChatStreamEvent built field by field. Each case is a list of steps. sent_payloads
 * runs the steps on one StreamProgress over a RecordingSink, and written builds the expected
 * payload for each step, so the two lists are compared index by index. The cases cover texts that
 * shrink, change or split inside multi-byte characters, escaping in ids and text, and a long
 * pseudo-random run. One more test checks that with no sink the pieces are still counted.
 */
#include "app/chat_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/events.h"
#include "core/base/error.h"
#include "tests/app/chat/chat_fixture.h"

namespace zovodevado::app::testing {
namespace {

// One call on a stream: a shown text through flush_stream_text, or a chunk through
// emit_chat_stream (the error, thinking and final chunks of a turn).
struct Step {
  // Shown goes through flush_stream_text; the other three go through emit_chat_stream with the
  // done, error and thinking arguments that written mirrors.
  enum class Kind : std::uint8_t { Shown, Thinking, Failed, Final } kind = Kind::Shown;
  std::string text;
};
Step shown(std::string t) {
  return {Step::Kind::Shown, std::move(t)};
}

// The payload the general writer gives for a chunk.
std::string written(const ChatStreamContext& c, const Step& s) {
  ChatStreamEvent e;
  e.conversation_id = c.conversation_id;
  e.message_id = c.message_id;
  e.text = s.text;
  // Failed and Final both end the stream, but only Failed carries the error fields; their words
  // and code match the PublicError that sent_payloads passes.
  e.done = s.kind == Step::Kind::Final || s.kind == Step::Kind::Failed;
  e.thinking = s.kind == Step::Kind::Thinking;
  if (s.kind == Step::Kind::Failed) {
    e.error = "The model stopped.";
    e.error_code = "generation_failed";
  }
  return shell::payload_text(e);
}

// Runs the steps on one stream and answers the payloads sent, in order.
std::vector<std::string> sent_payloads(const ChatStreamContext& base,
                                       const std::vector<Step>& steps) {
  RecordingSink sink;
  ChatStreamContext context = base;
  // The sink is set on a copy, so the caller's context keeps its nullptr and can be reused by
  // written and by the next run.
  context.sink = &sink;
  LockedReplyTiming timing;
  // One StreamProgress serves every Shown step, so what it keeps between texts carries from one
  // step to the next, as in a real reply.
  StreamProgress progress(context, timing);
  const PublicError failure = PublicError("generation_failed", "The model stopped.");
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::Kind::Shown:
        flush_stream_text(progress, s.text);
        break;
      case Step::Kind::Thinking:
        // Thinking and end chunks go to emit_chat_stream on the context directly, not through
        // progress.
        emit_chat_stream(context, s.text, false, nullptr, true);
        break;
      case Step::Kind::Failed:
        emit_chat_stream(context, s.text, true, &failure, false);
        break;
      case Step::Kind::Final:
        emit_chat_stream(context, s.text, true, nullptr, false);
        break;
    }
  }
  return sink.payloads("chat-stream");
}

void expect_same_as_writer(const ChatStreamContext& context, const std::vector<Step>& steps) {
  const std::vector<std::string> got = sent_payloads(context, steps);
  // Exactly one payload per step is required; a step that sent nothing or sent twice fails here,
  // before any contents are compared.
  ASSERT_EQ(got.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(got[i], written(context, steps[i])) << "step " << i;
  }
}

TEST(ChatStreamPayload, TextChunksMatchTheGeneralWriter) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"growing", {shown("He"), shown("Hello"), shown("Hello, world"), shown("Hello, world")}},
      {"cut after a repetition, then growing again",
       {shown("la la la la"), shown("la la"), shown("la la!"), shown("la la! ok")}},
      {"a text that does not extend the one before",
       {shown("abc"), shown("abd"), shown("xbdef"), shown("xbdefg")}},
      {"quotes, backslashes and control bytes",
       {shown("say \""), shown("say \"hi\\"), shown(std::string("say \"hi\\\"\n\t\r\b\f\x01", 15)),
        shown(std::string("say \"hi\\\"\n\t\r\b\f\x01\x1f\x7f </script>", 27))}},
      {"non-ASCII split inside characters",
       {shown("caf"), shown("caf\xC3"), shown("caf\xC3\xA9"), shown("caf\xC3\xA9 \xF0\x9F"),
        shown("caf\xC3\xA9 \xF0\x9F\x98"), shown("caf\xC3\xA9 \xF0\x9F\x98\x80!")}},
      {"U+2028 and U+2029 arriving a byte at a time",
       {shown("a\xE2"), shown("a\xE2\x80"), shown("a\xE2\x80\xA8"), shown("a\xE2\x80\xA8\xE2\x80"),
        shown("a\xE2\x80\xA8\xE2\x80\xA9 b")}},
      {"invalid UTF-8 kept as it came",
       {shown("x\x80"), shown("x\x80\xFF"), shown("x\x80\xFF\xC3"), shown("x\x80\xFF\xC3("),
        shown("x\x80\xFF\xC3(\xF4\x90\x80\x80")}},
      {"empty texts", {shown(""), shown("a"), shown(""), shown(""), shown("b")}},
      {"thinking between texts",
       {shown("Let"),
        {Step::Kind::Thinking, ""},
        shown("Let me"),
        {Step::Kind::Thinking, ""},
        shown("Let me see")}},
      {"a failed reply", {shown("Part"), shown("Partial \""), {Step::Kind::Failed, "Partial \""}}},
      {"the final chunk", {shown("Done"), {Step::Kind::Final, "Done."}}},
  };
  const ChatStreamContext plain{nullptr, "c-1", "m-1"};
  // The ids hold a quote, a backslash, U+2028 and an embedded NUL (the explicit length 3 keeps the
  // NUL), so id escaping is compared as well as text escaping.
  const ChatStreamContext odd_ids{nullptr, "c\"1\\\xE2\x80\xA8", std::string("m\n\0", 3)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_writer(plain, c.steps);
    expect_same_as_writer(odd_ids, c.steps);
  }
}

TEST(ChatStreamPayload, LongRandomGrowthAndCutsMatchTheGeneralWriter) {
  // Pieces of every kind the escaping treats differently, including halves of characters, so
  // that chunk boundaries fall everywhere.
  const std::vector<std::string> pieces = {
      "word ",        "\"",   "\\",           "\n",       std::string(1, '\0'),
      "\x1f",         "\xC3", "\xA9",         "\xE2\x80", "\xA8",
      "\xF0\x9F\x98", "\x80", "\xE4\xB8\xAD", "<tag>",    std::string(40, 'z')};
  // A fixed seed and a linear congruential step make the 400 steps the same on every run; the
  // shift drops the low bits before the modulo.
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  std::vector<Step> steps;
  std::string text;
  for (int i = 0; i < 400; ++i) {
    const std::uint32_t roll = next(10);
    // About one step in ten cuts the text to a random shorter length, possibly empty, and one in
    // ten flips a byte. The rest append zero to three pieces, so a step can also repeat the text
    // unchanged.
    if (roll == 0 && !text.empty()) {
      text.resize(next(static_cast<std::uint32_t>(text.size())));
    } else if (roll == 1 && !text.empty()) {
      // Same length, one byte changed: a text that does not extend the one before.
      text[next(static_cast<std::uint32_t>(text.size()))] ^= 0x21;
    } else {
      // next(4) gives 0 to 3 pieces.
      const std::uint32_t count = next(4);
      for (std::uint32_t k = 0; k < count; ++k)
        text += pieces[next(pieces.size())];
    }
    steps.push_back(shown(text));
  }
  expect_same_as_writer({nullptr, "conv", "msg"}, steps);
}

// With no sink, flush_stream_text still counts both growing texts in the timing, giving 2 pieces.
TEST(ChatStreamPayload, WithoutASinkNothingIsSentButPiecesCount) {
  ChatStreamContext context{nullptr, "c", "m"};
  LockedReplyTiming timing;
  StreamProgress progress(context, timing);
  flush_stream_text(progress, "a");
  flush_stream_text(progress, "ab");
  EXPECT_EQ(timing.timing.pieces, 2u);
}

}  // namespace
}  // namespace zovodevado::app::testing
