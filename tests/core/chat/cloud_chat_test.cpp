/*
 * Tests for the cloud chat helpers: the fixed instruction text, adding it to the system turn, the
 * exact request body, and the status-to-error table. The largest group covers the incremental
 * parser. parse_cloud_chunk keeps its state in a CloudReplyStream across calls, so each case feeds
 * a sequence of chunks to one stream and checks the result of every call. A last test runs the
 * parser over the real HTTP client against the account fake, with gates that release one piece at
 * a time.
 */
#include "core/chat/cloud_chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/net/http_client.h"
#include "core/platform/runtime.h"
#include "tests/core/platform/net/net_test_util.h"
#include "tests/fakes/account_service/fake_account_service.h"
#include "tests/support/test_support.h"

namespace zovodevado::chat {
namespace {

using ::testing::ElementsAre;

// Wraps one payload as a complete event: the "data: " prefix and the blank line that ends it, so
// each call yields exactly one event.
std::string ev(std::string_view payload) {
  return "data: " + std::string(payload) + "\n\n";
}
// Builds a choices[0].delta object holding one member; the text goes through nlohmann::json dump,
// so quotes and newlines arrive escaped, e.g. delta("content", "a\"b") carries {"content":"a\"b"}.
std::string delta(std::string_view member, std::string_view text) {
  return ev(R"({"choices":[{"index":0,"delta":{")" + std::string(member) +
            "\":" + nlohmann::json(text).dump() + "}}]}");
}
std::string content(std::string_view text) {
  return delta("content", text);
}

// Expected-value helpers: a Text update carries the text shown so far, a Thinking update carries
// empty text.
CloudUpdate text(std::string t) {
  return {CloudUpdate::Kind::Text, std::move(t)};
}
const CloudUpdate kThinking{CloudUpdate::Kind::Thinking, {}};

}  // namespace

// Lets gtest print updates readably in failure messages; it sits in the chat namespace, not the
// anonymous one, so argument-dependent lookup finds it next to CloudUpdate.
void PrintTo(const CloudUpdate& u, std::ostream* os) {
  *os << (u.kind == CloudUpdate::Kind::Thinking ? "Thinking" : "Text(\"" + u.text + "\")");
}

namespace {

Message msg(MessageRole role, std::string text) {
  Message m;
  m.role = role;
  m.content = std::move(text);
  return m;
}

// The sizes are byte counts of the UTF-8 texts, so the two-byte escape in the Spanish text counts
// twice.
TEST(CloudInstruction, ExactTexts) {
  EXPECT_EQ(cloud_instruction(false),
            "Answer directly and concisely. Do not deliberate at length before replying: give "
            "the answer first, and add detail only if it helps. Reply in the language the user "
            "writes in.");
  EXPECT_EQ(cloud_instruction(false).size(), 173u);
  EXPECT_EQ(cloud_instruction(true),
            "Responda de forma directa y concisa. No delibere largo rato antes de contestar: "
            "d\xC3\xA9 primero la respuesta y agregue detalle solo si ayuda. Responda en el "
            "idioma en que escribe el usuario.");
  EXPECT_EQ(cloud_instruction(true).size(), 186u);
}

// The cloud turns must match build_chat_turns exactly, except for the first (system) turn, which
// gains a newline and the instruction; both languages are checked.
TEST(BuildCloudChatTurns, InstructionOnTheSystemTurnOnly) {
  const std::vector<Message> history = {msg(MessageRole::User, "Hola"),
                                        msg(MessageRole::Assistant, "¡Hola!"),
                                        msg(MessageRole::User, "¿Qué tal?")};
  const auto plain = build_chat_turns(history, "March 5, 2026", ConversationCategory::Work,
                                      std::string_view("web"));
  for (const bool spanish : {false, true}) {
    SCOPED_TRACE(spanish);
    const auto turns = build_cloud_chat_turns(history, "March 5, 2026", ConversationCategory::Work,
                                              std::string_view("web"), spanish);
    ASSERT_EQ(turns.size(), plain.size());
    EXPECT_EQ(turns[0].role, "system");
    EXPECT_EQ(turns[0].content, plain[0].content + "\n" + std::string(cloud_instruction(spanish)));
    for (std::size_t i = 1; i < turns.size(); ++i)
      EXPECT_EQ(turns[i], plain[i]);
  }
}

// Keys come out in alphabetical order at each level ("content" before "role", "messages" before
// "model" before "stream"), and the escapes in the system text are kept byte for byte.
TEST(CloudChatBody, ExactBytes) {
  const std::vector<ChatTurn> turns = {{"system", "S\n\"x\""}, {"user", "Hi"}};
  EXPECT_EQ(
      cloud_chat_body(turns),
      R"({"messages":[{"content":"S\n\"x\"","role":"system"},{"content":"Hi","role":"user"}],)"
      R"("model":"deepseek-ai/DeepSeek-V4-Flash-0731","stream":true})");
}

// A Text update holds the whole visible reply, not the new piece: "Hi" followed by " there" gives
// Text("Hi there"). An empty optional means the chunk changed nothing shown.
TEST(ParseCloudChunk, Cases) {
  using Updates = std::vector<std::optional<CloudUpdate>>;
  const std::optional<CloudUpdate> none;
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Updates updates;
    bool done = false;
    bool error = false;
  };
  // Thinking is announced at most once and only before any text appears; reasoning that arrives
  // after text yields nothing. An error chunk sets the flag and its choices are ignored.
  const Case cases[] = {
      {"reasoning, then content, then more reasoning",
       {delta("reasoning_content", "Let me"), delta("reasoning_content", " think"), content("Hi"),
        delta("reasoning_content", "again"), content(" there")},
       {kThinking, none, text("Hi"), none, text("Hi there")}},
      {"\"reasoning\" counts when \"reasoning_content\" is not a text",
       {ev(R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"r"}}]})")},
       {kThinking}},
      {"an empty \"reasoning_content\" wins over \"reasoning\"",
       {ev(R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"r"}}]})")},
       {none}},
      {"<think> alone announces thinking once",
       {content("<think>"), content("plan"), content("</think>"), content("Answer")},
       {kThinking, none, none, text("Answer")}},
      {"text first never announces thinking",
       {content("Hi"), content("<think>x"), delta("reasoning_content", "r")},
       {text("Hi"), none, none}},
      {"white space at the end changes nothing shown",
       {content("Hi"), content(" \n ")},
       {text("Hi"), none}},
      {"an error chunk sets the flag and adds nothing",
       {ev(R"({"error":{"message":"x"},"choices":[{"delta":{"content":"no","reasoning":"r"}}]})")},
       {none},
       false,
       true},
      {"error null is read normally",
       {ev(R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})")},
       {text("ok")}},
      {"[DONE] with spaces", {content("a") + "data:  [DONE] \r\n\r\n"}, {text("a")}, true},
      {"payloads that are not JSON are skipped",
       {ev("{oops") + ev(R"({"choices":[{"delta":{"reasoning_content":"r"}}]} x)")},
       {none}},
      {"events split across pieces",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"He", "llo\"}}]}\r", "\n\n"},
       {none, none, text("Hello")}},
      {"usage is not read and changes nothing",
       {content("a"), ev(R"({"choices":[],"usage":{"completion_tokens":4}})")},
       {text("a"), none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh stream, so no state leaks from one case to the next.
    CloudReplyStream s;
    Updates got;
    for (const auto& chunk : c.chunks)
      got.push_back(parse_cloud_chunk(s, chunk));
    EXPECT_EQ(got, c.updates);
    EXPECT_EQ(s.done, c.done);
    EXPECT_EQ(s.error, c.error);
  }
}

// Reasoning deltas never reach raw. The <think> block stays in raw, but last_shown holds only the
// text after it, and both flags are left set.
TEST(ParseCloudChunk, ReasoningTextIsNeverKept) {
  CloudReplyStream s;
  (void)parse_cloud_chunk(s, delta("reasoning_content", "secret plan"));
  (void)parse_cloud_chunk(s, content("<think>hidden</think>Shown"));
  EXPECT_EQ(s.raw, "<think>hidden</think>Shown");
  EXPECT_EQ(s.last_shown, "Shown");
  EXPECT_TRUE(s.reasoning_seen);
  EXPECT_TRUE(s.thinking_announced);
}

// Only lower-case ASCII letters and underscores are kept, up to 40 bytes; 41 bytes, capitals,
// hyphens, digits, spaces, non-ASCII letters and empty input all give an empty result.
TEST(CloudErrorMember, OnlyShortLowerCaseWords) {
  const std::string forty(40, 'a');
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"usage_limit_reached", "usage_limit_reached"},
      {"weekly", "weekly"},
      {forty, forty},
      {forty + "a", ""},
      {"Usage_limit", ""},
      {"usage-limit", ""},
      {"limit2", ""},
      {"two words", ""},
      {"l\xC3\xADmite", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloud_error_member(c.in), c.out) << c.in;
}

// Only status 429 reads code and limit: usage_limit_reached with "weekly" gives the week limit and
// any other limit text gives the month limit, while any other code gives busy. 400, 413 and 422
// are always rejected, 401 means signed out, and every other status is unavailable even when the
// limit fields are set.
TEST(CloudError, Table) {
  struct Case {
    int status;
    std::string_view code;
    std::string_view limit;
    std::string_view want_code;
    std::string_view want_message;
  };
  constexpr std::string_view rejected =
      "Tovira cloud couldn't use that message. Try a shorter one, or start a new conversation.";
  constexpr std::string_view week =
      "You've reached this week's Tovira cloud limit. It comes back next week.";
  constexpr std::string_view month =
      "You've reached this month's Tovira cloud limit. It comes back next month.";
  constexpr std::string_view busy = "Tovira cloud is busy right now. Wait a moment and try again.";
  constexpr std::string_view unavailable =
      "Tovira cloud is unavailable right now. Try again in a moment.";
  const Case cases[] = {
      {400, "", "", "cloud_rejected", rejected},
      {413, "usage_limit_reached", "weekly", "cloud_rejected", rejected},
      {422, "", "", "cloud_rejected", rejected},
      {401, "usage_limit_reached", "", "signed_out", "Sign in to continue."},
      {429, "usage_limit_reached", "weekly", "cloud_limit_week", week},
      {429, "usage_limit_reached", "", "cloud_limit_month", month},
      {429, "usage_limit_reached", "monthly", "cloud_limit_month", month},
      {429, "", "weekly", "cloud_busy", busy},
      {429, "rate_limited", "", "cloud_busy", busy},
      {403, "", "", "cloud_unavailable", unavailable},
      {500, "usage_limit_reached", "weekly", "cloud_unavailable", unavailable},
      {503, "", "", "cloud_unavailable", unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const PublicError e = cloud_error(c.status, c.code, c.limit);
    EXPECT_EQ(e.code(), c.want_code);
    EXPECT_EQ(e.message(), c.want_message);
  }
}

// The account fake's pieces read through the real HTTP client: each piece is read before the
// next one is sent, so every update shows up on its own.
TEST(CloudChatOverHttp, PiecesArriveApart) {
  // The runtime supplies the executor for both the client and run_on.
  platform::Runtime rt;
  testing::FakeAccountService fake;
  testing::AccountReply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.pieces = {delta("reasoning_content", "hmm"), content("Hel"), content("lo") + ev("[DONE]")};
  // The opener below opens "piece#1" after the first update and "piece#2" after the second.
  reply.piece_gate = "piece";
  fake.enqueue("POST", std::string(kCloudChatPath), reply);
  // How many updates the reader has answered so far; a gate opens only once the reader has
  // answered for the piece before it, so no two pieces can reach the reader together.
  auto seen = std::make_shared<std::atomic<int>>(0);
  // Runs beside the runtime; if a wait gives up, its gate stays shut and the reader sees fewer
  // updates.
  std::thread opener([&] {
    if (testing::wait_until([&] { return *seen >= 1; })) fake.open_gate("piece#1");
    if (testing::wait_until([&] { return *seen >= 2; })) fake.open_gate("piece#2");
  });

  struct Read {
    std::vector<CloudUpdate> updates;
    CloudReplyStream stream;
    bool failed = false;
  };
  // The coroutine takes its arguments by value, so its frame owns them across every co_await.
  auto read = [](platform::net::HttpClient client, std::string url, std::string body,
                 std::shared_ptr<std::atomic<int>> count) -> boost::asio::awaitable<Read> {
    Read out;
    platform::net::Request req;
    req.method = "POST";
    req.url = std::move(url);
    req.body = std::move(body);
    auto sent = co_await client.send(std::move(req));
    // A missing response or any status other than 200 ends the read without parsing.
    if (!sent || sent->status() != 200) {
      out.failed = true;
      co_return out;
    }
    // The bound of 1000 stops a runaway read; normally [DONE] sets stream.done first.
    for (int i = 0; i < 1000 && !out.stream.done; ++i) {
      auto piece = co_await sent->next_piece();
      // An empty optional or a false inner value both end the loop.
      if (!piece || !*piece) break;
      if (auto u = parse_cloud_chunk(out.stream, **piece)) {
        out.updates.push_back(*u);
        // Counting only real updates is what lets the opener release the next gate.
        ++*count;
      }
    }
    co_return out;
  };
  platform::net::HttpClient client(rt.executor(), {});
  const std::vector<ChatTurn> turns = {{"system", "s"}, {"user", "Hi"}};
  const auto r = testing::run_on(rt, read(client, fake.base_url() + std::string(kCloudChatPath),
                                          cloud_chat_body(turns), seen));
  // Joined after run_on returns, so the opener cannot outlive fake or seen.
  opener.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->failed);
  // Reasoning gives Thinking, then "Hel", then the cumulative "Hello"; the last piece carries both
  // its content and [DONE].
  EXPECT_THAT(r->updates, ElementsAre(kThinking, text("Hel"), text("Hello")));
  EXPECT_TRUE(r->stream.done);
  // Exactly one request was sent, and its body matches cloud_chat_body byte for byte.
  const auto reqs = fake.requests_to("POST", kCloudChatPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, cloud_chat_body(turns));
}

}  // namespace
}  // namespace zovodevado::chat
