// The chat turn end to end: chat_send through the dispatcher starts the real turn, which talks to
// the fake "llama-server" program, the fake OpenAI-compatible server or the fake account service;
// the recording sink shows what reached the page, the store what was kept.

#include "app/chat_turn.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/chat_send.h"
#include "app/chat_stream.h"
#include "core/base/settings.h"
#include "core/chat/conversations.h"
#include "core/llama/runtime.h"
#include "tests/app/chat/chat_fixture.h"
#include "tests/app/chat/runtime_stand_in.h"
#include "tests/fakes/llama_server/fake_llama_server.h"
#include "tests/fakes/openai_server/fake_openai_server.h"

namespace zovodevado::app::testing {
namespace {

using nlohmann::json;
using zovodevado::testing::AccountReply;
using zovodevado::testing::content_event;
using zovodevado::testing::FakeLlamaConfig;
using zovodevado::testing::FakeOpenAiServer;
using zovodevado::testing::json_reply;
using zovodevado::testing::OpenAiReply;
using zovodevado::testing::stream_reply;
using zovodevado::testing::wait_until;

// Upper bound for each wait in these tests; a passing wait returns as soon as its condition holds.
constexpr auto LONG_WAIT = std::chrono::seconds(20);

// The recording sink with a look at the world at the moment each event is sent.
class HookedSink final : public shell::EventSink {
 public:
  explicit HookedSink(RecordingSink& inner) : inner_(inner) {}
  Status emit_to(std::string_view label, std::string name, std::string payload) override {
    // The hook runs before the event reaches the recording sink, so it sees the store and the stop
    // slot as they are when the event is sent; emit_all skips the hook.
    if (hook) hook(name, payload);
    return inner_.emit_to(label, std::move(name), std::move(payload));
  }
  Status emit_all(std::string name, std::string payload) override {
    return inner_.emit_all(std::move(name), std::move(payload));
  }
  // Called with the event name and payload; nullptr turns it off. A test sets and clears it while
  // a turn may be running.
  std::function<void(const std::string&, const std::string&)> hook;

 private:
  RecordingSink& inner_;
};

struct Event {
  std::string name;
  json payload;
};

class ChatTurn : public ChatFixture {
 protected:
  // Events go through hooked into the fixture's sink. The cloud source always reports a sign-in
  // and a model list, so cloud turns reach the account service.
  ChatTurn() : hooked(sink) {
    ctx->sink = &hooked;
    ctx->cloud_source = [](AppState&) {
      chat::CloudAccessSource s;
      s.has_sign_in = [] { return true; };
      s.list_models = []() -> platform::Task<chat::ModelListAnswer> {
        co_return chat::ModelListAnswer::Models;
      };
      return s;
    };
  }

  ~ChatTurn() override {
    // Stops a runtime still in the slot (the fake program) before the runtime goes away.
    if (state->local_runtime) {
      run(state->local_runtime->stop());
      state->local_runtime.reset();
    }
  }

  // Registers the commands with the real turn behind chat_send.
  void start_turns() {
    // The turn starter is set before start() so chat_send starts the real turn. sign_in and the
    // new conversation follow, giving each test a signed-in user and one conversation to send
    // into.
    ctx->neighbours.run_chat_turn = chat_turn_starter(ctx, limits);
    start();
    sign_in();
    conversation = add_conversation().id;
  }

  // Starts the fake runtime program with `config` and puts it into the runtime slot.
  void run_runtime(const FakeLlamaConfig& config) {
    // The folder holds the fake program set up by config; the model is a small placeholder file.
    runtime_folder = zovodevado::testing::make_runtime_folder(tmp / "runtime", config);
    const auto model = tmp / "model.gguf";
    zovodevado::testing::write_file(model, "gguf");
    llama::StartOptions options;
    options.cpu_deadline = std::chrono::seconds(20);
    options.gpu_env = std::optional<std::string>("0");
    options.loader_dirs = std::vector<std::filesystem::path>{};
    options.capture_output = false;
    // started stays empty if the coroutine never finishes, and the two asserts tell that apart
    // from a start that finished with an error.
    std::optional<Result<LocalRuntime>> started;
    auto starting = [&]() -> platform::Task<void> {
      Result<LocalRuntime> r =
          co_await llama::start_local_runtime(runtime_folder, model, std::nullopt, options);
      started.emplace(std::move(r));
    };
    run(starting());
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(started->has_value()) << started->error().message();
    state->local_runtime = std::move(**started);
  }
  std::vector<zovodevado::testing::FakeLlamaRequest> completions() const {
    std::vector<zovodevado::testing::FakeLlamaRequest> out;
    // Only /completion requests are kept; requests to other paths that the fake logs under the
    // folder's cpu subfolder are left out.
    for (auto& r : zovodevado::testing::fake_llama_requests(runtime_folder / "cpu")) {
      if (r.path == "/completion") out.push_back(r);
    }
    return out;
  }

  // The target is captured by value and handed back each time the turn asks for a server. An empty
  // key string, unlike nullopt, is how a server without a key is tested below.
  void choose_server(std::string base_url, std::optional<std::string> key = "sk-1") {
    ServerTarget target{std::move(base_url), "qwen-7b", "Desk", std::move(key)};
    ctx->neighbours.chat_server_target = [target](AppState&) -> platform::Task<ServerOutcome> {
      co_return target;
    };
  }

  void choose_cloud() {
    // Both flags are set under settings_lock, consent included, because a cloud turn without
    // consent is withdrawn.
    std::lock_guard lock(state->settings_lock);
    state->settings.cloud_chat = true;
    state->settings.cloud_consent = true;
  }

  shell::Reply send(std::string text = "Hi there") {
    // The reply only answers the command; the turn goes on after it, and its events are waited for
    // separately.
    return call("chat_send", json{{"conversationId", conversation}, {"text", text}}.dump());
  }

  std::vector<Event> events() const {
    std::vector<Event> out;
    for (const auto& s : sink.sent()) {
      // Parsing without exceptions turns a payload that is not JSON into a discarded value instead
      // of throwing.
      out.push_back({s.name, json::parse(s.payload, nullptr, false)});
    }
    return out;
  }
  std::vector<json> chunks() const {
    std::vector<json> out;
    for (const auto& e : events()) {
      if (e.name == "chat-stream") out.push_back(e.payload);
    }
    return out;
  }
  // Counts every chunk with done true, so wait_final(n) waits for the nth turn to end when turns
  // are sent one after another.
  std::size_t finals() const {
    std::size_t n = 0;
    for (const auto& c : chunks())
      n += c.value("done", false) ? 1 : 0;
    return n;
  }
  bool wait_final(std::size_t n = 1) {
    return wait_until([&] { return finals() >= n; }, LONG_WAIT);
  }
  json final_chunk() const {
    for (const auto& c : chunks()) {
      // Answers the first final chunk, which belongs to the first turn; tests with several turns
      // read chunks().back() for the latest one.
      if (c.value("done", false)) return c;
    }
    return json();
  }
  bool wait_text(std::string_view text) {
    return wait_until(
        [&] {
          for (const auto& c : chunks()) {
            // True once any chunk, final or not, carries exactly this text.
            if (c.value("text", "") == text) return true;
          }
          return false;
        },
        LONG_WAIT);
  }
  // The events of one finished turn: "chat-searching" {done}, chunks whose texts grow to the
  // final text, "chat-stats" when `stats`, then the final chunk. Answers the stats payload.
  json expect_turn_events(const std::string& final_text, bool stats) {
    const auto all = events();
    EXPECT_GE(all.size(), 2u);
    if (all.size() < 2) return json();
    EXPECT_EQ(all.front().name, "chat-searching");
    EXPECT_TRUE(all.front().payload.value("done", false));
    const Event& last = all.back();
    EXPECT_EQ(last.name, "chat-stream");
    EXPECT_TRUE(last.payload.value("done", false));
    EXPECT_EQ(last.payload.value("text", ""), final_text);
    // end indexes the final chunk, and the middle chunks lie strictly between the searching event
    // and end; end drops by one when a stats event sits just before the final chunk.
    std::size_t end = all.size() - 1;
    json stats_payload;
    if (stats) {
      EXPECT_EQ(all[end - 1].name, "chat-stats");
      stats_payload = all[end - 1].payload["stats"];
      end -= 1;
    }
    std::string previous;
    // Each middle text must extend the one before it and be a prefix of the final text; for
    // example "Hel" then "Hello" on the way to "Hello!".
    for (std::size_t i = 1; i < end; ++i) {
      EXPECT_EQ(all[i].name, "chat-stream") << i;
      EXPECT_FALSE(all[i].payload.value("done", true)) << i;
      const std::string text = all[i].payload.value("text", "");
      EXPECT_TRUE(text.starts_with(previous)) << text;
      EXPECT_TRUE(final_text.starts_with(text)) << text;
      previous = text;
    }
    // With stats, the last middle chunk must already hold the whole text, so the final chunk adds
    // nothing new.
    if (stats) {
      EXPECT_EQ(previous, final_text);
    }
    return stats_payload;
  }
  // Opens the gates before segments 1..n of a reply, each once the text before it was shown.
  template <class Server>
  void release_pieces(Server& server, const std::string& gate,
                      const std::vector<std::string>& shown, std::size_t segments) {
    // Gates are named gate#1 to gate#segments. Segment i opens only after shown[i-1] was seen, and
    // segments past the end of shown open at once. With shown {"Hel", "Hello"} and 6 segments, #1
    // waits for "Hel", #2 waits for "Hello", and #3 to #6 open without waiting.
    for (std::size_t i = 1; i <= segments; ++i) {
      if (i <= shown.size()) {
        EXPECT_TRUE(wait_text(shown[i - 1])) << shown[i - 1];
      }
      server.open_gate(gate + "#" + std::to_string(i));
    }
  }

  // The names of the turn's events, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      out.push_back(e.name);
    return out;
  }
  std::vector<chat::Message> messages() {
    for (auto& c : conversations()) {
      if (c.id == conversation) return c.messages;
    }
    return {};
  }
  std::optional<chat::Message> answer() {
    auto all = messages();
    // There is an answer only when the conversation has at least two messages and the last one is
    // the assistant's.
    if (all.size() < 2 || all.back().role != chat::MessageRole::Assistant) return std::nullopt;
    return all.back();
  }
  bool slot_filled() {
    // The slot holds a stop signal while a turn owns it; the tests expect it empty once the turn
    // has ended.
    std::lock_guard lock(state->chat_stop_lock);
    return state->chat_stop_signal.has_value();
  }
  void stop() { EXPECT_TRUE(call("chat_stop").ok); }

  // Some tests change these before start_turns, which hands them to chat_turn_starter; direct
  // run_chat_turn calls pass them too.
  ChatTurnLimits limits;
  HookedSink hooked;
  std::string conversation;
  std::filesystem::path runtime_folder;
};

// ---- The on-device runtime ----------------------------------------------------------------

TEST_F(ChatTurn, LocalReplyStreamsThenIsStoredBeforeItsStatsAndFinalChunk) {
  FakeLlamaConfig config;
  config.content = {"Hello", " world"};
  run_runtime(config);
  // The status names a model, so the stored reply takes that name instead of the on-device
  // default.
  state->chat_model_status.set(chat::ChatModelStatus::ready("Cpu", "vuvuza-ruve"));
  // At the final chunk the reply is stored and the slot free; before it the slot is held.
  std::atomic<int> checked{0};
  hooked.hook = [&](const std::string& name, const std::string& payload) {
    if (name != "chat-stream" && name != "chat-stats") return;
    const bool final = json::parse(payload).value("done", false);
    if (final) {
      EXPECT_TRUE(answer().has_value());
      EXPECT_FALSE(slot_filled());
    } else {
      // Chunks before the final one must see the slot still held; the stats event is not held to
      // this check.
      EXPECT_TRUE(slot_filled() || name == "chat-stats");
    }
    checked++;
  };
  start_turns();
  const shell::Reply sent = send();
  ASSERT_TRUE(sent.ok) << sent.json;
  const std::string id = json::parse(sent.json)["assistantMessageId"];
  ASSERT_TRUE(wait_final());
  // Cleared before the second send, so the hook's checks cover the first turn only.
  hooked.hook = nullptr;

  // Each content event of the runtime is shown on its own, whatever the network coalesced.
  EXPECT_EQ(names(), (std::vector<std::string>{"chat-searching", "chat-stream", "chat-stream",
                                               "chat-stats", "chat-stream"}));
  const json stats = expect_turn_events("Hello world", true);
  EXPECT_FALSE(stats["isEstimate"].get<bool>());
  // Two content events give a token count of 2, reported as exact rather than as an estimate.
  EXPECT_EQ(stats["tokenCount"], 2);
  const auto all = events();
  ASSERT_EQ(all.size(), 5u);
  // The searching event carries only these three members.
  EXPECT_EQ(all[0].payload,
            (json{{"conversationId", conversation}, {"done", true}, {"messageId", id}}));
  EXPECT_EQ(all[1].payload["text"], "Hello");
  EXPECT_EQ(all[3].payload["messageId"], id);
  // The final chunk lists every member, with null error fields when the reply succeeded.
  EXPECT_EQ(all[4].payload, (json{{"conversationId", conversation},
                                  {"messageId", id},
                                  {"text", "Hello world"},
                                  {"done", true},
                                  {"error", nullptr},
                                  {"errorCode", nullptr},
                                  {"thinking", false}}));

  const auto stored = answer();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->id, id);
  EXPECT_EQ(stored->content, "Hello world");
  EXPECT_FALSE(stored->failed);
  EXPECT_EQ(stored->model_display_name, "vuvuza-ruve");
  ASSERT_TRUE(stored->stats.has_value());
  EXPECT_EQ(stored->stats->token_count, 2u);
  // No served_by for the on-device runtime; the server test below is where it gets set.
  EXPECT_FALSE(stored->served_by.has_value());
  // Saved to the file as well.
  const auto saved = chat::load_conversations(state->data_dir / "conversations.json");
  ASSERT_EQ(saved.conversations.size(), 1u);
  EXPECT_EQ(saved.conversations[0].messages.size(), 2u);

  // The prompt went to the runtime with its key.
  const auto asked = completions();
  ASSERT_EQ(asked.size(), 1u);
  // The request carries the runtime's own bearer key.
  EXPECT_EQ(asked[0].authorization, state->local_runtime->bearer());
  EXPECT_NE(json::parse(asked[0].body)["prompt"].get<std::string>().find("Hi there"),
            std::string::npos);

  // A send right after the final chunk is taken, not refused as busy.
  EXPECT_TRUE(send("And again").ok);
  EXPECT_TRUE(wait_final(2));
  EXPECT_GT(checked.load(), 0);
}

TEST_F(ChatTurn, LocalTurnWaitsOutABusyRuntime) {
  FakeLlamaConfig config;
  // The fake answers 503 three times; the turn keeps asking until the fourth request streams,
  // which is why four completions are logged.
  config.completion_503 = 3;
  config.content = {"Ready", " now"};
  run_runtime(config);
  start_turns();
  ASSERT_TRUE(send().ok);
  ASSERT_TRUE(wait_final());
  EXPECT_EQ(completions().size(), 4u);
  EXPECT_EQ(final_chunk()["text"], "Ready now");
  ASSERT_TRUE(answer().has_value());
  EXPECT_FALSE(answer()->failed);
  // With no model named in the status, the on-device model keeps its product name.
  EXPECT_EQ(answer()->model_display_name, "Tovira Lite");
}

TEST_F(ChatTurn, LocalStopBeforeAnyTextStoresTheEmptyReplyFailure) {
  FakeLlamaConfig config;
  config.hang_after = 0;  // the head comes, then no byte until the client leaves
  run_runtime(config);
  start_turns();
  ASSERT_TRUE(send().ok);
  // Stop is sent only once the request has reached the program, so it interrupts a waiting read
  // rather than the start.
  ASSERT_TRUE(wait_until([&] { return completions().size() == 1; }, LONG_WAIT));
  stop();
  ASSERT_TRUE(wait_final());
  // A stop before any text is a failure, not a stopped reply: its wording is stored as the
  // content, and no stats event is sent.
  EXPECT_EQ(final_chunk()["errorCode"], "empty_reply");
  EXPECT_EQ(final_chunk()["error"], "Tovira Lite did not produce a reply. Try again.");
  EXPECT_EQ(final_chunk()["text"], "");
  const auto stored = answer();
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->failed);
  EXPECT_EQ(stored->content, "Tovira Lite did not produce a reply. Try again.");
  EXPECT_FALSE(stored->stats.has_value());
  for (const auto& n : names())
    EXPECT_NE(n, "chat-stats");
}

TEST_F(ChatTurn, LocalStopAfterSomeTextKeepsThePartialReply) {
  FakeLlamaConfig config;
  config.content = {"Part", " one", " never"};
  // hang_after 2 sends two content events and then hangs, so " never" is not sent and the stop
  // comes with "Part one" shown.
  config.hang_after = 2;
  run_runtime(config);
  start_turns();
  ASSERT_TRUE(send().ok);
  ASSERT_TRUE(wait_text("Part one"));
  stop();
  ASSERT_TRUE(wait_final());
  const json last = final_chunk();
  EXPECT_EQ(last["text"], "Part one");
  // Stopping after text is no error: the partial text is stored as the reply, with stats.
  EXPECT_TRUE(last["errorCode"].is_null());
  const auto stored = answer();
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->failed);
  EXPECT_EQ(stored->content, "Part one");
  EXPECT_TRUE(stored->stats.has_value());
}

TEST_F(ChatTurn, ARuntimeWhoseProgramDiedIsTakenOutAndTheTurnAnswersNotReady) {
  // A stand-in whose process has exited: the slot is filled, the program is gone.
  auto running = std::make_shared<std::atomic<bool>>(true);
  state->local_runtime = stand_in_runtime(handle.runtime(), nullptr, false, 1, "k", running);
  start_turns();
  running->store(false);
  ASSERT_TRUE(send().ok);
  ASSERT_TRUE(wait_final());
  EXPECT_EQ(final_chunk()["errorCode"], "not_ready");
  EXPECT_EQ(final_chunk()["error"], "Tovira Lite is not running.");
  // The dead runtime is taken out of the slot, the turn fails as not ready, and the stop slot is
  // freed.
  EXPECT_FALSE(state->local_runtime.has_value());
  ASSERT_TRUE(answer().has_value());
  EXPECT_TRUE(answer()->failed);
  EXPECT_FALSE(slot_filled());
}

TEST_F(ChatTurn, APhotoForARuntimeThatCannotSeeFailsBeforeAnyRequest) {
  FakeLlamaConfig config;
  run_runtime(config);
  start_turns();
  // The user's message (as chat_send stored it) carries a photo; the runtime has no projector.
  chat::Message user = chat::Message::create(chat::MessageRole::User, "What is this?");
  // The attachment names a stored photo but no file is written; the turn must fail before any
  // request is made.
  user.attachments.push_back({"cat.jpg", "", std::string(32, 'a') + ".jpg"});
  // The stop slot is filled by hand: the sender goes into the slot and the owner counter is bumped
  // and passed as input.owner. The turn then finds itself the owner and frees the slot at its end,
  // which slot_filled checks.
  auto [sender, receiver] = platform::make_watch(false);
  {
    std::lock_guard lock(state->chat_stop_lock);
    state->chat_stop_signal.emplace(std::move(sender));
    state->chat_stop_owner += 1;
  }
  ChatTurnInputs input;
  input.conversation_id = conversation;
  input.assistant_message_id = "answer-1";
  input.history = {user};
  input.user_message_id = user.id;
  input.stop = receiver;
  input.owner = state->chat_stop_owner;
  // run_chat_turn is awaited directly, without the dispatcher, so all its events have been sent
  // when run returns.
  run(run_chat_turn(ctx, std::move(input), limits));
  EXPECT_EQ(final_chunk()["errorCode"], "velka_attach");
  EXPECT_TRUE(completions().empty());
  EXPECT_FALSE(slot_filled());
}

TEST_F(ChatTurn, APhotoGoesToARuntimeThatCanSeeWithItsMarker) {
  FakeLlamaConfig config;
  // The props report a media marker, and the projector file given at start lets the runtime take
  // images.
  config.props_body = R"({"media_marker":"<__img__>"})";
  config.content = {"A cat"};
  runtime_folder = zovodevado::testing::make_runtime_folder(tmp / "runtime", config);
  const auto model = tmp / "model.gguf";
  const auto projector = tmp / "mmproj.gguf";
  zovodevado::testing::write_file(model, "gguf");
  zovodevado::testing::write_file(projector, "gguf");
  llama::StartOptions options;
  options.cpu_deadline = std::chrono::seconds(20);
  options.gpu_env = std::optional<std::string>("0");
  options.loader_dirs = std::vector<std::filesystem::path>{};
  options.capture_output = false;
  std::optional<Result<LocalRuntime>> started;
  auto starting = [&]() -> platform::Task<void> {
    Result<LocalRuntime> r =
        co_await llama::start_local_runtime(runtime_folder, model, projector, options);
    started.emplace(std::move(r));
  };
  run(starting());
  ASSERT_TRUE(started && started->has_value());
  ASSERT_TRUE((*started)->has_projector());
  state->local_runtime = std::move(**started);
  start_turns();

  const std::string photo = std::string(32, 'c') + ".jpg";
  // The photo file lives under data_dir/photos by its stored name.
  zovodevado::testing::write_file(state->data_dir / "photos" / photo, "JPEGBYTES");
  chat::Message user = chat::Message::create(chat::MessageRole::User, "What is this?");
  user.attachments.push_back({"cat.jpg", "", photo});
  auto [sender, receiver] = platform::make_watch(false);
  {
    std::lock_guard lock(state->chat_stop_lock);
    state->chat_stop_signal.emplace(std::move(sender));
    state->chat_stop_owner += 1;
  }
  ChatTurnInputs input;
  input.conversation_id = conversation;
  input.assistant_message_id = "answer-1";
  input.history = {user};
  input.user_message_id = user.id;
  input.stop = receiver;
  input.owner = state->chat_stop_owner;
  run(run_chat_turn(ctx, std::move(input), limits));

  EXPECT_EQ(final_chunk()["text"], "A cat");
  const auto asked = completions();
  ASSERT_EQ(asked.size(), 1u);
  const json prompt = json::parse(asked[0].body)["prompt"];
  ASSERT_TRUE(prompt.is_object());
  // The photo's bytes go in multimodal_data, and the marker is placed in the prompt text.
  EXPECT_EQ(prompt["multimodal_data"], json::array({"SlBFR0JZVEVT"}));
  EXPECT_NE(prompt["prompt_string"].get<std::string>().find("<__img__>"), std::string::npos);
}

// ---- A model server -----------------------------------------------------------------------

TEST_F(ChatTurn, ServerReplyNamesTheServerAndTakesItsTokenCount) {
  FakeOpenAiServer server;
  // Three pieces with a reported token count of 42; gate p holds each later segment of the body
  // until it is opened.
  OpenAiReply reply = stream_reply({"Hel", "lo", "!"}, 42);
  reply.piece_gate = "p";
  server.enqueue(reply);
  // Every trailing slash goes before "/chat/completions" is added.
  choose_server(server.base_url() + "///");
  start_turns();
  ASSERT_TRUE(send().ok);
  // Six segments are released; the first two wait until "Hel" and then "Hello" are shown, so the
  // pieces reach the page as separate chunks.
  release_pieces(server, "p", {"Hel", "Hello"}, 6);
  ASSERT_TRUE(wait_final());

  const json stats = expect_turn_events("Hello!", true);
  // The server's own count is used: 42, not a count of pieces, and not an estimate.
  EXPECT_EQ(stats["tokenCount"], 42);
  EXPECT_FALSE(stats["isEstimate"].get<bool>());

  const auto stored = answer();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->model_display_name, "qwen-7b");
  EXPECT_EQ(stored->served_by, "Desk");
  ASSERT_TRUE(stored->stats.has_value());
  EXPECT_EQ(stored->stats->token_count, 42u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Despite the three trailing slashes, the path is the base URL's path plus /chat/completions.
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-1");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "qwen-7b");
  EXPECT_TRUE(body["stream"].get<bool>());
  EXPECT_EQ(body["messages"].back()["content"], "Hi there");
}

TEST_F(ChatTurn, ServerKeyThatIsEmptySendsNoAuthorization) {
  FakeOpenAiServer server;
  // An empty key sends no Authorization header at all.
  choose_server(server.base_url(), std::string());
  start_turns();
  ASSERT_TRUE(send().ok);
  ASSERT_TRUE(wait_final());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
}

TEST_F(ChatTurn, ServerFailuresAreStoredWithTheirOwnWords) {
  struct Case {
    const char* name;
    OpenAiReply reply;
    const char* code;
    const char* text;  // the final chunk's text
  };
  OpenAiReply broken = stream_reply({"Half", " a reply", " lost"});
  // break_after 2 cuts the connection after two pieces, so "Half a reply" has been shown and is
  // kept.
  broken.break_after = 2;
  OpenAiReply broken_early = stream_reply({"lost"});
  broken_early.break_after = 0;
  OpenAiReply hang_up;
  hang_up.hang_up = true;
  OpenAiReply erroneous = stream_reply({});
  // An error event with no text before it.
  erroneous.error = R"({"message":"overloaded"})";
  // A hang-up comes first: on a connection used before, the HTTP layer would try again afresh.
  const Case cases[] = {
      {"no answer", hang_up, "server_unreachable", ""},
      {"refused 401", zovodevado::testing::status_reply(401), "server_needs_key", ""},
      {"refused 403", zovodevado::testing::status_reply(403), "server_needs_key", ""},
      {"refused 500", zovodevado::testing::status_reply(500), "server_stopped", ""},
      {"broken after text keeps it", broken, nullptr, "Half a reply"},
      {"broken before text", broken_early, "server_stopped", ""},
      {"error event without text", erroneous, "server_stopped", ""},
  };
  FakeOpenAiServer server;
  choose_server(server.base_url());
  start_turns();
  std::size_t n = 0;
  // The cases share one server and one conversation; each send waits for its own final chunk by
  // the running count n.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    ASSERT_TRUE(send().ok);
    ASSERT_TRUE(wait_final(++n));
    const json last = chunks().back();
    EXPECT_EQ(last["text"], c.text);
    // A failure stores the reply as failed. A stream broken after text keeps that text as a normal
    // reply.
    if (c.code != nullptr) {
      EXPECT_EQ(last["errorCode"], c.code);
      EXPECT_TRUE(answer()->failed);
    } else {
      EXPECT_TRUE(last["errorCode"].is_null());
      EXPECT_FALSE(answer()->failed);
      EXPECT_EQ(answer()->content, c.text);
    }
  }
  // final_chunk answers the first turn's final chunk, which is the hang-up case, so its wording is
  // checked here.
  EXPECT_EQ(final_chunk()["errorCode"], "server_unreachable");
  EXPECT_EQ(final_chunk()["error"],
            "That computer did not answer. Check that it is on, or pick another model.");
}

TEST_F(ChatTurn, ServerBodyLimitReadsAnExactBodyAndBreaksOffOneByteMore) {
  FakeOpenAiServer server;
  choose_server(server.base_url());
  // Set before start_turns, which passes limits to the turn starter.
  limits.server_body_limit = 4096;
  start_turns();
  OpenAiReply exact = stream_reply({"Fits"});
  // A body of exactly the limit is read whole.
  exact.body_size = 4096;
  server.enqueue(exact);
  ASSERT_TRUE(send().ok);
  ASSERT_TRUE(wait_final(1));
  EXPECT_EQ(chunks().back()["text"], "Fits");
  // One byte over: the reading ends as if the stream broke; the text so far is the reply.
  OpenAiReply over = stream_reply({"Over"});
  over.body_size = 4097;
  over.piece_gate = "o";
  server.enqueue(over);
  ASSERT_TRUE(send().ok);
  // Gate #1 opens only once "Over" is on the page, so the text is shown before the byte past the
  // limit ends the reading; #2 to #4 then open at once.
  release_pieces(server, "o", {"Over"}, 4);
  ASSERT_TRUE(wait_final(2));
  EXPECT_EQ(chunks().back()["text"], "Over");
  EXPECT_FALSE(answer()->failed);
}

TEST_F(ChatTurn, AConversationDeletedDuringTheTurnGetsNothingButTheEventsStillGo) {
  FakeOpenAiServer server;
  OpenAiReply held = stream_reply({"Late"});
  // The gate holds the reply's head, so the conversations can be cleared while the request waits.
  held.gate = "head";
  server.enqueue(held);
  choose_server(server.base_url());
  start_turns();
  ASSERT_TRUE(send().ok);
  ASSERT_TRUE(server.wait_held("head", 1));
  {
    std::lock_guard lock(state->conversations_lock);
    // Clearing the list under its lock stands for a deletion during the turn. The turn still
    // streams and ends, stores nothing, and frees the slot.
    state->conversations.conversations.clear();
  }
  server.open_gate("head");
  ASSERT_TRUE(wait_final());
  EXPECT_EQ(final_chunk()["text"], "Late");
  EXPECT_TRUE(conversations().empty());
  EXPECT_FALSE(slot_filled());
}

// ---- The cloud ----------------------------------------------------------------------------

std::string cloud_body(const std::vector<std::string>& pieces, bool done = true) {
  std::string body;
  for (const auto& p : pieces)
    body += "data: " + content_event(p) + "\n\n";
  if (done) body += "data: [DONE]\n\n";
  return body;
}

AccountReply event_stream(std::vector<std::string> pieces) {
  AccountReply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.pieces = std::move(pieces);
  return r;
}

TEST_F(ChatTurn, CloudReplyIsAnEstimateNamedToviraCloud) {
  choose_cloud();
  // The first body piece has no [DONE] and the second ends the stream; gate c holds the second
  // until "Hola" is shown.
  AccountReply reply = event_stream({cloud_body({"Hola"}, false), cloud_body({" amigo"})});
  reply.piece_gate = "c";
  service.enqueue("POST", "/v1/agents/chat", reply);
  start_turns();
  ASSERT_TRUE(send().ok);
  release_pieces(service, "c", {"Hola"}, 1);
  ASSERT_TRUE(wait_final());
  const json stats = expect_turn_events("Hola amigo", true);
  // Cloud counts are estimates, and the reply is stored under the cloud's name with no served_by.
  EXPECT_TRUE(stats["isEstimate"].get<bool>());
  const auto stored = answer();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->model_display_name, "Tovira cloud");
  EXPECT_FALSE(stored->served_by.has_value());
  ASSERT_TRUE(stored->stats.has_value());
  EXPECT_TRUE(stored->stats->is_estimate);

  const auto requests = service.requests_to("POST", "/v1/agents/chat");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-0");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "deepseek-ai/DeepSeek-V4-Flash-0731");
  EXPECT_EQ(body["messages"].back()["content"], "Hi there");
}

TEST_F(ChatTurn, CloudRefusalsAndBreaksAreMappedToTheirErrors) {
  struct Case {
    const char* name;
    AccountReply reply;
    const char* code;
  };
  AccountReply hang_up;
  hang_up.hang_up = true;
  AccountReply error_event =
      event_stream({cloud_body({"Some text"}, false), "data: {\"error\":{\"message\":\"x\"}}\n\n"});
  AccountReply nothing = event_stream({"data: [DONE]\n\n"});
  // A hang-up comes first: on a connection used before, the HTTP layer would try again afresh.
  const Case cases[] = {
      {"no answer", hang_up, "cloud_offline"},
      {"weekly limit", json_reply(429, R"({"error":"usage_limit_reached","limit":"weekly"})"),
       "cloud_limit_week"},
      {"monthly limit", json_reply(429, R"({"error":"usage_limit_reached","limit":"monthly"})"),
       "cloud_limit_month"},
      {"member with a hyphen is ignored",
       json_reply(429, R"({"error":"usage-limit-reached","limit":"weekly"})"), "cloud_busy"},
      {"server error", json_reply(500, "not json"), "cloud_unavailable"},
      {"error event discards its text", error_event, "cloud_stopped"},
      {"no text", nothing, "cloud_empty"},
  };
  choose_cloud();
  start_turns();
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.enqueue("POST", "/v1/agents/chat", c.reply);
    ASSERT_TRUE(send().ok);
    ASSERT_TRUE(wait_final(++n));
    const json last = chunks().back();
    EXPECT_EQ(last["errorCode"], c.code);
    EXPECT_EQ(last["text"], "");
    ASSERT_TRUE(answer().has_value());
    EXPECT_TRUE(answer()->failed);
  }
}

TEST_F(ChatTurn, CloudRefusalEndsInSignOutWhenTheTokenIsRefusedTwice) {
  choose_cloud();
  // Both the chat call and the token refresh answer 401, so once the refresh is refused the turn
  // ends signed out.
  service.set_fallback("POST", "/v1/agents/chat", json_reply(401, R"({"error":"unauthorized"})"));
  service.set_fallback("POST", "/v1/auth/token", json_reply(401, R"({"error":"invalid_grant"})"));
  start_turns();
  ASSERT_TRUE(send().ok);
  ASSERT_TRUE(wait_final());
  EXPECT_EQ(final_chunk()["errorCode"], "signed_out");
  ASSERT_TRUE(answer().has_value());
  EXPECT_TRUE(answer()->failed);
}

TEST_F(ChatTurn, CloudRefusalBodyIsReadOnlyForItsTimeLimit) {
  choose_cloud();
  // Only 200 ms are spent reading a refusal body.
  limits.cloud_error_body = std::chrono::milliseconds(200);
  // The refusal's members arrive at once; the rest of its body never comes in time.
  AccountReply refusal;
  refusal.status = 429;
  refusal.headers = {{"Content-Type", "application/json"}};
  // The JSON object arrives in the first piece, and the trailing spaces wait behind gate rest#1,
  // which opens only after the turn has ended. The code therefore comes from the part read in
  // time.
  refusal.pieces = {R"({"error":"usage_limit_reached","limit":"weekly"})", "  "};
  refusal.piece_gate = "rest";
  service.enqueue("POST", "/v1/agents/chat", refusal);
  start_turns();
  ASSERT_TRUE(send().ok);
  ASSERT_TRUE(wait_final());
  service.open_gate("rest#1");
  EXPECT_EQ(final_chunk()["errorCode"], "cloud_limit_week");
}

TEST_F(ChatTurn, CloudInstructionFollowsTheInterfaceLanguage) {
  choose_cloud();
  // With Spanish as the interface language, the system message must hold the Spanish instruction.
  state->set_ui_language(base::UiLanguage::Spanish);
  service.enqueue("POST", "/v1/agents/chat", event_stream({cloud_body({"Hola"})}));
  start_turns();
  ASSERT_TRUE(send().ok);
  ASSERT_TRUE(wait_final());
  const auto requests = service.requests_to("POST", "/v1/agents/chat");
  ASSERT_EQ(requests.size(), 1u);
  const json body = json::parse(requests[0].body);
  const std::string system = body["messages"][0]["content"];
  EXPECT_NE(system.find("Responda de forma directa"), std::string::npos);
}

TEST_F(ChatTurn, CloudReasoningShowsOneThinkingChunkBeforeTheText) {
  choose_cloud();
  const std::string reasoning =
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"Let me see\"}}]}\n\n";
  // Two identical reasoning events, then the answer; gate r holds the second reasoning event and
  // the answer body.
  AccountReply reply = event_stream({reasoning, reasoning, cloud_body({"Answer"})});
  reply.piece_gate = "r";
  service.enqueue("POST", "/v1/agents/chat", reply);
  start_turns();
  ASSERT_TRUE(send().ok);
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& c : chunks()) {
          if (c.value("thinking", false)) return true;
        }
        return false;
      },
      LONG_WAIT));
  // Both are released only after the thinking chunk has been seen.
  service.open_gate("r#1");
  service.open_gate("r#2");
  ASSERT_TRUE(wait_final());
  std::vector<json> thinking;
  for (const auto& c : chunks()) {
    if (c.value("thinking", false)) thinking.push_back(c);
  }
  // The repeated reasoning yields one thinking chunk with empty text, not done, and it is the
  // turn's first chunk.
  ASSERT_EQ(thinking.size(), 1u);
  EXPECT_EQ(thinking[0]["text"], "");
  EXPECT_FALSE(thinking[0]["done"].get<bool>());
  EXPECT_TRUE(chunks().at(0).value("thinking", false));
  EXPECT_EQ(final_chunk()["text"], "Answer");
}

TEST_F(ChatTurn, CloudReplyPastItsDeadlineStops) {
  choose_cloud();
  // The 200 ms deadline passes while the second piece is held, so the turn ends as stopped.
  limits.cloud_reply_deadline = std::chrono::milliseconds(200);
  AccountReply slow = event_stream({cloud_body({"Some"}, false), cloud_body({" more"})});
  slow.piece_gate = "slow";
  service.enqueue("POST", "/v1/agents/chat", slow);
  start_turns();
  ASSERT_TRUE(send().ok);
  ASSERT_TRUE(wait_final());
  // Opened after the final chunk only to let the fake finish the held reply.
  service.open_gate("slow#1");
  EXPECT_EQ(final_chunk()["errorCode"], "cloud_stopped");
  EXPECT_EQ(final_chunk()["error"], "Tovira cloud stopped before finishing. Try again.");
}

TEST_F(ChatTurn, CloudStopWhileTheRequestWaitsEndsWithTheCloudWording) {
  choose_cloud();
  AccountReply held = event_stream({cloud_body({"Never"})});
  held.gate = "head";
  service.enqueue("POST", "/v1/agents/chat", held);
  start_turns();
  ASSERT_TRUE(send().ok);
  // Stop while the request waits for its head: no text came, so the turn fails with the cloud's
  // empty-reply wording.
  ASSERT_TRUE(service.wait_held("head", 1));
  stop();
  ASSERT_TRUE(wait_final());
  service.open_gate("head");
  EXPECT_EQ(final_chunk()["errorCode"], "cloud_empty");
  EXPECT_EQ(answer()->content, "Tovira cloud did not produce a reply. Try again.");
}

TEST_F(ChatTurn, CloudStopAfterTextKeepsIt) {
  choose_cloud();
  AccountReply slow = event_stream({cloud_body({"Kept"}, false), cloud_body({" lost"})});
  slow.piece_gate = "slow";
  service.enqueue("POST", "/v1/agents/chat", slow);
  start_turns();
  ASSERT_TRUE(send().ok);
  ASSERT_TRUE(wait_text("Kept"));
  // Stop after "Kept" was shown: that text is stored as a normal reply, and " lost" never arrives.
  stop();
  ASSERT_TRUE(wait_final());
  service.open_gate("slow#1");
  EXPECT_EQ(final_chunk()["text"], "Kept");
  EXPECT_FALSE(answer()->failed);
}

TEST_F(ChatTurn, ATurnWithoutConsentIsWithdrawn) {
  start_turns();
  // The user's message as chat_send left it: saved, with a stored photo and a library file taken
  // out of the pending list.
  const auto photos = state->data_dir / "photos";
  const std::string photo = std::string(32, 'b') + ".jpg";
  zovodevado::testing::write_file(photos / photo, "jpeg");
  chat::Message user = chat::Message::create(chat::MessageRole::User, "Hi there");
  user.attachments.push_back({"cat.jpg", "", photo});
  {
    std::lock_guard lock(state->conversations_lock);
    chat::find_conversation(state->conversations, conversation)->messages.push_back(user);
  }
  // The library file is pushed and then taken, so the pending list is empty and taken holds the
  // file, like a user message whose attachments were taken out.
  TakenFiles taken;
  {
    std::lock_guard lock(attach->lock);
    attach::AttachedFile file;
    file.name = "notes.txt";
    file.data = "notes";
    auto added = attach->list.push(file);
    ASSERT_TRUE(added.has_value());
    auto took = attach->list.take_attachments({added->id});
    ASSERT_TRUE(took.has_value());
    taken = {std::move(took->second), took->first};
  }
  auto [sender, receiver] = platform::make_watch(false);
  {
    std::lock_guard lock(state->chat_stop_lock);
    state->chat_stop_signal.emplace(std::move(sender));
    state->chat_stop_owner += 1;
  }
  ChatTurnInputs input;
  input.conversation_id = conversation;
  input.assistant_message_id = "answer-1";
  input.history = {user};
  input.user_message_id = user.id;
  input.taken = std::move(taken);
  input.attachments = user.attachments;
  // A cloud turn without consent is withdrawn before any request is made.
  input.cloud = true;
  input.cloud_consent = false;
  input.stop = receiver;
  input.owner = state->chat_stop_owner;
  run(run_chat_turn(ctx, std::move(input), limits));

  // Withdrawal removes the user's message from memory and from the saved file, puts the library
  // file back on the pending list, and deletes the stored photo.
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(chat::load_conversations(state->data_dir / "conversations.json")
                  .conversations.at(0)
                  .messages.empty());
  {
    std::lock_guard lock(attach->lock);
    ASSERT_EQ(attach->list.items().size(), 1u);
    EXPECT_EQ(attach->list.items()[0].file.name, "notes.txt");
  }
  EXPECT_FALSE(std::filesystem::exists(photos / photo));
  EXPECT_FALSE(slot_filled());
  const json last = final_chunk();
  EXPECT_EQ(last["errorCode"], "consent_required");
  EXPECT_EQ(last["error"], "Velka needs your OK before it sends anything to Tovira cloud.");
  // The model status is looked at again after the final chunk.
  const auto order = names();
  // Searching from the first stream chunk, which here is also the final one, a model-status event
  // must follow it.
  const auto final_at = std::find(order.begin(), order.end(), "chat-stream");
  EXPECT_NE(std::find(final_at, order.end(), "model-status"), order.end());
  EXPECT_TRUE(service.requests_to("POST", "/v1/agents/chat").empty());
}

// ---- Pieces -------------------------------------------------------------------------------

TEST(ChatDateText, EnglishMonthDayWithoutLeadingZeroAndYear) {
  std::tm t{};
  // tm_mon counts from zero, so 2 is the third month. Noon with tm_isdst -1 lets mktime settle
  // daylight saving, keeping the local day the same.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&t));
  // The day is written without a leading zero.
  EXPECT_EQ(chat_date_text(when), "March 5, 2026");
}

TEST(ChatStreamProgress, OnlyLongerTextsCountAsPieces) {
  RecordingSink sink;
  ChatStreamContext context{&sink, "c-1", "m-1"};
  LockedReplyTiming timing;
  StreamProgress progress(context, timing);
  flush_stream_text(progress, "Hello");
  const auto first = timing.timing.first_piece;
  flush_stream_text(progress, "Hallo");     // same length: sent, not counted
  flush_stream_text(progress, "Hi");        // shorter (a cut): sent, not counted
  flush_stream_text(progress, "Hi there");  // longer than the cut: counted again
  EXPECT_EQ(timing.timing.pieces, 2u);
  // first_piece stays at the first counted text, and last_piece moves on with later ones.
  EXPECT_EQ(timing.timing.first_piece, first);
  EXPECT_GE(*timing.timing.last_piece, *first);
  // Every call sends a chunk, whether or not it is counted.
  ASSERT_EQ(sink.payloads("chat-stream").size(), 4u);
  EXPECT_EQ(json::parse(sink.payloads("chat-stream")[2])["text"], "Hi");
}

}  // namespace
}  // namespace zovodevado::app::testing
