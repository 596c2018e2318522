/*
 * Tests the completion layer against a fake llama-server: the JSON request bodies, base64 encoding
 * of photos, media-marker checks and lookup from /props, and how stream_completion reads a
 * streamed reply. The Completion fixture starts a fake CPU runtime from a FakeLlamaConfig and
 * counts the requests the fake logs in its folder. It also collects every text passed to the
 * shown-text callback under a mutex, because the callback runs on a runtime strand while the test
 * thread reads. Most tests block in run_on. Tests that must step a ManualClock, or send a stop
 * mid-call, spawn the coroutine themselves and poll with wait_until.
 */
#include "core/llama/completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/chat/stream.h"
#include "core/platform/clock.h"
#include "tests/core/llama/llama_test_util.h"

namespace zovodevado::llama {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::run_on;
using test::RuntimeFixture;
using testing::FakeLlamaConfig;

TEST(CompletionBody, PlainBodyBytes) {
  // Keys come out in sorted order, the quote and newline in the prompt are escaped, and the
  // non-ASCII bytes pass through as they are.
  EXPECT_EQ(
      completion_request_json("Hi \"you\"\n\xc3\xa9"),
      R"({"cache_prompt":true,"n_predict":2048,"prompt":"Hi \"you\"\n)"
      "\xc3\xa9"
      R"(","seed":-1,"stop":["<|im_end|>","<|im_start|>"],"stream":true,"temperature":0.8,"top_k":40,"top_p":0.95})");
}

TEST(CompletionBody, PictureBodyBytes) {
  const std::vector<std::string> photos = {std::string("\xff\xd8\xff", 3), "ab"};
  // Each photo becomes one base64 string under multimodal_data, in input order, and the prompt
  // moves into prompt_string; the sampling settings match the plain body.
  EXPECT_EQ(multimodal_completion_request_json("look <__media__>", photos),
            R"({"cache_prompt":true,"n_predict":2048,"prompt":{"multimodal_data":["/9j/","YWI="],)"
            R"("prompt_string":"look <__media__>"},"seed":-1,"stop":["<|im_end|>","<|im_start|>"],)"
            R"("stream":true,"temperature":0.8,"top_k":40,"top_p":0.95})");
  // With no photos the body still carries an empty multimodal_data array rather than dropping the
  // member.
  EXPECT_NE(multimodal_completion_request_json("p", {}).find(R"("multimodal_data":[])"),
            std::string::npos);
}

TEST(CompletionBody, Base64EachInOrder) {
  // The explicit length 3 keeps the leading NUL byte; built from the literal alone this string
  // would be empty.
  const std::vector<std::string> in = {"", "f", "fo", "foo", std::string("\0\xfb\xff", 3)};
  // Padding follows the input length: 1 byte gives two '=', 2 bytes give one, 3 bytes give none
  // ("foo" to "Zm9v"), and an empty input stays empty.
  EXPECT_EQ(encode_base64_each(in), (std::vector<std::string>{"", "Zg==", "Zm8=", "Zm9v", "APv/"}));
}

TEST(MediaMarker, Validity) {
  // Markers that pass here are bracketed runs of letters, digits, '-' and '_'; a space, non-ASCII
  // bytes, an empty inside, a missing bracket or an extra '>' fail. Length caps at 80 in all: 78
  // letters plus two brackets pass, 79 plus two fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"<__media__>", true},
      {"<a>", true},
      {"<Img-01_x>", true},
      {"<>", false},
      {"<a b>", false},
      {"<\xc3\xa9>", false},
      {"__media__", false},
      {"<__media__", false},
      {"__media__>", false},
      {"<" + std::string(78, 'a') + ">", true},
      {"<" + std::string(79, 'a') + ">", false},
      {"", false},
      {"<a>>", false},
  };
  for (const auto& [m, want] : cases)
    EXPECT_EQ(is_valid_media_marker(m), want) << m;
}

class Completion : public RuntimeFixture {
 protected:
  // Starts the fake cpu build with `c` (fails the test when it does not start).
  LocalRuntime& runtime(const FakeLlamaConfig& c) {
    // start_cpu gives nullopt when run_on times out and an error Result when the start fails; both
    // are refused here.
    auto started = start_cpu(c);
    // GoogleTest reports an exception from a test body as that test's failure.
    if (!started || !*started) throw std::runtime_error("the fake runtime did not start");
    // The runtime is kept in rt_handle_ so the returned reference stays valid for the rest of the
    // test.
    rt_handle_.emplace(std::move(**started));
    return *rt_handle_;
  }
  // Counts "/completion" requests the fake logged in the cpu folder, refused ones included, which
  // is how the retry tests count tries.
  std::size_t completions() const {
    std::size_t n = 0;
    for (const auto& r : testing::fake_llama_requests(cpu_folder()))
      n += r.path == "/completion" ? 1 : 0;
    return n;
  }
  std::size_t props() const {
    std::size_t n = 0;
    for (const auto& r : testing::fake_llama_requests(cpu_folder()))
      n += r.path == "/props" ? 1 : 0;
    return n;
  }

  // The mutex is needed because the recorder runs on the runtime strand while the test thread
  // calls get().
  struct Shown {
    std::mutex mu;
    std::vector<std::string> texts;
    std::vector<std::string> get() {
      std::lock_guard lock(mu);
      return texts;
    }
  };
  // The callback holds its own shared_ptr, so the record stays alive as long as the coroutine
  // keeps the callback.
  ShownText recorder(const std::shared_ptr<Shown>& s) {
    return [s](std::string_view v) {
      std::lock_guard lock(s->mu);
      s->texts.emplace_back(v);
    };
  }

  std::optional<LocalRuntime> rt_handle_;
};

TEST_F(Completion, MarkerFromProps) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> marker;  // none: vision_unavailable
    // How many GET /props requests the fake should have logged for the case.
    std::size_t tries;
  };
  // A valid announced marker is used as is; a missing member or a non-object body falls back to
  // "<__media__>"; a present but bad marker fails after one request; a 500 or a non-JSON body is
  // asked twice before failing.
  const std::vector<Case> cases = {
      {"announced", 200, R"({"media_marker":"<img-1>","other":1})", "<img-1>", 1},
      {"empty object", 200, "{}", "<__media__>", 1},
      {"no member", 200, R"({"n_ctx":4096})", "<__media__>", 1},
      {"array", 200, "[1,2]", "<__media__>", 1},
      {"number marker", 200, R"({"media_marker":5})", std::nullopt, 1},
      {"too short", 200, R"({"media_marker":"<>"})", std::nullopt, 1},
      {"status 500", 500, R"({"media_marker":"<img>"})", std::nullopt, 2},
      {"not json", 200, "<html>", std::nullopt, 2},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, so the fake's request log starts empty and the tries count
    // covers this case only.
    testing::TempDir dir;
    FakeLlamaConfig cfg;
    cfg.props_status = c.status;
    cfg.props_body = c.body;
    const fs::path root = testing::make_runtime_folder(dir.path(), cfg);
    auto started = run_on(rt_, start_local_runtime(root, model(), std::nullopt, options()));
    ASSERT_TRUE(started && *started) << c.name;
    auto got = run_on(rt_, fetch_media_marker(**started));
    ASSERT_TRUE(got) << c.name;
    if (c.marker) {
      ASSERT_TRUE(*got) << c.name;
      EXPECT_EQ(**got, *c.marker) << c.name;
    } else {
      ASSERT_FALSE(*got) << c.name;
      EXPECT_EQ(got->error().code(), "vision_unavailable") << c.name;
      EXPECT_EQ(got->error().message(),
                "Tovira Lite could not look at the photo just now. Try again.");
    }
    std::size_t tries = 0;
    for (const auto& r : testing::fake_llama_requests(root / "cpu")) {
      if (r.path != "/props") continue;
      ++tries;
      EXPECT_EQ(r.method, "GET");
      // Every /props request must carry the runtime's own bearer token.
      EXPECT_EQ(r.authorization, (*started)->bearer());
    }
    EXPECT_EQ(tries, c.tries) << c.name;
  }
}

TEST_F(Completion, PlainReplyShownPieceByPiece) {
  FakeLlamaConfig c;
  c.content = {"Hel", "lo", "", " world", "<|im_end|>"};
  LocalRuntime& rt = runtime(c);
  // tx stays in scope for the whole call, because dropping the sender ends a read just as a stop
  // does (see StopWhileReadingKeepsTheTextSoFar).
  auto [tx, rx] = platform::make_watch(false);
  auto shown = std::make_shared<Shown>();
  const std::string body = completion_request_json("prompt");
  auto got = run_on(rt_, stream_completion(rt, body, rx, recorder(shown)));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "Hello world");
  // One call per non-empty piece; the end marker is never shown.
  EXPECT_EQ(shown->get(), (std::vector<std::string>{"Hel", "Hello", "Hello world", "Hello world"}));
  const auto requests = testing::fake_llama_requests(cpu_folder());
  ASSERT_EQ(completions(), 1U);
  // The completion POST is the last request the fake logged.
  const auto& post = requests.back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, body);
  EXPECT_EQ(post.authorization, rt.bearer());
}

TEST_F(Completion, LineFormsReadTheSame) {
  struct Case {
    const char* name;
    bool crlf, no_space, split;
  };
  const std::vector<Case> cases = {{"lf", false, false, false},
                                   {"crlf", true, false, false},
                                   {"no space", false, true, false},
                                   {"split", false, false, true},
                                   {"all", true, true, true}};
  for (const Case& k : cases) {
    testing::TempDir dir;
    FakeLlamaConfig cfg;
    cfg.content = {"one ", "two ", "three"};
    // A [DONE] payload, a payload with no content and a line that is not JSON come before the
    // text; none of them ends or spoils the reply.
    cfg.payloads_before = {"[DONE]", R"({"tokens_predicted":3})", "not json"};
    cfg.crlf = k.crlf;
    cfg.no_space = k.no_space;
    cfg.split_lines = k.split;
    const fs::path root = testing::make_runtime_folder(dir.path(), cfg);
    auto started = run_on(rt_, start_local_runtime(root, model(), std::nullopt, options()));
    ASSERT_TRUE(started && *started) << k.name;
    auto [tx, rx] = platform::make_watch(false);
    auto shown = std::make_shared<Shown>();
    auto got = run_on(
        rt_, stream_completion(**started, completion_request_json("p"), rx, recorder(shown)));
    ASSERT_TRUE(got && *got) << k.name;
    EXPECT_EQ(**got, "one two three") << k.name;
    // Three pieces give three calls, and each shown text has its trailing space trimmed: "one "
    // shows as "one".
    EXPECT_EQ(shown->get(), (std::vector<std::string>{"one", "one two", "one two three"}))
        << k.name;
  }
}

TEST_F(Completion, BusyRuntimeRetriedWithGrowingPauses) {
  FakeLlamaConfig c;
  // Three 503 answers come before the default "Hello world" reply, so success needs the fourth
  // try.
  c.completion_503 = 3;
  LocalRuntime& rt = runtime(c);
  platform::ManualClock clock;
  auto [tx, rx] = platform::make_watch(false);
  std::atomic<bool> done{false};
  std::optional<Result<std::string>> result;
  std::mutex mu;
  auto task = [&]() -> platform::Task<void> {
    Result<std::string> r =
        co_await stream_completion(rt, completion_request_json("p"), rx, ShownText{}, clock);
    std::lock_guard lock(mu);
    result.emplace(std::move(r));
    done = true;
  };
  // Spawned directly rather than through run_on, because the test thread must advance the manual
  // clock while the call sleeps.
  boost::asio::co_spawn(rt_.make_strand(), task(), boost::asio::detached);
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(testing::wait_until([&] {
      // Waiting for both the new request and a sleeper means that try has been answered and its
      // pause has begun.
      return completions() == attempt && clock.sleepers() == 1;
    })) << attempt;
    // Pauses grow by 150 ms per try: 150, then 300, then 450 ms before the fourth request.
    const auto pause = 150ms * attempt;
    clock.advance(pause - 1ms);
    // Just short of the pause: the task goes back to sleep without a new try (a new try is
    // recorded by the fake before its answer, so it would show by the time the task sleeps).
    ASSERT_TRUE(testing::wait_until([&] { return clock.sleepers() == 1; })) << attempt;
    EXPECT_EQ(completions(), attempt);
    clock.advance(1ms);
  }
  ASSERT_TRUE(testing::wait_until([&] { return done.load(); }));
  std::lock_guard lock(mu);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, "Hello world");
  // Three refused tries plus the one that succeeded.
  EXPECT_EQ(completions(), 4U);
}

TEST_F(Completion, FourthBusyAnswerFails) {
  LogCapture log;
  FakeLlamaConfig c;
  // Four 503 answers use up the three retries, so the fourth refusal ends the call.
  c.completion_503 = 4;
  LocalRuntime& rt = runtime(c);
  auto [tx, rx] = platform::make_watch(false);
  auto got = run_on(rt_, stream_completion(rt, completion_request_json("p"), rx, ShownText{}));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code(), "generation_failed");
  EXPECT_EQ(got->error().message(), "Tovira Lite stopped before finishing. Try again.");
  EXPECT_EQ(completions(), 4U);
  EXPECT_TRUE(
      log.contains("zovodevado_core::llama", "local runtime refused the request status=503"));
}

TEST_F(Completion, OtherStatusFailsAtOnce) {
  LogCapture log;
  FakeLlamaConfig c;
  // A status other than 503 is not retried: one request, then generation_failed.
  c.completion_status = 500;
  LocalRuntime& rt = runtime(c);
  auto [tx, rx] = platform::make_watch(false);
  auto got = run_on(rt_, stream_completion(rt, completion_request_json("p"), rx, ShownText{}));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code(), "generation_failed");
  EXPECT_EQ(completions(), 1U);
  EXPECT_TRUE(
      log.contains("zovodevado_core::llama", "local runtime refused the request status=500"));
}

TEST_F(Completion, HangUpsBeforeTheHeadAreRetriedThenFail) {
  LogCapture log;
  FakeLlamaConfig c;
  // The HTTP library may itself retry a reused connection once, so each try can cost two.
  c.completion_reset = 100;
  LocalRuntime& rt = runtime(c);
  auto [tx, rx] = platform::make_watch(false);
  auto got = run_on(rt_, stream_completion(rt, completion_request_json("p"), rx, ShownText{}));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code(), "generation_failed");
  // Three retries are logged with attempts 1 to 3, then a final failure line without a retry.
  for (const char* line : {"local runtime request failed; retrying attempt=1 connect=false",
                           "local runtime request failed; retrying attempt=2 connect=false",
                           "local runtime request failed; retrying attempt=3 connect=false",
                           "local runtime request failed connect=false"}) {
    EXPECT_TRUE(log.contains("zovodevado_core::llama", line)) << line;
  }
  EXPECT_FALSE(log.contains("zovodevado_core::llama", "retrying attempt=4"));
}

TEST_F(Completion, OneHangUpIsRecoveredFrom) {
  FakeLlamaConfig c;
  // A single reset costs one try; the next try gets the full reply.
  c.completion_reset = 1;
  LocalRuntime& rt = runtime(c);
  auto [tx, rx] = platform::make_watch(false);
  auto got = run_on(rt_, stream_completion(rt, completion_request_json("p"), rx, ShownText{}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "Hello world");
}

TEST_F(Completion, StopBeforeTheFirstTrySendsNothing) {
  LocalRuntime& rt = runtime(FakeLlamaConfig{});
  auto [tx, rx] = platform::make_watch(false);
  // The stop is already set before the call starts.
  tx.send(true);
  auto got = run_on(rt_, stream_completion(rt, completion_request_json("p"), rx, ShownText{}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "");
  // An early stop is a success with empty text, not an error, and no request is sent.
  EXPECT_EQ(completions(), 0U);
}

TEST_F(Completion, StopDuringARetryPauseEndsWithNothing) {
  FakeLlamaConfig c;
  c.completion_503 = 3;
  LocalRuntime& rt = runtime(c);
  platform::ManualClock clock;
  auto [tx, rx] = platform::make_watch(false);
  std::atomic<bool> done{false};
  std::string text = "unset";
  auto task = [&]() -> platform::Task<void> {
    Result<std::string> r =
        co_await stream_completion(rt, completion_request_json("p"), rx, ShownText{}, clock);
    text = r ? *r : "error";
    done = true;
  };
  boost::asio::co_spawn(rt_.make_strand(), task(), boost::asio::detached);
  // One sleeper means the first 503 has been answered and the pause is running when the stop
  // arrives.
  ASSERT_TRUE(testing::wait_until([&] { return clock.sleepers() == 1; }));
  tx.send(true);
  ASSERT_TRUE(testing::wait_until([&] { return done.load(); }));
  EXPECT_EQ(text, "");
  // The stop cuts the pause short, so no second request is made.
  EXPECT_EQ(completions(), 1U);
}

TEST_F(Completion, StopWhileReadingKeepsTheTextSoFar) {
  // Runs once sending a stop and once destroying the sender; both must end the hung read in the
  // same way.
  for (const bool drop_sender : {false, true}) {
    testing::TempDir dir;
    FakeLlamaConfig cfg;
    cfg.content = {"Par", "tial", "never"};
    // The fake sends "Par" and "tial", then holds the connection open, so "never" is never sent.
    cfg.hang_after = 2;
    const fs::path root = testing::make_runtime_folder(dir.path(), cfg);
    auto started = run_on(rt_, start_local_runtime(root, model(), std::nullopt, options()));
    ASSERT_TRUE(started && *started);
    auto watch = platform::make_watch(false);
    // The sender sits in a unique_ptr so reset() can destroy it partway through the test.
    auto tx = std::make_unique<platform::WatchSender<bool>>(std::move(watch.first));
    auto shown = std::make_shared<Shown>();
    std::atomic<bool> done{false};
    std::optional<Result<std::string>> result;
    std::mutex mu;
    LocalRuntime& rt = **started;
    platform::WatchReceiver<bool> rx = watch.second;
    auto task = [&]() -> platform::Task<void> {
      Result<std::string> r =
          co_await stream_completion(rt, completion_request_json("p"), rx, recorder(shown));
      std::lock_guard lock(mu);
      result.emplace(std::move(r));
      done = true;
    };
    boost::asio::co_spawn(rt_.make_strand(), task(), boost::asio::detached);
    // Two shown texts mean both pieces were read and the call is now waiting on the hung stream.
    ASSERT_TRUE(testing::wait_until([&] { return shown->get().size() == 2; }));
    EXPECT_FALSE(done.load());
    if (drop_sender) {
      tx.reset();
    } else {
      tx->send(true);
    }
    ASSERT_TRUE(testing::wait_until([&] { return done.load(); })) << drop_sender;
    std::lock_guard lock(mu);
    ASSERT_TRUE(result && *result) << drop_sender;
    // Text read before the stop is returned as a success.
    EXPECT_EQ(**result, "Partial");
  }
}

TEST_F(Completion, BrokenBodyFails) {
  struct Case {
    const char* name;
    FakeLlamaConfig cfg;
  };
  FakeLlamaConfig cut;
  cut.break_after = 1;
  FakeLlamaConfig died;
  died.exit_after_events = 1;
  FakeLlamaConfig died_plain;  // the body ends cleanly, without "stop", because the program died
  died_plain.exit_after_events = 1;
  died_plain.eof_body = true;
  // Each case breaks the reply after its first piece or event; all end in generation_failed with
  // "stream broke" logged, the cleanly closed body included, because the process is gone.
  for (const Case& k : {Case{"cut mid-chunk", cut}, Case{"killed", died},
                        Case{"killed, close-delimited body", died_plain}}) {
    testing::TempDir dir;
    LogCapture log;
    const fs::path root = testing::make_runtime_folder(dir.path(), k.cfg);
    auto started = run_on(rt_, start_local_runtime(root, model(), std::nullopt, options()));
    ASSERT_TRUE(started && *started) << k.name;
    auto [tx, rx] = platform::make_watch(false);
    auto got =
        run_on(rt_, stream_completion(**started, completion_request_json("p"), rx, ShownText{}));
    ASSERT_TRUE(got) << k.name;
    ASSERT_FALSE(*got) << k.name;
    EXPECT_EQ(got->error().code(), "generation_failed") << k.name;
    EXPECT_TRUE(log.contains("zovodevado_core::llama", "local runtime stream broke")) << k.name;
  }
}

TEST_F(Completion, BodyEndingWithoutStopWhileTheRuntimeRunsKeepsTheText) {
  FakeLlamaConfig c;
  // Unlike died_plain, the body ends cleanly without "stop" while the process keeps running.
  c.omit_stop = true;
  c.eof_body = true;
  LocalRuntime& rt = runtime(c);
  auto [tx, rx] = platform::make_watch(false);
  auto got = run_on(rt_, stream_completion(rt, completion_request_json("p"), rx, ShownText{}));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "Hello world");
  // The only difference from the died_plain case is that the process is still alive, and here the
  // text is kept.
  EXPECT_TRUE(rt.still_running());
}

TEST_F(Completion, RepetitionLoopIsCut) {
  FakeLlamaConfig c;
  c.content = {"Intro. "};
  // 200 copies of the same phrase follow the intro.
  for (int i = 0; i < 200; ++i)
    c.content.push_back("I repeat this phrase. ");
  LocalRuntime& rt = runtime(c);
  auto [tx, rx] = platform::make_watch(false);
  auto shown = std::make_shared<Shown>();
  auto got = run_on(rt_, stream_completion(rt, completion_request_json("p"), rx, recorder(shown)));
  ASSERT_TRUE(got && *got);
  // The loop is cut back to a single copy of the phrase, with its trailing space trimmed.
  EXPECT_EQ(**got, "Intro. I repeat this phrase.");
  const auto texts = shown->get();
  ASSERT_FALSE(texts.empty());
  // The last shown text is the cut text, which replaces the longer texts shown before it.
  EXPECT_EQ(texts.back(), "Intro. I repeat this phrase.");
}

TEST_F(Completion, RepetitionLookedAtWhenOneReadPassesAMultipleOf32) {
  // 1 + 40 pieces arrive in one read: the count goes from 0 to 41 without stopping at 32.
  FakeLlamaConfig c;
  // Every piece goes out in one write, so a single read can deliver them all.
  c.single_write = true;
  c.content = {"Intro. "};
  for (int i = 0; i < 40; ++i)
    c.content.push_back("I repeat this phrase. ");
  LocalRuntime& rt = runtime(c);
  auto [tx, rx] = platform::make_watch(false);
  auto shown = std::make_shared<Shown>();
  auto got = run_on(rt_, stream_completion(rt, completion_request_json("p"), rx, recorder(shown)));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "Intro. I repeat this phrase.");
  const auto texts = shown->get();
  ASSERT_EQ(texts.size(), 42U);  // one per piece, then the cut text
  EXPECT_EQ(texts.back(), "Intro. I repeat this phrase.");
}

TEST_F(Completion, ManyPiecesArriveWhole) {
  FakeLlamaConfig c;
  c.content.clear();
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    c.content.push_back("w" + std::to_string(i) + " ");
    want += c.content.back();
  }
  // Drops the final trailing space to match the trimmed result.
  want.pop_back();
  LocalRuntime& rt = runtime(c);
  auto [tx, rx] = platform::make_watch(false);
  std::size_t calls = 0;
  std::size_t last = 0;
  bool growing = true;
  ShownText count = [&](std::string_view v) {
    ++calls;
    // Records whether the shown length ever shrinks; with every piece different, no cut should
    // happen.
    growing = growing && v.size() >= last;
    last = v.size();
  };
  auto got = run_on(rt_, stream_completion(rt, completion_request_json("p"), rx, count));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, want);
  // Exactly one call per piece, with none lost or merged.
  EXPECT_EQ(calls, 3000U);
  EXPECT_TRUE(growing);
}

}  // namespace
}  // namespace zovodevado::llama
