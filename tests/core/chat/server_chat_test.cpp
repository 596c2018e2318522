/*
 * Tests the streamed model-server chat path, from the client settings and the exact request body
 * through the chunk parser to a real HTTP client reading a scripted server.
 * `parse_server_chat_chunk` keeps all its state in one `ServerReplyStream`: the raw reply text,
 * the last usage count, and the done and error flags. So chunks must be fed in order into the same
 * stream, and half an event can finish in a later chunk. Each call answers the whole visible text
 * only when that text changed. The HTTP fixture runs one coroutine per request on its runtime and
 * counts answers in a shared counter, which another thread uses to pace gated pieces.
 */
#include "core/chat/server_chat.h"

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
#include "tests/fakes/openai_server/fake_openai_server.h"
#include "tests/support/test_support.h"

namespace zovodevado::chat {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Optional;

// Wraps a payload as one whole SSE event, for example ev("x") gives "data: x\n\n", so several
// events can be joined into one chunk by plain concatenation.
std::string ev(std::string_view payload) {
  return "data: " + std::string(payload) + "\n\n";
}
// Builds an event whose first choice's delta carries the text; the JSON dump quotes and escapes
// it, so text with quotes or newlines still makes a valid payload, e.g. content("Hi") carries
// "content":"Hi".
std::string content(std::string_view text) {
  return ev(R"({"choices":[{"index":0,"delta":{"content":)" + nlohmann::json(text).dump() + "}}]}");
}

// What every call of the reader answered, and the stream afterwards.
struct Fed {
  // One entry per chunk fed, not per event: several events in one chunk give at most one answer,
  // and nullopt marks a chunk that answered nothing.
  std::vector<std::optional<std::string>> shown;
  // The single stream every chunk goes through, so an event split across chunks is joined here.
  ServerReplyStream stream;
};
// Starts from a fresh stream each time; the way the test splits the chunks is the only control
// over where events and characters are cut.
Fed feed(const std::vector<std::string>& chunks) {
  Fed f;
  for (const auto& c : chunks)
    f.shown.push_back(parse_server_chat_chunk(f.stream, c));
  return f;
}

// Pins the client limits: a 10 s connect limit, a 180 s idle-read limit, zero redirects and no
// proxy taken from the environment.
TEST(ServerChatClient, LimitsAndNoProxyNoRedirects) {
  const platform::net::ClientOptions o = server_chat_client_options();
  EXPECT_EQ(o.connect_timeout, 10s);
  EXPECT_EQ(o.idle_read_timeout, 180s);
  EXPECT_EQ(o.total_timeout, 0ms);  // a long reply is never cut by a total limit
  EXPECT_EQ(o.max_redirects, 0);
  EXPECT_FALSE(o.proxy_from_environment);
}

// Expects byte-exact JSON: object members come out in sorted key order (content before role;
// messages, model, stream, stream_options), and escapes and multi-byte text pass through
// unchanged.
TEST(ServerChatBody, ExactBytesWithSortedMembers) {
  const std::vector<ChatTurn> turns = {
      {"system", "Be \"brief\".\nThanks"}, {"user", "Hi \xC3\xA9"}, {"assistant", "<b>"}};
  EXPECT_EQ(server_chat_body("qwen3:8b", turns),
            R"({"messages":[{"content":"Be \"brief\".\nThanks","role":"system"},)"
            "{\"content\":\"Hi \xC3\xA9\",\"role\":\"user\"},"
            R"({"content":"<b>","role":"assistant"}],"model":"qwen3:8b","stream":true,)"
            R"("stream_options":{"include_usage":true}})");
  // An empty turn list still yields an empty messages array and both streaming flags.
  EXPECT_EQ(server_chat_body("m", {}),
            R"({"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
}

TEST(ParseServerChatChunk, Cases) {
  using Shown = std::vector<std::optional<std::string>>;
  // The answer expected from a chunk that changed nothing visible.
  const auto none = std::optional<std::string>();
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // Each answer is the whole visible text so far, not the new delta: the first case answers
    // "Hello", then "Hello world".
    Shown shown;
    // All delta content as received, including markup that the visible text hides, as the
    // reasoning-block case shows.
    std::string raw;
    // The last usage report that is an unsigned 32-bit whole number; other values leave it as it
    // was.
    std::optional<std::uint32_t> tokens;
    bool done;
    bool error;
  };
  // Case order per row: name, chunks, answers, raw, tokens, done, error. In the first case the
  // half event " wor" waits in the stream until the second chunk completes it.
  const Case cases[] = {
      {"two events and half of a third",
       {content("Hel") + content("lo") + R"(data: {"choices":[{"delta":{"content":" wor)",
        "ld\"}}]}\n\n"},
       {"Hello", "Hello world"},
       "Hello world",
       {},
       false,
       false},
      {"error null is read normally",
       {ev(R"({"error":null,"choices":[{"delta":{"content":"ok"}}]})")},
       {"ok"},
       "ok",
       {},
       false,
       false},
      {"error object skips the content and usage",
       {ev(R"({"error":{"message":"boom"},"choices":[{"delta":{"content":"x"}}],)"
           R"("usage":{"completion_tokens":3}})")},
       {none},
       "",
       {},
       false,
       true},
      {"error text", {ev(R"({"error":"overloaded"})")}, {none}, "", {}, false, true},
      {"error false is not null", {ev(R"({"error":false})")}, {none}, "", {}, false, true},
      {"error flag stays once set",
       {ev(R"({"error":1})"), content("late")},
       {none, "late"},
       "late",
       {},
       false,
       true},
      {"usage-only final chunk",
       {content("Hi"), ev(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":42}})")},
       {"Hi", none},
       "Hi",
       42u,
       false,
       false},
      {"a later usage report replaces the earlier",
       {ev(R"({"usage":{"completion_tokens":5}})") + ev(R"({"usage":{"completion_tokens":7}})")},
       {none},
       "",
       7u,
       false,
       false},
      {"largest 32-bit count",
       {ev(R"({"usage":{"completion_tokens":4294967295}})")},
       {none},
       "",
       4294967295u,
       false,
       false},
      {"counts that are not unsigned 32-bit whole numbers are left out",
       {ev(R"({"usage":{"completion_tokens":4294967296}})") +
        ev(R"({"usage":{"completion_tokens":-1}})") + ev(R"({"usage":{"completion_tokens":3.0}})") +
        ev(R"({"usage":{"completion_tokens":"3"}})") +
        ev(R"({"usage":{"completion_tokens":1e2}})")},
       {none},
       "",
       {},
       false,
       false},
      {"content that only opens a reasoning block shows nothing",
       {content("<think>planning"), content(" more"), content("</think>Answer")},
       {none, none, "Answer"},
       "<think>planning more</think>Answer",
       {},
       false,
       false},
      {"[DONE] with spaces, payloads after it still read",
       {content("a") + "data:   [DONE]  \n\n" + content("b")},
       {"ab"},
       "ab",
       {},
       true,
       false},
      {"quoted [DONE] is JSON, not the end marker",
       {ev(R"("[DONE]")")},
       {none},
       "",
       {},
       false,
       false},
      {"CRLF line endings",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\ndata: [DONE]\r\n\r\n"},
       {"x"},
       "x",
       {},
       true,
       false},
      {"CR and LF in different pieces",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"y\"}}]}\r", "\n\r\n"},
       {none, "y"},
       "y",
       {},
       false,
       false},
      {"payloads that are not JSON are skipped whole",
       {ev("{not json}") + ev(R"({"choices":[{"delta":{"content":"lost"}}]} trailing)") +
        ev(R"({"choices":[{"delta":{"content":"a"}}],})") + content("kept")},
       {"kept"},
       "kept",
       {},
       false,
       false},
      {"other lines and other shapes add nothing",
       {": keep-alive\nevent: message\n\n" + ev(R"({"choices":[]})") + ev(R"({"choices":{}})") +
        ev(R"({"choices":[{"delta":{"content":null}}]})") + ev(R"({"choices":[{"delta":"x"}]})") +
        ev(R"({"choices":[{"message":{"content":"x"}}]})") + ev(R"({"choices":[1]})") +
        ev(R"({"choices":[{"delta":{"content":5}}]})") + ev("[1,2]") + ev("null")},
       {none},
       "",
       {},
       false,
       false},
      {"only the first choice counts",
       {ev(R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})")},
       {"a"},
       "a",
       {},
       false,
       false},
      {"a member given twice counts with its last value",
       {ev(R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})") +
        ev(R"({"error":{},"error":null,"choices":[{"delta":{"content":"b","content":"c"}}]})")},
       {"c"},
       "c",
       {},
       false,
       false},
      {"white space only at the end changes nothing shown",
       {content("Hi"), content("  \n")},
       {"Hi", none},
       "Hi  \n",
       {},
       false,
       false},
      {"escapes and non-ASCII text",
       {ev(R"({"choices":[{"delta":{"content":"caf\u00e9 \"q\"\n\ud83d\ude00"}}]})")},
       {"caf\xC3\xA9 \"q\"\n\xF0\x9F\x98\x80"},
       "caf\xC3\xA9 \"q\"\n\xF0\x9F\x98\x80",
       {},
       false,
       false},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, because all cases share one test.
    SCOPED_TRACE(c.name);
    // Each case runs on its own fresh stream, so no state leaks between rows.
    const Fed f = feed(c.chunks);
    EXPECT_EQ(f.shown, c.shown);
    EXPECT_EQ(f.stream.raw, c.raw);
    EXPECT_EQ(f.stream.completion_tokens, c.tokens);
    EXPECT_EQ(f.stream.done, c.done);
    EXPECT_EQ(f.stream.error, c.error);
  }
}

// Feeds one byte per call, so every event, tag and multi-byte character is split. The rule
// checked: a call answers exactly when the visible text changed, and what it answers is that text.
TEST(ParseServerChatChunk, ShownTextIsTheVisibleTextOfTheRawReply) {
  // Byte by byte through tags, markers and multi-byte characters: every answer equals the
  // visible text computed from scratch, and nothing is answered twice.
  const std::string body = content("<think>x</think>Hi ") + content("<|im_end|>th\xC3\xA9re") +
                           content(" <tool_call>{}</tool_call>done <") + content("think");
  // One stream for the whole body; only the parser's carried state joins the bytes back together.
  ServerReplyStream s;
  std::string before;
  for (const char c : body) {
    // A view of the single byte c, so each call sees exactly one byte.
    const auto got = parse_server_chat_chunk(s, std::string_view(&c, 1));
    const std::string now = visible_reply_text(s.raw);
    // An answer must equal the text recomputed from the raw reply and must differ from the
    // previous one; otherwise the recomputed text must not have moved.
    if (got) {
      EXPECT_EQ(*got, now);
      EXPECT_NE(*got, before);
    } else {
      EXPECT_EQ(now, before);
    }
    before = now;
  }
  // After the last byte, the last text seen still matches a full recomputation.
  EXPECT_EQ(before, visible_reply_text(s.raw));
}

// The fake model server read through the real HTTP client.
class ServerChatOverHttp : public ::testing::Test {
 protected:
  // The outcome of one request: a status of 0 with send_error set means no response head arrived.
  struct Read {
    int status = 0;
    std::optional<platform::net::HttpErrorKind> send_error;
    // Set when reading a body piece failed after a 200 status, such as a connection cut
    // mid-stream.
    std::optional<platform::net::HttpErrorKind> body_error;
    // Every text the parser answered, in arrival order, so the tests can check how pieces were
    // grouped.
    std::vector<std::string> shown;
    ServerReplyStream stream;
  };

  // Sends one POST and, only for status 200, feeds each body piece to the parser until the body
  // ends, a piece fails or the stream reports done. Arguments are taken by value so the coroutine
  // frame holds them while it is suspended.
  static boost::asio::awaitable<Read> read_reply(platform::net::HttpClient client, std::string url,
                                                 std::string body,
                                                 std::shared_ptr<std::atomic<int>> seen) {
    Read out;
    platform::net::Request req;
    req.method = "POST";
    req.url = std::move(url);
    // The bearer token is checked against what the scripted server received.
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k-1"}};
    req.body = std::move(body);
    // Awaits only the response head; the body comes piece by piece from next_piece.
    auto sent = co_await client.send(std::move(req));
    if (!sent) {
      out.send_error = sent.error().kind;
      co_return out;
    }
    out.status = sent->status();
    // Bodies of non-200 replies are not parsed.
    if (out.status != 200) co_return out;
    // Bounded by the fake's finite replies; each piece is at least one byte.
    for (int i = 0; i < 1'000'000; ++i) {
      // Either an error, an empty optional for the end of the body, or the next bytes.
      auto piece = co_await sent->next_piece();
      if (!piece) {
        out.body_error = piece.error().kind;
        break;
      }
      if (!*piece) break;
      if (auto text = parse_server_chat_chunk(out.stream, **piece)) {
        out.shown.push_back(*text);
        // Counted only after an answer, which is what the gate-opening thread waits on before
        // releasing the next piece.
        ++*seen;
      }
      // Stops at the end marker instead of waiting for the server to close the connection.
      if (out.stream.done) break;
    }
    co_return out;
  }

  std::optional<Read> run(std::string body = "{}") {
    // A new client with the chat options for each run, bound to the fixture's runtime.
    platform::net::HttpClient client(rt_.executor(), server_chat_client_options());
    return testing::run_on(
        rt_, read_reply(client, fake_.base_url() + "/chat/completions", std::move(body), seen_));
  }

  platform::Runtime rt_;
  // The "/v1" prefix makes the request path "/v1/chat/completions", which the first HTTP test
  // checks.
  testing::FakeOpenAiServer fake_{"/v1"};
  // How many texts the reader has answered so far.
  std::shared_ptr<std::atomic<int>> seen_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ServerChatOverHttp, StreamWithUsageIsReadToTheEnd) {
  // Three content pieces followed by a usage count of 3.
  fake_.enqueue(testing::stream_reply({"Hel", "lo", " world"}, 3));
  const std::vector<ChatTurn> turns = {{"system", "s"}, {"user", "Hi"}};
  const auto r = run(server_chat_body("m", turns));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->body_error);
  ASSERT_FALSE(r->shown.empty());
  EXPECT_EQ(r->shown.back(), "Hello world");
  EXPECT_THAT(r->stream.completion_tokens, Optional(3u));
  EXPECT_TRUE(r->stream.done);
  // Exactly one request must reach the server, carrying the same body bytes that were sent.
  const auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  // The header is looked up by its lowercase name.
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k-1");
  EXPECT_EQ(reqs[0].body, server_chat_body("m", turns));
}

TEST_F(ServerChatOverHttp, GatedPiecesArriveApart) {
  auto reply = testing::stream_reply({"Hel", "lo"});
  // Holds each piece until a gate of this name is opened from the test thread.
  reply.piece_gate = "next";
  fake_.enqueue(reply);
  std::thread opener([&] {
    // A gate opens only once the reader has shown the piece before it, so no two pieces can
    // reach the reader together.
    if (testing::wait_until([&] { return *seen_ >= 1; })) fake_.open_gate("next#1");
    if (testing::wait_until([&] { return *seen_ >= 2; })) fake_.open_gate("next#2");
  });
  // Blocks this thread while the opener releases the gates from its own thread.
  const auto r = run();
  // Joined before any assertion, so the thread never outlives the fixture's counter and server.
  opener.join();
  ASSERT_TRUE(r);
  // Two separate answers prove the pieces arrived apart; together they would have given one
  // answer, "Hello".
  EXPECT_THAT(r->shown, ElementsAre("Hel", "Hello"));
  EXPECT_TRUE(r->stream.done);
}

TEST_F(ServerChatOverHttp, BreakMidStreamKeepsWhatArrived) {
  auto reply = testing::stream_reply({"Hel", "lo", "!"});
  // The connection is cut after two pieces: the text already read stays, but done is never set.
  reply.break_after = 2;
  fake_.enqueue(reply);
  const auto r = run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body_error);
  EXPECT_EQ(r->stream.raw, "Hello");
  EXPECT_FALSE(r->stream.done);
}

TEST_F(ServerChatOverHttp, ErrorChunkSetsTheFlag) {
  auto reply = testing::stream_reply({"partial"});
  // An error event after the content sets the flag and leaves the content already read in place.
  reply.error = R"({"message":"out of memory"})";
  fake_.enqueue(reply);
  const auto r = run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stream.error);
  EXPECT_EQ(r->stream.raw, "partial");
}

TEST_F(ServerChatOverHttp, BodyOfAnExactSize) {
  auto reply = testing::stream_reply({"a"}, 1);
  // Pads the body to exactly 200000 bytes, read whole with a 1 << 20 (1048576) byte cap.
  reply.body_size = 200'000;
  fake_.enqueue(reply);
  platform::net::HttpClient client(rt_.executor(), server_chat_client_options());
  platform::net::Request req;
  req.method = "POST";
  req.url = fake_.base_url() + "/chat/completions";
  req.body = "{}";
  const auto r = testing::run_on(rt_, client.fetch(std::move(req), 1 << 20));
  // Both the run's result and the fetch's own result must be present.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->body.size(), 200'000u);
  ServerReplyStream s;
  // The whole body goes into one parse call: one answer, the end marker and the usage count all
  // come from it.
  EXPECT_EQ(parse_server_chat_chunk(s, (*r)->body), "a");
  EXPECT_TRUE(s.done);
  EXPECT_THAT(s.completion_tokens, Optional(1u));
}

TEST_F(ServerChatOverHttp, StatusAndHangUp) {
  // The first request gets a 401 and no body.
  fake_.enqueue(testing::status_reply(401));
  testing::OpenAiReply gone;
  gone.hang_up = true;
  // curl sends a request again once when a reused connection closes before any answer.
  fake_.set_fallback(gone);
  auto refused = run();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto hung = run();
  ASSERT_TRUE(hung);
  // No response head arrived, so the failure shows on send, not on the body.
  EXPECT_TRUE(hung->send_error);
}

}  // namespace
}  // namespace zovodevado::chat
