/*
 * Tests the conversation commands and the attachment-list commands through ChatFixture helpers:
 * call runs a named command with JSON arguments and an optional caller, and each reply is compared
 * with ok or failed. Conversation commands are checked for the order of their guards (caller, then
 * sign-in), how list sorts, how create and rename clean up input, and what is kept in memory when
 * the conversations file cannot be written. Most tests call sign_in first and seed data with
 * add_conversation or by editing state under conversations_lock. The last test calls
 * sort_for_display directly to check that its order is stable.
 */
#include "app/conv_cmds.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/attach/photos.h"
#include "tests/app/chat/chat_fixture.h"

namespace zovodevado::app::testing {
namespace {

using nlohmann::json;

class ConversationCommands : public ChatFixture {
 protected:
  // Every test built on this fixture starts after start() has run, so tests only add sign-in and
  // data.
  ConversationCommands() { start(); }
};

constexpr std::string_view SIGNED_OUT = "Sign in to continue.";
constexpr std::string_view STORAGE =
    "ZovodeVado could not save your conversations. Check free disk space.";

TEST_F(ConversationCommands, EveryCommandNeedsTheUiCallerAndThenASignIn) {
  const auto c = add_conversation();
  const std::string id = c.id;
  struct Case {
    std::string_view name;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"conv_list", "{}"},
      {"conv_get", R"({"id":")" + id + R"("})"},
      {"conv_create", "{}"},
      {"conv_delete", R"({"id":")" + id + R"("})"},
      {"conv_rename", R"({"id":")" + id + R"(","title":"x"})"},
      {"conv_set_category", R"({"id":")" + id + R"(","category":"work"})"},
      {"conv_pin", R"({"id":")" + id + R"(","pinned":true})"},
      {"velka_import_summary", R"({"title":"t","request":"r","summary":""})"},
      {"chat_send", R"({"conversationId":")" + id + R"(","text":"hi"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The caller "other" gets forbidden even though no one is signed in, which shows the caller
    // check runs before the sign-in check.
    EXPECT_EQ(call(k.name, k.args, "other"), failed("forbidden", "Not allowed."));
    // The default caller passes that check and is stopped by the missing sign-in instead.
    EXPECT_EQ(call(k.name, k.args), failed("signed_out", SIGNED_OUT));
  }
  // Nothing was touched: the one conversation is still there, unchanged, and no file was written.
  EXPECT_EQ(conversations(), std::vector<chat::Conversation>{c});
  // No command wrote the conversations file, so none of them got as far as a save.
  EXPECT_FALSE(zovodevado::testing::file_exists(state->data_dir / "conversations.json"));
}

TEST_F(ConversationCommands, AnUnreadableStoredSignInCountsAsSignedOut) {
  // A credentials value that is not valid JSON is stored under the account client's service name.
  ASSERT_TRUE(state->secrets->set(state->account_client->service_name(), "credentials", "{not"));
  EXPECT_EQ(call("conv_list"), failed("signed_out", SIGNED_OUT));
}

TEST_F(ConversationCommands, ListPutsPinnedFirstThenNewestWithTiesInStoreOrder) {
  sign_in();
  // A single t0 is used so that rows with equal ages get exactly equal updated_at values.
  const auto t0 = platform::utc_now();
  struct Row {
    std::string title;
    bool pinned;
    int age_s;
  };
  const std::vector<Row> rows = {{"old", false, 30}, {"pin-old", true, 20}, {"new", false, 10},
                                 {"pin-new", true, 5}, {"tie-a", false, 10}};
  for (const auto& r : rows) {
    chat::Conversation c = add_conversation(r.title);
    std::lock_guard lock(state->conversations_lock);
    // back() is the conversation add_conversation just appended, edited in place under the lock.
    auto& stored = state->conversations.conversations.back();
    stored.is_pinned = r.pinned;
    stored.updated_at = t0 - std::chrono::seconds(r.age_s);
  }
  const shell::Reply reply = call("conv_list");
  ASSERT_TRUE(reply.ok) << reply.json;
  std::vector<std::string> titles;
  for (const auto& c : json::parse(reply.json)) titles.push_back(c["title"]);
  // Pinned rows come first, ages 5 then 20; unpinned follow, 10, 10, 30. "new" and "tie-a" are
  // both 10 seconds old, and "new" was added first, so it stays first.
  EXPECT_EQ(titles, (std::vector<std::string>{"pin-new", "pin-old", "new", "tie-a", "old"}));
}

TEST_F(ConversationCommands, GetAnswersTheConversationOrNull) {
  sign_in();
  const auto c = add_conversation("Found");
  const shell::Reply found = call("conv_get", R"({"id":")" + c.id + R"("})");
  ASSERT_TRUE(found.ok);
  EXPECT_EQ(json::parse(found.json)["title"], "Found");
  // An unknown id is not an error: the reply is ok with a JSON null.
  EXPECT_EQ(call("conv_get", R"({"id":"nope"})"), ok("null"));
}

TEST_F(ConversationCommands, CreateReadsTheCategoryLoosely) {
  sign_in();
  // A missing, null or unknown category falls back to personal. Known names are matched after
  // trimming whitespace and ignoring case, so "  Work \n" gives work.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "personal"},
      {R"({"category":null})", "personal"},
      {R"({"category":"  Work \n"})", "work"},
      {R"({"category":"RESEARCH"})", "research"},
      {R"({"category":"hobby"})", "personal"},
  };
  for (const auto& [args, category] : cases) {
    SCOPED_TRACE(args);
    const shell::Reply reply = call("conv_create", args);
    ASSERT_TRUE(reply.ok) << reply.json;
    const json made = json::parse(reply.json);
    EXPECT_EQ(made["category"], category);
    EXPECT_EQ(made["title"], "New conversation");
    EXPECT_EQ(made["isPinned"], false);
    // The new conversation is appended at the end of the store.
    EXPECT_EQ(conversations().back().id, made["id"]);
  }
  // Each creation was saved.
  EXPECT_EQ(chat::load_conversations(state->data_dir / "conversations.json").conversations.size(),
            cases.size());
}

TEST_F(ConversationCommands, CreateKeepsTheConversationInMemoryWhenTheSaveFails) {
  sign_in();
  break_conversation_saves();
  EXPECT_EQ(call("conv_create"), failed("storage", STORAGE));
  // The failed save still leaves the created conversation in memory.
  EXPECT_EQ(conversations().size(), 1u);
}

TEST_F(ConversationCommands, RenameTrimsAndCutsToEightyCharacters) {
  sign_in();
  const auto c = add_conversation();
  const std::string hundred(100, 'a');
  const std::string accented = "  " + std::string(79, 'b') + "éé  ";
  // Titles are trimmed and then cut to 80 characters, not bytes. 79 'b' plus "éé" becomes 79 'b'
  // plus one 'é', and Unicode spaces such as U+3000 and U+2003 are trimmed too. A title that is
  // only whitespace is stored as empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {hundred, std::string(80, 'a')},
      {" \t\n ", ""},
      {accented, std::string(79, 'b') + "é"},
      {"\u3000Hello\u2003", "Hello"},
  };
  for (const auto& [given, stored] : cases) {
    SCOPED_TRACE(given);
    json args = {{"id", c.id}, {"title", given}};
    EXPECT_EQ(call("conv_rename", args.dump()), ok("null"));
    EXPECT_EQ(conversations().front().title, stored);
  }
  // None of the four renames moved updated_at.
  EXPECT_EQ(conversations().front().updated_at, c.updated_at);
}

TEST_F(ConversationCommands, PinAndCategoryLeaveUpdatedAtAlone) {
  sign_in();
  const auto c = add_conversation();
  EXPECT_EQ(call("conv_pin", R"({"id":")" + c.id + R"(","pinned":true})"), ok("null"));
  EXPECT_EQ(call("conv_set_category", R"({"id":")" + c.id + R"(","category":"Creative"})"),
            ok("null"));
  const auto now = conversations().front();
  EXPECT_TRUE(now.is_pinned);
  // "Creative" is matched without regard to case.
  EXPECT_EQ(now.category, chat::ConversationCategory::Creative);
  EXPECT_EQ(now.updated_at, c.updated_at);
}

TEST_F(ConversationCommands, ChangesToAnUnknownIdStillSaveAndAnswerNull) {
  sign_in();
  add_conversation();
  for (std::string_view name : {"conv_delete", "conv_rename", "conv_pin", "conv_set_category"}) {
    SCOPED_TRACE(name);
    // The file is removed before each command, so if it exists afterwards, that command wrote it.
    std::filesystem::remove(state->data_dir / "conversations.json");
    // One argument object carries every field any of the four commands reads.
    const std::string args = R"({"id":"nope","title":"t","pinned":true,"category":"work"})";
    EXPECT_EQ(call(name, args), ok("null"));
    EXPECT_TRUE(zovodevado::testing::file_exists(state->data_dir / "conversations.json"));
  }
}

TEST_F(ConversationCommands, ChangesStayInMemoryWhenTheSaveFails) {
  sign_in();
  const auto c = add_conversation();
  break_conversation_saves();
  EXPECT_EQ(call("conv_rename", R"({"id":")" + c.id + R"(","title":"Kept"})"),
            failed("storage", STORAGE));
  // The rename stays in memory even though the save failed.
  EXPECT_EQ(conversations().front().title, "Kept");
}

// Adds with_photo, which stores a real photo file so the tests can check whether deleting a
// conversation removes its photos.
class DeleteCommand : public ConversationCommands {
 protected:
  // A conversation whose message names a stored photo.
  std::pair<chat::Conversation, std::string> with_photo() {
    const std::filesystem::path photos = state->data_dir / "photos";
    auto saved = attach::save_photo(photos, "jpeg bytes");
    EXPECT_TRUE(saved.has_value());
    chat::Conversation c = chat::Conversation::create();
    chat::Message m = chat::Message::create(chat::MessageRole::User, "look");
    // The third field is the stored photo's name returned by save_photo, which is what delete uses
    // to find the file.
    m.attachments.push_back({"cat.png", "", *saved});
    c.messages.push_back(m);
    std::lock_guard lock(state->conversations_lock);
    // The conversation is added to memory only; nothing saves it to the file here.
    state->conversations.conversations.push_back(c);
    return {c, *saved};
  }
};

TEST_F(DeleteCommand, RemovesTheConversationThenItsPhotos) {
  sign_in();
  const auto first = add_conversation("first");
  const auto [c, photo] = with_photo();
  const auto last = add_conversation("last");
  EXPECT_EQ(call("conv_delete", R"({"id":")" + c.id + R"("})"), ok("null"));
  EXPECT_EQ(conversations(), (std::vector<chat::Conversation>{first, last}));
  // The photo file named by the deleted conversation's attachment is gone.
  EXPECT_FALSE(zovodevado::testing::file_exists(state->data_dir / "photos" / photo));
  // The saved file holds only the two conversations that remain.
  EXPECT_EQ(chat::load_conversations(state->data_dir / "conversations.json").conversations.size(),
            2u);
}

TEST_F(DeleteCommand, AFailedSavePutsTheConversationBackAtTheEndAndKeepsItsPhotos) {
  sign_in();
  const auto [c, photo] = with_photo();
  const auto other = add_conversation("other");
  break_conversation_saves();
  EXPECT_EQ(call("conv_delete", R"({"id":")" + c.id + R"("})"), failed("storage", STORAGE));
  // The conversation was first in the store but comes back after "other", because a failed delete
  // puts it back at the end.
  EXPECT_EQ(conversations(), (std::vector<chat::Conversation>{other, c}));
  // The photo is kept because the delete was undone.
  EXPECT_TRUE(zovodevado::testing::file_exists(state->data_dir / "photos" / photo));
}

TEST_F(ConversationCommands, ImportSummaryMakesAWorkConversation) {
  sign_in();
  const shell::Reply reply = call(
      "velka_import_summary", R"({"title":"  ","request":"","summary":"  Done: all tests pass\n"})");
  ASSERT_TRUE(reply.ok) << reply.json;
  const json made = json::parse(reply.json);
  EXPECT_EQ(made["title"], "New conversation");
  EXPECT_EQ(made["category"], "work");
  ASSERT_EQ(made["messages"].size(), 2u);
  EXPECT_EQ(made["messages"][0]["role"], "user");
  // An empty request still produces the user message, with empty content.
  EXPECT_EQ(made["messages"][0]["content"], "");
  EXPECT_EQ(made["messages"][1]["content"], "Done: all tests pass");
  EXPECT_EQ(made["messages"][1]["imported"], true);
  // A summary that is only whitespace counts as empty and is refused.
  EXPECT_EQ(call("velka_import_summary", R"({"title":"t","request":"r","summary":" \n "})"),
            failed("empty", "Write a message first."));
}

// No sign_in is called here, so these commands answer even when no one is signed in.
TEST_F(ConversationCommands, LibraryListCommandsNeedNoSignIn) {
  attach::AttachedFile f;
  f.name = "a.txt";
  f.data = "text";
  std::string id_a, id_b;
  {
    std::lock_guard lock(attach->lock);
    id_a = attach->list.push(f)->id;
    id_b = attach->list.push(f)->id;
  }
  // The request includes an unknown id and repeats id_a, to show how has treats missing and
  // duplicate ids.
  const std::string has = R"({"ids":[")" + id_a + R"(","gone",")" + id_a + R"(",")" + id_b + R"("]})";
  // has answers in request order, keeps the duplicate, and drops "gone".
  EXPECT_EQ(call("velka_attach_has", has), ok(R"([")" + id_a + R"(",")" + id_a + R"(",")" + id_b + R"("])"));
  EXPECT_EQ(call("velka_attach_has", R"({"ids":[]})"), ok("[]"));
  EXPECT_EQ(call("velka_attach_remove", R"({"id":")" + id_a + R"("})"), ok("null"));
  // Removing an unknown id still answers null.
  EXPECT_EQ(call("velka_attach_remove", R"({"id":"unknown"})"), ok("null"));
  EXPECT_EQ(call("velka_attach_has", has), ok(R"([")" + id_b + R"("])"));
  EXPECT_EQ(call("velka_attach_clear"), ok("null"));
  // Clearing a list that is already empty also succeeds.
  EXPECT_EQ(call("velka_attach_clear"), ok("null"));
  std::lock_guard lock(attach->lock);
  EXPECT_TRUE(attach->list.items().empty());
  EXPECT_EQ(attach->list.generation(), 2u);
}

TEST(DisplayOrder, IsStableForEqualKeys) {
  // Every conversation keeps its default updated_at, so pinning is the only key that sets the
  // order.
  std::vector<chat::Conversation> list(25);
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].id = std::to_string(i);
    list[i].is_pinned = i % 3 == 0;
  }
  sort_for_display(list);
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(c.id);
  EXPECT_EQ(ids.front(), "0");
  // Ids 0, 3, …, 24 are pinned (9 of them), so they take indexes 0 to 8 in their original order.
  // Unpinned "1" follows at index 9, and "23" ends the list.
  EXPECT_EQ(ids[8], "24");
  EXPECT_EQ(ids[9], "1");
  EXPECT_EQ(ids.back(), "23");
}

}  // namespace
}  // namespace zovodevado::app::testing
