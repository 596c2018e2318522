/*
 * Tests chat_send and chat_stop through ChatFixture, with the routing neighbours turned into
 * switches on the fixture: allowed decides whether the local model may answer, server is the
 * outcome of the server lookup, cloud_up decides whether listing cloud models succeeds, and any
 * text starting with "draw " is a picture request. The tests pin down the order of the send's
 * checks and the error each one answers with, and what a successful send stores and starts. They
 * also cover the single busy slot that sends share, how chat_stop and finish_chat_reply act on it,
 * and how attached files and stored photos are handed back or removed when a send fails.
 */
#include "app/chat_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "core/attach/photos.h"
#include "tests/app/chat/chat_fixture.h"
#include "tests/app/chat/runtime_stand_in.h"
#include "tests/core/attach/picture_fixtures.h"

namespace zovodevado::app::testing {
namespace {

using nlohmann::json;

// The busy wording depends on the route the new send would take, not on the reply that is running.
constexpr std::string_view BUSY_LOCAL =
    "Tovira Lite is still answering. Stop it or wait for it to finish.";
constexpr std::string_view BUSY_CLOUD =
    "Tovira cloud is still answering. Stop it or wait for it to finish.";
constexpr std::string_view BUSY_SERVER =
    "A reply is still being written. Stop it or wait for it to finish.";

class ChatSend : public ChatFixture {
 protected:
  ChatSend() {
    // Each switch is read when the neighbour runs, so a test can change it between calls.
    ctx->neighbours.local_model_allowed = [this](AppState&) { return allowed.load(); };
    ctx->neighbours.chat_server_target = [this](AppState&) -> platform::Task<ServerOutcome> {
      co_return server;
    };
    // The request is the text after "draw ": "draw a cat" gives "a cat".
    ctx->neighbours.detect_image_request = [](std::string_view text) -> std::optional<std::string> {
      if (text.starts_with("draw ")) return std::string(text.substr(5));
      return std::nullopt;
    };
    // A sign-in is always present; listing models answers Models or Failed according to cloud_up.
    ctx->cloud_source = [this](AppState&) {
      chat::CloudAccessSource s;
      s.has_sign_in = [] { return true; };
      s.list_models = [this]() -> platform::Task<chat::ModelListAnswer> {
        co_return cloud_up.load() ? chat::ModelListAnswer::Models : chat::ModelListAnswer::Failed;
      };
      return s;
    };
  }

  void run_local_runtime(bool vision) {
    state->local_runtime = stand_in_runtime(handle.runtime(), nullptr, vision);
  }
  void set_cloud(bool cloud_chat, bool consent) {
    std::lock_guard lock(state->settings_lock);
    state->settings.cloud_chat = cloud_chat;
    state->settings.cloud_consent = consent;
  }
  // Adds the file to the pending list under the list's lock and returns the id that send_args
  // passes as an attachment.
  std::string pend(attach::AttachedFile f) {
    std::lock_guard lock(attach->lock);
    return attach->list.push(std::move(f))->id;
  }
  static attach::AttachedFile text_file(std::string name, std::string text) {
    attach::AttachedFile f;
    f.name = std::move(name);
    f.data = std::move(text);
    return f;
  }
  static attach::AttachedFile picture_file(std::string data) {
    attach::AttachedFile f;
    f.kind = attach::AttachedFileKind::Picture;
    f.name = "cat.png";
    f.data = std::move(data);
    return f;
  }
  std::vector<std::string> pending_ids() {
    std::lock_guard lock(attach->lock);
    std::vector<std::string> ids;
    for (const auto& e : attach->list.items()) ids.push_back(e.id);
    return ids;
  }
  // A missing photos folder sets ec, so the count is 0.
  std::size_t stored_photos() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(state->data_dir / "photos", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }
  // The attachments and lang keys appear only when given.
  static std::string send_args(const std::string& id, std::string_view text,
                               std::vector<std::string> files = {},
                               std::optional<std::string> lang = std::nullopt) {
    json a = {{"conversationId", id}, {"text", text}};
    if (!files.empty()) a["attachments"] = files;
    if (lang) a["lang"] = *lang;
    return a.dump();
  }

  std::atomic<bool> allowed{true};
  std::atomic<bool> cloud_up{true};
  ServerOutcome server = NoServerChosen{};
};

// The order traced here: blank text fails even with five files; five files fail even for a picture
// request; four unknown ids pass the count but fail on readiness while no local runtime exists;
// once a runtime exists they fail at the file lookup; and only a send without files reaches the
// conversation lookup.
TEST_F(ChatSend, ChecksRunInTheirOrder) {
  start();
  sign_in();
  const auto c = add_conversation();
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  // Blank text before the files, too many files even for a picture request.
  EXPECT_EQ(call("chat_send", send_args(c.id, " \t\r\n ", five)),
            failed("empty", "Write a message first."));
  EXPECT_EQ(call("chat_send", send_args(c.id, "draw a cat", five)),
            failed("velka_attach", "A message can carry up to 4 files. Remove some and send again."));
  // Four unknown ids pass the count and fail at the library.
  EXPECT_EQ(call("chat_send", send_args("missing", "hi", {"a", "b", "c", "d"})),
            failed("not_ready", "Tovira Lite is still getting ready on this computer."));
  run_local_runtime(false);
  EXPECT_EQ(call("chat_send", send_args("missing", "hi", {"a", "b", "c", "d"})),
            failed("velka_attach", "Some files are no longer available. Add them again."));
  EXPECT_EQ(call("chat_send", send_args("missing", "hi")),
            failed("not_found", "That conversation no longer exists."));
  EXPECT_EQ(turns.turn_count(), 0u);
  // Refused sends never take the busy slot.
  EXPECT_FALSE(state->chat_stop_signal.has_value());
}

// Each case sets every switch, and the cloud access is cleared, so no case's result carries into
// the next.
TEST_F(ChatSend, RouteChecksAnswerTheirOwnErrors) {
  start();
  sign_in();
  const auto c = add_conversation();
  struct Case {
    const char* name;
    bool allowed;
    bool cloud_chat;
    bool consent;
    bool cloud_up;
    ServerOutcome server;
    shell::Reply reply;
  };
  // The last case has the local model refused and cloud chat off, yet the answer is cloud_offline
  // because listing cloud models fails.
  const std::vector<Case> cases = {
      {"server unreachable", true, false, false, true, ServerUnreachable{},
       failed("server_unreachable",
              "That computer did not answer. Check that it is on, or pick another model.")},
      {"cloud without consent", true, true, false, true, NoServerChosen{},
       failed("consent_required", "Velka needs your OK before it sends anything to Tovira cloud.")},
      {"cloud offline", false, false, true, false, NoServerChosen{},
       failed("cloud_offline",
              "Tovira cloud isn't reachable right now. Check your connection and try again.")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    allowed = k.allowed;
    cloud_up = k.cloud_up;
    set_cloud(k.cloud_chat, k.consent);
    server = k.server;
    state->cloud_client->access->clear();
    EXPECT_EQ(call("chat_send", send_args(c.id, "hi")), k.reply);
  }
  // No refused send stores a message.
  EXPECT_TRUE(conversations().front().messages.empty());
}

// A gone server clears the stored choice only when it names the same server and model, and the
// clearing is also written to app-settings.json.
TEST_F(ChatSend, AGoneServerIsClearedOnlyWhenItIsStillTheChoice) {
  start();
  sign_in();
  const auto c = add_conversation();
  const shell::Reply gone = failed(
      "server_gone",
      "That model is no longer available, so the choice was cleared. Send again to use the usual "
      "model.");
  {
    std::lock_guard lock(state->settings_lock);
    state->settings.velka_server = base::VelkaServer{"other-pc", "qwen"};
  }
  server = ServerGone{"desk", "llama"};
  EXPECT_EQ(call("chat_send", send_args(c.id, "hi")), gone);
  EXPECT_EQ(state->settings.velka_server, (base::VelkaServer{"other-pc", "qwen"}));
  server = ServerGone{"other-pc", "qwen"};
  EXPECT_EQ(call("chat_send", send_args(c.id, "hi")), gone);
  EXPECT_FALSE(state->settings.velka_server.has_value());
  EXPECT_FALSE(base::load_settings(state->data_dir / "app-settings.json").velka_server.has_value());
}

// The title is the first line of the trimmed text. The attachment is "  " plus 12,001 x's plus
// "\n"; after trimming its 12,001 characters are over the limit, so it is cut to the first 8,000
// and the last 4,000 joined by "\n…\n".
TEST_F(ChatSend, ALocalSendStoresTheMessageAndStartsTheTurn) {
  start();
  sign_in();
  run_local_runtime(false);
  state->chat_model_status.set(chat::ChatModelStatus::ready("cpu", "vuvuza-ruve"));
  const auto c = add_conversation("old title");
  const std::string file = pend(text_file("notes.txt", "  " + std::string(12'001, 'x') + "\n"));
  const shell::Reply reply = call("chat_send", send_args(c.id, "  First line\nsecond  ", {file}));
  ASSERT_TRUE(reply.ok) << reply.json;
  const json r = json::parse(reply.json);
  EXPECT_EQ(r["title"], "First line");
  EXPECT_EQ(r["source"], "local");
  EXPECT_EQ(r["model"], "vuvuza-ruve");
  EXPECT_FALSE(r.contains("servedBy"));
  EXPECT_EQ(r["userMessage"]["content"], "First line\nsecond");
  const std::string cut = r["userMessage"]["attachments"][0]["text"];
  EXPECT_EQ(cut, std::string(8'000, 'x') + "\n…\n" + std::string(4'000, 'x'));

  // The turn gets the new user message as its only history, is local with web search on, and takes
  // the one file, which leaves the pending list empty.
  ASSERT_EQ(turns.turn_count(), 1u);
  const ChatTurnInputs in = turns.turn_at(0);
  EXPECT_EQ(in.assistant_message_id, r["assistantMessageId"]);
  EXPECT_EQ(in.user_message_id, r["userMessage"]["id"]);
  ASSERT_EQ(in.history.size(), 1u);
  EXPECT_EQ(in.history.back().id, in.user_message_id);
  EXPECT_FALSE(in.cloud);
  EXPECT_TRUE(in.web_search);
  EXPECT_EQ(in.taken.entries.size(), 1u);
  EXPECT_TRUE(pending_ids().empty());
  // Saved before the reply.
  const auto file_store = chat::load_conversations(state->data_dir / "conversations.json");
  ASSERT_EQ(file_store.conversations.size(), 1u);
  EXPECT_EQ(file_store.conversations[0].messages.size(), 1u);

  // A second message keeps the title; while the first turn runs it is refused.
  EXPECT_EQ(call("chat_send", send_args(c.id, "again")), failed("busy", BUSY_LOCAL));
  finish_chat_reply(*state, in.owner);
  const shell::Reply second = call("chat_send", send_args(c.id, "again"));
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(json::parse(second.json)["title"], "First line");
}

// Setting chat_stop_signal directly stands in for a running reply.
TEST_F(ChatSend, BusyWordingFollowsTheRouteOfTheNewSend) {
  start();
  sign_in();
  const auto c = add_conversation();
  // A running reply, whatever it is.
  auto [sender, receiver] = platform::make_watch<bool>(false);
  state->chat_stop_signal.emplace(std::move(sender));
  EXPECT_EQ(call("chat_send", send_args(c.id, "draw a cat")), failed("busy", BUSY_LOCAL));
  set_cloud(true, true);
  EXPECT_EQ(call("chat_send", send_args(c.id, "hi")), failed("busy", BUSY_CLOUD));
  // Consent is checked before the busy test.
  set_cloud(true, false);
  // While busy, a cloud send without consent is refused for consent rather than as busy.
  EXPECT_EQ(call("chat_send", send_args(c.id, "hi")).json.find("consent_required") != std::string::npos,
            true);
  server = ServerTarget{"http://127.0.0.1:9", "qwen", "Desk", std::nullopt};
  EXPECT_EQ(call("chat_send", send_args(c.id, "hi")), failed("busy", BUSY_SERVER));
  // A missing conversation while busy is still busy.
  EXPECT_EQ(call("chat_send", send_args("missing", "hi")), failed("busy", BUSY_SERVER));
}

// A server route reports the server's name as servedBy and hands the turn the server's base URL.
TEST_F(ChatSend, AServerSendNamesTheServer) {
  start();
  sign_in();
  const auto c = add_conversation();
  server = ServerTarget{"http://127.0.0.1:9", "qwen", "Desk", "key"};
  const shell::Reply reply = call("chat_send", send_args(c.id, "hi"));
  ASSERT_TRUE(reply.ok) << reply.json;
  const json r = json::parse(reply.json);
  EXPECT_EQ(r["source"], "server");
  EXPECT_EQ(r["model"], "qwen");
  EXPECT_EQ(r["servedBy"], "Desk");
  ASSERT_EQ(turns.turn_count(), 1u);
  EXPECT_EQ(turns.turn_at(0).server->base_url, "http://127.0.0.1:9");
}

// "ES-mx" selects Spanish. " es" with a leading space and a missing lang both fall back to
// English.
TEST_F(ChatSend, PictureRequestsGoThePictureRouteOnlyWithoutFiles) {
  start();
  sign_in();
  const auto c = add_conversation();
  const shell::Reply reply = call("chat_send", send_args(c.id, "draw a cat", {}, "ES-mx"));
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(json::parse(reply.json)["source"], "local");
  ASSERT_EQ(turns.image_count(), 1u);
  EXPECT_EQ(turns.image_at(0).description, "a cat");
  EXPECT_EQ(turns.image_at(0).language, base::UiLanguage::Spanish);
  EXPECT_EQ(picture_language(std::string(" es")), base::UiLanguage::English);
  EXPECT_EQ(picture_language(std::nullopt), base::UiLanguage::English);
  // Frees the slot the picture reply took, so the next send is not refused as busy.
  finish_chat_reply(*state, turns.image_at(0).owner);

  // A file needs a runtime. With one attached, "draw a dog" becomes an ordinary turn, so the image
  // count stays 1.
  run_local_runtime(false);
  const std::string file = pend(text_file("a.txt", "text"));
  ASSERT_TRUE(call("chat_send", send_args(c.id, "draw a dog", {file})).ok);
  EXPECT_EQ(turns.image_count(), 1u);
  EXPECT_EQ(turns.turn_count(), 1u);
}

TEST_F(ChatSend, TwoOverlappingSendsLetExactlyOneThroughAndStopReachesIt) {
  // Both sends wait at the server lookup until both have arrived, so their busy checks overlap.
  auto [gate_open, gate] = platform::make_watch<bool>(false);
  std::atomic<int> arrived{0};
  // Each lookup counts itself in, then waits on its own copy of the gate receiver until the test
  // opens it.
  ctx->neighbours.chat_server_target = [&arrived, gate = gate](AppState&) -> platform::Task<ServerOutcome> {
    arrived.fetch_add(1);
    platform::WatchReceiver<bool> g = gate;
    co_await g.wait_for_value(true);
    co_return ServerTarget{"http://127.0.0.1:9", "qwen", "Desk", std::nullopt};
  };
  start();
  sign_in();
  const auto c = add_conversation();
  std::vector<std::future<shell::Reply>> replies;
  for (int i = 0; i < 2; ++i) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    replies.push_back(promise->get_future());
    const std::string args = send_args(c.id, "hi " + std::to_string(i));
    dispatcher.dispatch({"ui", "chat_send", shell::Body::from_json(args)},
                        [promise](shell::Reply r) { promise->set_value(std::move(r)); });
  }
  // Both sends are parked in the lookup before the gate opens, so their busy checks run together.
  ASSERT_TRUE(zovodevado::testing::wait_until([&] { return arrived.load() == 2; }));
  gate_open.send(true);
  int passed = 0;
  for (auto& f : replies) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const shell::Reply r = f.get();
    if (r.ok) {
      ++passed;
    } else {
      EXPECT_EQ(r, failed("busy", BUSY_SERVER));
    }
  }
  EXPECT_EQ(passed, 1);
  ASSERT_EQ(turns.turn_count(), 1u);
  // Only the send that passed stored a message.
  EXPECT_EQ(conversations().front().messages.size(), 1u);

  // Stop reaches the running one; a second stop changes nothing more.
  platform::WatchReceiver<bool> stop = turns.turn_stop(0);
  EXPECT_FALSE(stop.get());
  EXPECT_EQ(call("chat_stop"), ok("null"));
  EXPECT_TRUE(stop.get());
  EXPECT_EQ(call("chat_stop"), ok("null"));
  EXPECT_TRUE(stop.get());
  // Its end frees the slot; an old owner's end does not free a newer one.
  finish_chat_reply(*state, turns.turn_at(0).owner);
  EXPECT_FALSE(state->chat_stop_signal.has_value());
  ASSERT_TRUE(call("chat_send", send_args(c.id, "next")).ok);
  finish_chat_reply(*state, turns.turn_at(0).owner);
  EXPECT_TRUE(state->chat_stop_signal.has_value());
}

// With no running reply, stop answers null and creates no slot; a caller other than "ui" is
// refused.
TEST_F(ChatSend, StopWithoutARunningReplyChangesNothing) {
  start();
  EXPECT_EQ(call("chat_stop"), ok("null"));
  EXPECT_FALSE(state->chat_stop_signal.has_value());
  EXPECT_EQ(call("chat_stop", "{}", "other"), failed("forbidden", "Not allowed."));
}

class ChatSendFiles : public ChatSend {
 protected:
  ChatSendFiles() {
    start();
    sign_in();
    // A runtime that can see, and a 40 by 30 PNG to attach.
    run_local_runtime(true);
    png = zovodevado::testing::solid_picture(zovodevado::testing::Save::Png, 40, 30);
  }
  std::string png;
};

TEST_F(ChatSendFiles, AFailedSaveLeavesNoMessageNoPhotoAndReturnsTheFiles) {
  const auto c = add_conversation("Untitled");
  const std::string text = pend(text_file("notes.txt", "notes"));
  const std::string photo = pend(picture_file(png));
  // The photo would be stored before the conversation save, so the failure shows the photo being
  // removed again and both files handed back in their order.
  break_conversation_saves();
  EXPECT_EQ(call("chat_send", send_args(c.id, "look at this", {text, photo})),
            failed("storage",
                   "ZovodeVado could not save your conversations. Check free disk space."));
  EXPECT_EQ(conversations(), std::vector<chat::Conversation>{c});
  EXPECT_EQ(stored_photos(), 0u);
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{text, photo}));
  EXPECT_EQ(turns.turn_count(), 0u);
  EXPECT_FALSE(state->chat_stop_signal.has_value());

  // The same send goes through once the file can be written.
  mend_conversation_saves();
  const shell::Reply reply = call("chat_send", send_args(c.id, "look at this", {text, photo}));
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(stored_photos(), 1u);
  EXPECT_TRUE(pending_ids().empty());
}

// The photo was stored before the conversation lookup failed, and it is deleted again.
TEST_F(ChatSendFiles, AMissingConversationDeletesNewPhotosAndReturnsTheFiles) {
  const std::string photo = pend(picture_file(png));
  EXPECT_EQ(call("chat_send", send_args("missing", "hi", {photo})),
            failed("not_found", "That conversation no longer exists."));
  EXPECT_EQ(stored_photos(), 0u);
  EXPECT_EQ(pending_ids(), std::vector<std::string>{photo});
}

// A runtime that cannot see refuses photos, and the photo stays pending.
TEST_F(ChatSendFiles, PhotosNeedARuntimeThatCanSee) {
  const auto c = add_conversation();
  run_local_runtime(false);
  const std::string photo = pend(picture_file(png));
  EXPECT_EQ(call("chat_send", send_args(c.id, "hi", {photo})),
            failed("velka_attach",
                   "This model can't look at photos. Remove the photo, or pick a model that can "
                   "see."));
  EXPECT_EQ(pending_ids(), std::vector<std::string>{photo});
}

// The good photo is stored before the bad one fails, and it is deleted when the bad one fails;
// both stay pending in their order.
TEST_F(ChatSendFiles, AnUnusablePhotoRemovesThePhotoSavedBeforeIt) {
  const auto c = add_conversation();
  const std::string good = pend(picture_file(png));
  const std::string bad = pend(picture_file("not a picture"));
  EXPECT_EQ(call("chat_send", send_args(c.id, "hi", {good, bad})),
            failed("velka_attach", "That photo could not be prepared. Try another."));
  EXPECT_EQ(stored_photos(), 0u);
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{good, bad}));
}

}  // namespace
}  // namespace zovodevado::app::testing
