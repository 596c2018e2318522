/*
 * Checks the pending-file helpers and import_summary against a conversation store kept in a
 * temporary folder. The pending tests run on a plain vector of id/name pairs, so the helpers only
 * need an id to match on. The ImportSummary fixture gives each test a fresh folder, a mutex and a
 * store loaded from conversations.json inside it. import_summary takes the lock, the store and a
 * sign-in check, and the tests then inspect its result, the store's list and the file on disk to
 * see that the new conversation was appended and saved.
 */
#include "core/chat/library.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/chat/chat_text.h"
#include "tests/support/test_support.h"

namespace zovodevado::chat {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zovodevado::testing::read_file;
using zovodevado::testing::TempDir;

// Minimal element type for the pending helpers: an id to match on and a name that shows which
// entries were kept.
struct Entry {
  std::string id;
  std::string name;
};

TEST(PendingFiles, RemoveAndHas) {
  std::vector<Entry> entries = {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}};
  const std::vector<std::string> none;
  EXPECT_THAT(pending_ids_present(entries, none), IsEmpty());
  const std::vector<std::string> absent = {"x", "y"};
  EXPECT_THAT(pending_ids_present(entries, absent), IsEmpty());
  const std::vector<std::string> twice = {"c", "x", "c", "a"};
  // Results follow the order and repeats of the asked ids, not the order of the entries: "c" asked
  // twice gives "c" twice, and the absent "x" is dropped.
  EXPECT_THAT(pending_ids_present(entries, twice), ElementsAre("c", "c", "a"));

  // Removes every entry with id "a", both the first and the third, and keeps the rest in order,
  // which leaves names 2 and 4.
  remove_pending(entries, "a");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "2");
  EXPECT_EQ(entries[1].name, "4");
  const std::vector<std::string> removed = {"a"};
  EXPECT_THAT(pending_ids_present(entries, removed), IsEmpty());
  remove_pending(entries, "nothing");
  // Unknown ids, and an id that differs only in case, leave the vector unchanged.
  remove_pending(entries, "B");  // ids compare byte for byte
  EXPECT_EQ(entries.size(), 2u);
}

// Sign-in checks passed to import_summary: an empty Status means signed in, and the other carries
// the signed_out public error.
Status signed_in() { return {}; }
Status signed_out() { return unexpected(PublicError("signed_out", "Sign in to continue.")); }

class ImportSummary : public ::testing::Test {
 protected:
  TempDir dir;
  std::mutex lock;
  // Loaded from a path that does not exist yet in the fresh folder, so each test starts from an
  // empty list; Failures relies on this.
  ConversationStore store = load_conversations(dir / "conversations.json");
};

TEST_F(ImportSummary, MakesAWorkConversation) {
  upsert_conversation(store, Conversation::create());
  // Title and summary are trimmed at both ends, but the summary's inner blank line is kept.
  auto made = import_summary(lock, store, signed_in, "  Plan \n", "", "  The summary\n\nline  ");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->title, "Plan");
  EXPECT_EQ(made->category, ConversationCategory::Work);
  EXPECT_FALSE(made->is_pinned);
  ASSERT_EQ(made->messages.size(), 2u);
  EXPECT_EQ(made->messages[0].role, MessageRole::User);
  EXPECT_EQ(made->messages[0].content, "");
  EXPECT_FALSE(made->messages[0].imported);
  EXPECT_EQ(made->messages[1].role, MessageRole::Assistant);
  EXPECT_EQ(made->messages[1].content, "The summary\n\nline");
  EXPECT_TRUE(made->messages[1].imported);
  EXPECT_LE(made->messages[1].created_at, made->messages[0].created_at);
  // Added last and saved.
  ASSERT_EQ(store.conversations.size(), 2u);
  EXPECT_EQ(store.conversations[1], *made);
  // The file on disk must equal the serializer's text for the whole list, which shows the save
  // happened inside import_summary.
  EXPECT_EQ(read_file(dir / "conversations.json"), conversations_file_text(store.conversations));
  EXPECT_NE(json::to_compact(*made).find(R"("imported":true)"), std::string::npos);
}

TEST_F(ImportSummary, CleansAndCuts) {
  struct Case {
    std::string title, request, summary;
    std::string want_title, want_request;
    std::size_t want_summary_chars;
  };
  // A blank title becomes "New conversation". Titles are cut to 80 characters, requests to 400 and
  // summaries to 12,000, counted as characters, so the two-byte é counts once and the third case
  // keeps 79 t's.
  const Case cases[] = {
      {"   ", "r", "s", "New conversation", "r", 1},
      {std::string(81, 't'), "r", "s", std::string(80, 't'), "r", 1},
      {"\u00e9" + std::string(80, 't'), std::string(401, 'q'), std::string(12'001, 's'),
       "\u00e9" + std::string(79, 't'), std::string(400, 'q'), 12'000},
  };
  for (const auto& c : cases) {
    auto made = import_summary(lock, store, signed_in, c.title, c.request, c.summary);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->title, c.want_title);
    EXPECT_EQ(made->messages[0].content, c.want_request);
    EXPECT_EQ(char_count(made->messages[1].content), c.want_summary_chars);
  }
}

TEST_F(ImportSummary, Failures) {
  // Sign-in is checked first, even for an empty summary.
  auto out = import_summary(lock, store, signed_out, "t", "r", "");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "signed_out");
  out = import_summary(lock, store, signed_in, "t", "r", " \n\t\n ");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), PublicError("empty", "Write a message first."));
  EXPECT_TRUE(store.conversations.empty());

  // A failed save answers "storage" and keeps the conversation in memory.
  std::filesystem::create_directory(dir / "conversations.json.tmp");
  zovodevado::testing::write_file(dir / "conversations.json.tmp" / "x", "x");
  out = import_summary(lock, store, signed_in, "t", "r", "s");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), storage_error());
  EXPECT_EQ(out.error().message(),
            "ZovodeVado could not save your conversations. Check free disk space.");
  EXPECT_EQ(store.conversations.size(), 1u);
}

}  // namespace
}  // namespace zovodevado::chat
