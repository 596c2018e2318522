/*
 * Tests for the conversation store. The round-trip and normalisation tests compare records encoded
 * to JSON against golden files and exact strings, and check that decoding gives them back. Other
 * tests cover timestamp parsing and formatting in UTC, which file shapes are accepted (objects,
 * positional lists, loose categories) and which are refused, and the load/save cycle. In that
 * cycle load_conversations never changes the file. save_conversations writes through
 * conversations.json.tmp and, on the first save after an invalid load, keeps the old text in
 * conversations.json.bad. Upsert, lookup, fresh records, title rules and category rules are tested
 * last.
 */
#include "core/chat/conversations.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform/ids.h"
#include "tests/support/test_support.h"

namespace zovodevado::chat {
namespace {

using zovodevado::testing::compare_golden;
using zovodevado::testing::file_exists;
using zovodevado::testing::golden_path;
using zovodevado::testing::read_file;
using zovodevado::testing::TempDir;
using zovodevado::testing::write_file;

// If the text does not parse, it records a test failure and returns a default Timestamp, so a bad
// literal fails the test instead of crashing it.
Timestamp at(std::string_view text) {
  auto t = parse_timestamp(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Timestamp{};
}

// A store with every field kind: all optional members present and absent, every category,
// timestamps with 0, 3, 6 and 9 fraction digits, texts that need escapes, negative seeds.
std::vector<Conversation> full_store() {
  Conversation a;
  a.id = "0b4f3c1e-8d2a-4c6b-9f10-2a3b4c5d6e7f";
  // The title needs escaping for a quote and a backslash, and also holds non-ASCII letters and a
  // tab.
  a.title = "Quotes \" and \\ and \u00e9\u65e5 / tab\t";
  a.category = ConversationCategory::Research;
  a.is_pinned = true;
  a.updated_at = at("2026-03-05T10:11:12.123456789Z");

  Message user;
  user.id = "11111111-2222-4333-8444-555555555555";
  user.role = MessageRole::User;
  user.content = "Line one\nLine two\r\n\u0001\u001f end";
  user.created_at = at("2026-03-05T10:00:00Z");
  // One attachment has no photo and one has a photo file name, so both states of the optional are
  // written.
  user.attachments = {{"notes.txt", "file text", std::nullopt},
                      {"photo.jpg", "", std::string("0123456789abcdef0123456789abcdef.jpg")}};

  Message reply;
  reply.id = "66666666-7777-4888-9999-aaaaaaaaaaaa";
  reply.role = MessageRole::Assistant;
  reply.content = "Here you are.";
  reply.created_at = at("2026-03-05T10:00:01.250Z");
  reply.model_display_name = "Tovira Lite";
  // The extreme values (the largest uint32 width and the largest and negative int64 seeds) check
  // that numbers are written and read back without loss.
  reply.images = {{"pic-1.png", 1024, 768, "a red fox", -42},
                  {"pic-2.png", 4294967295u, 0, "", 9223372036854775807}};
  reply.image_setup = true;
  // The fields in order are timeToFirstToken, tokensPerSecond, tokenCount and isEstimate, as the
  // compact test below shows.
  reply.stats = GenStats{0.5, 29.75, 120, false};
  reply.served_by = "Desk server";
  reply.imported = true;

  Message failed;
  failed.id = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
  failed.role = MessageRole::Assistant;
  failed.content = "The model stopped.";
  failed.created_at = at("2026-03-05T10:00:02.000001Z");
  failed.failed = true;
  failed.stats = GenStats{2.0, 0.0, 2, true};
  a.messages = {user, reply, failed};

  // b keeps every default: personal category, not pinned, no messages. w and c copy it and change
  // only id and category, so all four categories appear in the file.
  Conversation b;
  b.id = "c0c0c0c0-0000-4000-8000-000000000000";
  b.title = "New conversation";
  b.updated_at = at("1999-12-31T23:59:59Z");

  Conversation w = b;
  w.id = "d0d0d0d0-0000-4000-8000-000000000000";
  w.category = ConversationCategory::Work;
  Conversation c = b;
  c.id = "e0e0e0e0-0000-4000-8000-000000000000";
  c.category = ConversationCategory::Creative;
  return {a, b, w, c};
}

// Save, compare with the golden file, load, compare records, then save again and expect the same
// bytes; no .bad or .tmp file may be left behind.
TEST(ConversationsFile, EveryFieldKindRoundTripsByteForByte) {
  TempDir dir;
  ConversationStore store;
  store.path = dir / "conversations.json";
  store.conversations = full_store();
  ASSERT_TRUE(save_conversations(store));
  const std::string bytes = read_file(store.path);
  EXPECT_EQ(compare_golden("chat/conversations_full.json", bytes), "");

  ConversationStore loaded = load_conversations(store.path);
  EXPECT_EQ(loaded.conversations, store.conversations);
  ASSERT_TRUE(save_conversations(loaded));
  EXPECT_EQ(read_file(store.path), bytes);
  EXPECT_FALSE(file_exists(dir / "conversations.json.bad"));
  EXPECT_FALSE(file_exists(dir / "conversations.json.tmp"));
}

// Only "failed" is written when false; other false flags, empty lists and absent optionals leave
// their keys out.
TEST(ConversationsFile, CompactFormOfRecords) {
  Message m;
  m.id = "m1";
  m.content = "hi";
  m.created_at = at("2026-01-02T03:04:05Z");
  // Absent optionals, empty lists and false flags leave their keys out; "failed" stays.
  EXPECT_EQ(json::to_compact(m),
            R"({"id":"m1","role":"user","content":"hi","createdAt":"2026-01-02T03:04:05Z",)"
            R"("failed":false})");
  Conversation c;
  c.id = "c1";
  c.title = "t";
  // A +00:00 offset with one fraction digit is written as .500Z: fractions are padded to 3, 6 or 9
  // digits.
  c.updated_at = at("2026-01-02T03:04:05.5+00:00");
  EXPECT_EQ(json::to_compact(c),
            R"({"id":"c1","title":"t","category":"personal","isPinned":false,)"
            R"("updatedAt":"2026-01-02T03:04:05.500Z","messages":[]})");
  EXPECT_EQ(json::to_compact(GenStats{0, 2, 3, true}),
            R"({"timeToFirstToken":0.0,"tokensPerSecond":2.0,"tokenCount":3,"isEstimate":true})");
  // An empty store is "[]"; the file form uses two-space indents and has no trailing newline.
  EXPECT_EQ(conversations_file_text({}), "[]");
  EXPECT_EQ(conversations_file_text({c}),
            "[\n  {\n    \"id\": \"c1\",\n    \"title\": \"t\",\n    \"category\": \"personal\",\n"
            "    \"isPinned\": false,\n    \"updatedAt\": \"2026-01-02T03:04:05.500Z\",\n"
            "    \"messages\": []\n  }\n]");
}

// Lower-case t and z and a space separator are accepted, more than nine fraction digits are cut,
// and an all-zero fraction is dropped. The -01:30 offset adds 1h30, so 10:11:12 becomes 11:41:12.
// Missing offsets, impossible dates, hour 24, a bare dot, a one-digit month, an offset without a
// colon, and trailing spaces are refused.
TEST(Timestamps, ReadAnyOffsetWriteUtc) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: refused
  };
  const Case cases[] = {
      {"2026-03-05T10:11:12Z", "2026-03-05T10:11:12Z"},
      {"2026-03-05T12:11:12+02:00", "2026-03-05T10:11:12Z"},
      {"2026-03-05t10:11:12.1z", "2026-03-05T10:11:12.100Z"},
      {"2026-03-05 10:11:12.123456-01:30", "2026-03-05T11:41:12.123456Z"},
      {"2026-03-05T10:11:12.123456789Z", "2026-03-05T10:11:12.123456789Z"},
      {"2026-03-05T10:11:12.1234567891Z", "2026-03-05T10:11:12.123456789Z"},
      {"2026-03-05T10:11:12.000Z", "2026-03-05T10:11:12Z"},
      {"2026-03-05T10:11:12.000100Z", "2026-03-05T10:11:12.000100Z"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00Z"},
      {"2026-03-05T10:11:12", ""},
      {"2026-02-30T10:11:12Z", ""},
      {"2026-03-05T24:00:00Z", ""},
      {"2026-03-05T10:11:12.Z", ""},
      {"2026-3-05T10:11:12Z", ""},
      {"2026-03-05T10:11:12+0200", ""},
      {"2026-03-05T10:11:12Z ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = parse_timestamp(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(t) << c.in;
    } else {
      ASSERT_TRUE(t) << c.in;
      EXPECT_EQ(format_timestamp(*t), c.out) << c.in;
      // Formatting and parsing again must give the same instant.
      EXPECT_EQ(parse_timestamp(format_timestamp(*t)), t) << c.in;
    }
  }
}

// Records write their timestamps through their own formatter: it must give format_timestamp's
// text for every instant, at the ends of the range, around leap days and before 1970, with every
// fraction width.
TEST(Timestamps, RecordsWriteTheSameTextAsFormatTimestamp) {
  std::vector<Timestamp> instants;
  for (std::string_view text :
       {"1678-01-01T00:00:00Z", "1969-12-31T23:59:59.999999999Z", "1970-01-01T00:00:00Z",
        "2000-02-29T12:00:00.5Z", "2024-02-29T23:59:59.000001Z", "2100-03-01T00:00:00.010Z",
        "2261-12-31T23:59:59.123456789Z", "2026-03-05T10:11:12.120Z", "2026-03-05T10:11:12.100100Z"}) {
    instants.push_back(at(text));
  }
  // Instants spread over the whole range with every kind of fraction.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  // The xorshift steps (shifts 13, 7, 17) give a fixed pseudo-random sequence, so every run checks
  // the same instants.
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // About 285 years either side of 1970 (the conversion wraps modulo 2^64).
    const auto ns =
        static_cast<std::int64_t>(x % 18'000'000'000'000'000'000ULL - 9'000'000'000'000'000'000ULL);
    // i % 4 selects full nanoseconds, whole seconds, milliseconds or microseconds. C++ % keeps the
    // sign, so negative values round toward zero: ns = -1'500'000'000 with i % 4 == 1 gives
    // -1'000'000'000.
    std::int64_t rounded = ns;
    if (i % 4 == 1) rounded -= ns % 1'000'000'000;
    if (i % 4 == 2) rounded -= ns % 1'000'000;
    if (i % 4 == 3) rounded -= ns % 1'000;
    instants.push_back(Timestamp{std::chrono::nanoseconds{rounded}});
  }
  for (Timestamp t : instants) {
    Message m;
    m.id = "m";
    m.created_at = t;
    const std::string expected = R"("createdAt":")" + format_timestamp(t) + "\"";
    // Only the createdAt member is compared, as a substring of the compact record.
    ASSERT_NE(json::to_compact(m).find(expected), std::string::npos)
        << json::to_compact(m) << " / " << expected;
  }
}

// One valid conversation; each invalid form below changes one piece of it.
constexpr std::string_view VALID_MESSAGE =
    R"({"id":"m","role":"user","content":"x","createdAt":"2026-01-01T00:00:00Z"})";

// Wraps one message in a one-conversation file with no category or isPinned, so those fall back to
// their defaults.
std::string file_with_message(std::string_view message) {
  return std::string(R"([{"id":"c","title":"t","updatedAt":"2026-01-01T00:00:00Z","messages":[)") +
         std::string(message) + "]}]";
}

// The accepted forms are surrounding whitespace, unknown keys of any value, null for nullable
// members, positional lists, and whole numbers or exponents in float fields.
TEST(ConversationsFile, ValidFormsRead) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"white space around", " \t\r\n" + file_with_message(VALID_MESSAGE) + "\n "},
      {"undeclared keys of any value",
       R"([{"id":"c","x":{"a":[1,null]},"title":"t","updatedAt":"2026-01-01T00:00:00Z",)"
       R"("messages":[{"id":"m","role":"user","content":"x","createdAt":"2026-01-01T00:00:00Z",)"
       R"("reasoning":"gone","extra":null}]}])"},
      {"nullable members as null",
       file_with_message(R"({"id":"m","role":"assistant","content":"x",)"
                         R"("createdAt":"2026-01-01T00:00:00Z","modelDisplayName":null,)"
                         R"("stats":null,"servedBy":null,"attachments":[{"name":"n","text":"t",)"
                         R"("photo":null}]})")},
      {"list forms",
       R"([["c","t","work",true,"2026-01-01T00:00:00Z",[["m","user","x","2026-01-01T00:00:00Z",)"
       R"(null,true,[["f",1,2,"p",-3]],false,[1.5,2,3,false],"s",[["n","t"]]]]]])"},
      {"float fields take whole numbers",
       file_with_message(R"({"id":"m","role":"assistant","content":"x",)"
                         R"("createdAt":"2026-01-01T00:00:00Z","stats":{"timeToFirstToken":1,)"
                         R"("tokensPerSecond":2e1,"tokenCount":3,"isEstimate":false}})")},
      {"empty array", "[]"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_conversations(c.text);
    EXPECT_TRUE(parsed) << c.name << ": " << (parsed ? "" : parsed.error().text);
  }
  // The list form is positional. The checks show that message index 5 is failed, 6 is images, 8 is
  // stats, 9 is servedBy and 10 is attachments, and that a two-element attachment has no photo.
  auto lists = parse_conversations(cases[3].text);
  ASSERT_TRUE(lists);
  const Conversation& conv = (*lists)[0];
  EXPECT_EQ(conv.category, ConversationCategory::Work);
  EXPECT_TRUE(conv.is_pinned);
  const Message& m = conv.messages[0];
  EXPECT_TRUE(m.failed);
  ASSERT_EQ(m.images.size(), 1u);
  EXPECT_EQ(m.images[0].seed, -3);
  ASSERT_TRUE(m.stats);
  EXPECT_EQ(m.stats->tokens_per_second, 2.0);
  EXPECT_EQ(m.served_by, "s");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].photo, std::nullopt);
}

// A string category is trimmed and compared without case. Any other value (an unknown word, a
// number, null, an object, or a non-ASCII letter) gives Personal, as an absent key does.
TEST(ConversationsFile, CategoryAcceptsAnyValue) {
  struct Case {
    std::string json;
    ConversationCategory expected;
  };
  const Case cases[] = {
      {"", ConversationCategory::Personal},  // absent
      {R"("category":"Work ",)", ConversationCategory::Work},
      {R"("category":"  rEsEaRcH",)", ConversationCategory::Research},
      {R"("category":"creative",)", ConversationCategory::Creative},
      {R"("category":"hobby",)", ConversationCategory::Personal},
      {R"("category":3,)", ConversationCategory::Personal},
      {R"("category":null,)", ConversationCategory::Personal},
      {R"("category":{"a":[1]},)", ConversationCategory::Personal},
      {R"("category":"w\u00f6rk",)", ConversationCategory::Personal},
  };
  for (const auto& c : cases) {
    std::string text = R"([{"id":"c","title":"t",)" + c.json +
                       R"("updatedAt":"2026-01-01T00:00:00Z","messages":[]}])";
    auto parsed = parse_conversations(text);
    ASSERT_TRUE(parsed) << c.json;
    EXPECT_EQ((*parsed)[0].category, c.expected) << c.json;
    EXPECT_FALSE((*parsed)[0].is_pinned);
  }
}

struct InvalidCase {
  const char* name;
  std::string text;
};

// Each case breaks one rule. Declared keys may appear only once, non-nullable members may not be
// null, and tokenCount must be a whole number from 0 up to 32 bits written without an exponent
// (float fields do accept exponents). One bad record fails the whole file.
std::vector<InvalidCase> invalid_files() {
  auto msg = [](std::string_view members) {
    return file_with_message(std::string(R"({"id":"m","role":"assistant","content":"x",)") +
                             R"("createdAt":"2026-01-01T00:00:00Z")" + std::string(members) + "}");
  };
  // tokenCount is left out so each stats case can add its own value.
  const std::string stats_ok = R"("timeToFirstToken":1.0,"tokensPerSecond":2.0,"isEstimate":true)";
  return {
      {"not JSON", "[{"},
      {"not an array", R"({"id":"c"})"},
      {"text after the array", file_with_message(VALID_MESSAGE) + "[]"},
      {"stray letter after the array", "[]x"},
      {"byte-order mark", "\xEF\xBB\xBF[]"},
      {"trailing comma", "[" + file_with_message(VALID_MESSAGE).substr(1, std::string::npos) + ","},
      {"declared key twice",
       R"([{"id":"c","id":"d","title":"t","updatedAt":"2026-01-01T00:00:00Z","messages":[]}])"},
      {"category twice",
       R"([{"id":"c","title":"t","category":"work","category":"work",)"
       R"("updatedAt":"2026-01-01T00:00:00Z","messages":[]}])"},
      {"message without createdAt",
       file_with_message(R"({"id":"m","role":"user","content":"x"})")},
      {"conversation without messages",
       R"([{"id":"c","title":"t","updatedAt":"2026-01-01T00:00:00Z"}])"},
      {"title of the wrong type",
       R"([{"id":"c","title":5,"updatedAt":"2026-01-01T00:00:00Z","messages":[]}])"},
      {"isPinned null",
       R"([{"id":"c","title":"t","isPinned":null,"updatedAt":"2026-01-01T00:00:00Z","messages":[]}])"},
      {"failed null", msg(R"(,"failed":null)")},
      {"images null", msg(R"(,"images":null)")},
      {"attachments null", msg(R"(,"attachments":null)")},
      {"imported null", msg(R"(,"imported":null)")},
      {"role in capitals", file_with_message(R"({"id":"m","role":"User","content":"x",)"
                                             R"("createdAt":"2026-01-01T00:00:00Z"})")},
      {"role system", file_with_message(R"({"id":"m","role":"system","content":"x",)"
                                        R"("createdAt":"2026-01-01T00:00:00Z"})")},
      {"bad timestamp", file_with_message(R"({"id":"m","role":"user","content":"x",)"
                                          R"("createdAt":"yesterday"})")},
      {"timestamp without offset",
       file_with_message(R"({"id":"m","role":"user","content":"x",)"
                         R"("createdAt":"2026-01-01T00:00:00"})")},
      {"tokenCount with a fraction", msg(R"(,"stats":{)" + stats_ok + R"(,"tokenCount":12.5})")},
      {"tokenCount negative", msg(R"(,"stats":{)" + stats_ok + R"(,"tokenCount":-1})")},
      {"tokenCount above 32 bits", msg(R"(,"stats":{)" + stats_ok + R"(,"tokenCount":4294967296})")},
      {"tokenCount with an exponent", msg(R"(,"stats":{)" + stats_ok + R"(,"tokenCount":1e2})")},
      {"stats missing a member", msg(R"(,"stats":{"timeToFirstToken":1.0,"tokenCount":1})")},
      {"image without seed", msg(R"(,"images":[{"file":"f","width":1,"height":1,"prompt":"p"}])")},
      {"image seed with a fraction",
       msg(R"(,"images":[{"file":"f","width":1,"height":1,"prompt":"p","seed":1.5}])")},
      {"image width negative",
       msg(R"(,"images":[{"file":"f","width":-1,"height":1,"prompt":"p","seed":1}])")},
      {"attachment without text", msg(R"(,"attachments":[{"name":"n"}])")},
      {"photo of the wrong type", msg(R"(,"attachments":[{"name":"n","text":"t","photo":1}])")},
      {"message list too short", file_with_message(R"(["m","user","x"])")},
      {"conversation list too short", R"([["c","t","work",true,"2026-01-01T00:00:00Z"]])"},
      {"image list too short", msg(R"(,"images":[["f",1,2,"p"]])")},
      {"stats list too short", msg(R"(,"stats":[1.0,2.0,3])")},
      {"element that is not a record", "[1]"},
      {"one bad record among good ones",
       file_with_message(VALID_MESSAGE).substr(0, file_with_message(VALID_MESSAGE).size() - 1) +
           R"(,{"id":"c2","title":"t","updatedAt":"2026-01-01T00:00:00Z","messages":[)"
           R"({"id":"m","role":"user","content":"x"}]}])"},
  };
}

// For every invalid file, parsing fails, loading gives an empty store and leaves the file alone,
// and the first save writes "[]" after copying the old text to .bad. A second save leaves .bad as
// it was.
TEST(ConversationsFile, InvalidFormsEmptyTheStoreAndAreKeptAside) {
  for (const auto& c : invalid_files()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_conversations(c.text));
    TempDir dir;
    const auto path = dir / "conversations.json";
    write_file(path, c.text);
    ConversationStore store = load_conversations(path);
    EXPECT_TRUE(store.conversations.empty());
    // Loading leaves the file alone; the first save keeps it aside before writing.
    EXPECT_EQ(read_file(path), c.text);
    ASSERT_TRUE(save_conversations(store));
    EXPECT_EQ(read_file(path), "[]");
    EXPECT_EQ(read_file(dir / "conversations.json.bad"), c.text);
    // Later saves do not touch the kept copy again.
    upsert_conversation(store, Conversation::create());
    ASSERT_TRUE(save_conversations(store));
    EXPECT_EQ(read_file(dir / "conversations.json.bad"), c.text);
  }
}

// Saving creates the missing folders. A missing file has nothing to keep aside, and whitespace
// around [] still counts as valid, so keep_aside_before_save stays false.
TEST(ConversationStore, LoadAndSave) {
  TempDir dir;
  const auto path = dir / "data" / "sub" / "conversations.json";
  ConversationStore store = load_conversations(path);
  EXPECT_TRUE(store.conversations.empty());
  EXPECT_EQ(store.path, path);
  // The first save creates the missing folders; a missing file is nothing to keep aside.
  ASSERT_TRUE(save_conversations(store));
  EXPECT_EQ(read_file(path), "[]");
  EXPECT_FALSE(file_exists(dir / "data" / "sub" / "conversations.json.bad"));

  write_file(path, " \n[]\t\n");
  EXPECT_TRUE(load_conversations(path).conversations.empty());
  EXPECT_FALSE(load_conversations(path).keep_aside_before_save);
}

// Upsert replaces a record by id where it stands and appends unknown ids, so the order stays a, b,
// c, d; lookup is case-sensitive.
TEST(ConversationStore, UpsertReplacesInPlaceOrAppends) {
  ConversationStore store;
  for (const char* id : {"a", "b", "c"}) {
    Conversation c;
    c.id = id;
    c.title = id;
    upsert_conversation(store, c);
  }
  Conversation b2;
  b2.id = "b";
  b2.title = "changed";
  upsert_conversation(store, b2);
  Conversation d;
  d.id = "d";
  upsert_conversation(store, d);
  std::vector<std::string> order;
  for (const auto& c : store.conversations) order.push_back(c.id + ":" + c.title);
  EXPECT_THAT(order, ::testing::ElementsAre("a:a", "b:changed", "c:c", "d:"));
  ASSERT_NE(find_conversation(store, "c"), nullptr);
  EXPECT_EQ(find_conversation(store, "C"), nullptr);
}

TEST(ConversationStore, FailedSaveKeepsFileAndMemory) {
  TempDir dir;
  const auto path = dir / "conversations.json";
  ConversationStore store = load_conversations(path);
  upsert_conversation(store, Conversation::create());
  ASSERT_TRUE(save_conversations(store));
  const std::string before = read_file(path);
  // A folder where the temporary file must go makes the write fail.
  std::filesystem::create_directory(dir / "conversations.json.tmp");
  write_file(dir / "conversations.json.tmp" / "x", "x");
  upsert_conversation(store, Conversation::create());
  EXPECT_FALSE(save_conversations(store));
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(store.conversations.size(), 2u);
}

// A store of many pieces goes to the file piece by piece through a helper thread: the file holds
// exactly the one text, save after save (the kept buffer starts empty each time).
std::vector<Conversation> large_store() {
  // Makes 64 conversations in all: the four from full_store plus 60 copies of the first, each with
  // 40 extra messages of 50 to 449 'x' characters. For example c = 1, m = 2 gives 50 + (37 + 22) %
  // 400 = 109.
  std::vector<Conversation> out = full_store();
  for (int c = 0; c < 60; ++c) {
    Conversation conv = out[0];
    conv.id = "conversation-" + std::to_string(c);
    for (int m = 0; m < 40; ++m) {
      Message msg = out[0].messages[m % 3];
      msg.id = "message-" + std::to_string(c) + "-" + std::to_string(m);
      msg.content = std::string(static_cast<std::size_t>(50 + (c * 37 + m * 11) % 400), 'x') +
                    "\"escaped\"\n";
      conv.messages.push_back(std::move(msg));
    }
    out.push_back(std::move(conv));
  }
  return out;
}

// The store is over 1 MB, and save_buffer is empty after each save. The later, smaller save must
// not leave a stale tail of the larger text in the file.
TEST(ConversationStore, LargeStoreSavesTheOneText) {
  TempDir dir;
  const auto path = dir / "conversations.json";
  ConversationStore store = load_conversations(path);
  store.conversations = large_store();
  const std::string expected = conversations_file_text(store.conversations);
  ASSERT_GT(expected.size(), 1'000'000u);
  ASSERT_TRUE(save_conversations(store));
  EXPECT_EQ(read_file(path), expected);
  EXPECT_TRUE(store.save_buffer.empty());
  // A second save after a change, and a smaller one after that.
  store.conversations[5].title = "changed";
  ASSERT_TRUE(save_conversations(store));
  EXPECT_EQ(read_file(path), conversations_file_text(store.conversations));
  store.conversations.resize(2);
  ASSERT_TRUE(save_conversations(store));
  EXPECT_EQ(read_file(path), conversations_file_text(store.conversations));
  EXPECT_FALSE(file_exists(dir / "conversations.json.tmp"));
  EXPECT_EQ(load_conversations(path).conversations, store.conversations);
}

// A write that fails half-way through a large save (here: the file size limit) fails the save and
// leaves the previous file as it was.
TEST(ConversationStore, SaveFailingHalfWayKeepsTheOldFile) {
  TempDir dir;
  const auto path = dir / "conversations.json";
  // The file-size limit applies to the whole process, so the test runs in a child process; each
  // return code marks which check failed.
  int rc = zovodevado::testing::run_in_child([&] {
    ConversationStore store = load_conversations(path);
    store.conversations = full_store();
    if (!save_conversations(store)) return 1;
    const std::string before = read_file(path);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    // 600,000 bytes is enough for full_store, which was already saved, but not for large_store,
    // which is over 1 MB.
    lim.rlim_cur = lim.rlim_max = 600'000;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
    store.conversations = large_store();
    auto st = save_conversations(store);
    if (st) return 3;
    if (st.error() != std::errc::file_too_large) return 4;
    if (read_file(path) != before) return 5;
    if (file_exists(dir / "conversations.json.tmp")) return 6;
    return store.conversations.size() == large_store().size() ? 0 : 7;
  });
  EXPECT_EQ(rc, 0);
}

// A fresh conversation gets UUID text with '4' at index 14, the default title and category, and no
// messages. A fresh message has its own UUID and no "imported" key.
TEST(ConversationRecords, FreshRecords) {
  Conversation c = Conversation::create();
  EXPECT_TRUE(platform::is_uuid_text(c.id));
  EXPECT_EQ(c.id[14], '4');
  EXPECT_EQ(c.title, "New conversation");
  EXPECT_EQ(c.category, ConversationCategory::Personal);
  EXPECT_FALSE(c.is_pinned);
  EXPECT_TRUE(c.messages.empty());
  Message m = Message::create(MessageRole::Assistant, "hello");
  EXPECT_TRUE(platform::is_uuid_text(m.id));
  EXPECT_NE(m.id, c.id);
  EXPECT_EQ(m.content, "hello");
  EXPECT_EQ(json::to_compact(m).find("imported"), std::string::npos);
}

// The title is the first non-blank line, trimmed, and a blank text, ideographic space included,
// gives the default. Up to 48 characters (not bytes) are kept; longer text keeps its first 48
// characters and adds an ellipsis, even when the 48th is a space.
TEST(ConversationTitle, Rules) {
  struct Case {
    std::string text;
    std::string title;
  };
  const std::string c48(48, 'x');
  const Case cases[] = {
      {"\n  \r\n  two words  \nmore", "two words"},
      {" \t\n \u3000 ", "New conversation"},
      {"", "New conversation"},
      {c48, c48},
      {c48 + "y", c48 + "\u2026"},
      {std::string(47, 'a') + " b", std::string(47, 'a') + " \u2026"},
      {"\u00e9" + std::string(47, 'a'), "\u00e9" + std::string(47, 'a')},
      {"\u00e9" + std::string(48, 'a'), "\u00e9" + std::string(47, 'a') + "\u2026"},
      {"first\r\nsecond", "first"},
  };
  for (const auto& c : cases) EXPECT_EQ(conversation_title(c.text), c.title) << c.text;
}

// Surrounding whitespace is trimmed and case is ignored; "works" matches no category and gives
// Personal.
TEST(Category, TextRule) {
  EXPECT_EQ(parse_category("\tWORK\n"), ConversationCategory::Work);
  EXPECT_EQ(parse_category("Creative"), ConversationCategory::Creative);
  EXPECT_EQ(parse_category("research "), ConversationCategory::Research);
  EXPECT_EQ(parse_category("personal"), ConversationCategory::Personal);
  EXPECT_EQ(parse_category("works"), ConversationCategory::Personal);
}

}  // namespace
}  // namespace zovodevado::chat

namespace zovodevado::chat {
namespace {

// Loading the messy file marks nothing to keep aside, so after saving there is no .bad file and
// the text matches the normalised golden file; c2's numeric category becomes personal.
TEST(ConversationsFile, ReadFormsAreWrittenBackInTheOneForm) {
  // Offsets become UTC, list forms become objects, undeclared keys and nulls are gone, the
  // category text is normalised.
  const std::string messy =
      "[\n"
      R"({"id":"c1","title":"t","category":"Work ","extra":[1,{"x":null}],)"
      R"("updatedAt":"2026-03-05T12:00:00.5+02:00","messages":[)"
      R"(["m1","user","hi","2026-03-05 09:59:59.000001-00:30",null,false,[],false,null,null,)"
      R"([["a.txt","text",null]],false],)"
      R"({"id":"m2","role":"assistant","content":"yo","createdAt":"2026-03-05t10:00:00z",)"
      R"("servedBy":null,"stats":[1,2,3,false],"reasoning":"not kept"}]},)"
      R"(["c2","u",7,false,"2026-03-05T10:00:00Z",[]])"
      "\n]";
  TempDir dir;
  const auto path = dir / "conversations.json";
  write_file(path, messy);
  ConversationStore store = load_conversations(path);
  ASSERT_EQ(store.conversations.size(), 2u);
  ASSERT_TRUE(save_conversations(store));
  EXPECT_EQ(compare_golden("chat/conversations_normalized.json", read_file(path)), "");
  EXPECT_FALSE(file_exists(dir / "conversations.json.bad"));
}

}  // namespace
}  // namespace zovodevado::chat
