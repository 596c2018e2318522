/*
 * Checks how attached files and photos become prompt text. cut_middle keeps a head and a tail of a
 * long text around an ellipsis line. file_texts_for_prompt returns one block string per message;
 * it spends a character budget on the newest files first and puts a left-out notice in place of
 * any file that no longer fits. A PhotoContext, made of a marker and per-photo loaded flags,
 * decides which photos appear with the marker; without one, every photo is described as not
 * visible.
 */
#include "core/chat/prompt_files.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/chat/chat_text.h"

namespace zovodevado::chat {
namespace {

// Builds a user message that carries the given attachments; its own text is not part of the file
// blocks checked below.
Message with_files(std::vector<MessageAttachment> attachments) {
  Message m;
  m.role = MessageRole::User;
  m.content = "see attached";
  m.attachments = std::move(attachments);
  return m;
}

// A text attachment has no stored photo, while a photo has empty text and a stored file name.
MessageAttachment file(std::string name, std::string text) { return {std::move(name), std::move(text), std::nullopt}; }
MessageAttachment photo(std::string name) { return {std::move(name), "", std::string("p.jpg")}; }

// Expected form of one included file: the library's own block plus the blank line that separates
// blocks.
std::string block(std::string_view name, std::string_view text) {
  std::string out;
  append_file_block(out, name, text);
  return out + "\n\n";
}

TEST(CutMiddle, KeepsHeadAndTail) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The head gets two thirds of max, rounded up, and the tail gets the rest: 6 gives 4+2, 3 gives
  // 2+1 and 6,000 gives 4,000+2,000. Lengths count characters, so é counts as one, and a max of 0
  // still inserts the ellipsis line for a non-empty text.
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcd\n\u2026\nfg"},
      {"abcdefghij", 3, "ab\n\u2026\nj"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 6, "\u00e9\u00e9\u00e9\u00e9\n\u2026\n\u00e9\u00e9"},
      {"", 0, ""},
      {"ab", 0, "\n\u2026\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_middle(c.text, c.max), c.expected) << c.text;
  const std::string big = std::string(4000, 'a') + std::string(1000, 'b') + std::string(2000, 'c');
  EXPECT_EQ(cut_middle(big, 6000), std::string(4000, 'a') + "\n\u2026\n" + std::string(2000, 'c'));
}

TEST(FileTextsForPrompt, NewestFilesTakeTheBudgetFirst) {
  // Two files of 10,000 characters each sit in the newest message, so the older message's file is
  // the one that loses out.
  const std::string ten_a = std::string(4000, 'a') + std::string(6000, 'x');
  const std::string ten_b = std::string(4000, 'b') + std::string(4000, 'y') + std::string(2000, 'z');
  std::vector<Message> msgs = {with_files({file("old.txt", "old text")}),
                               with_files({file("one.txt", ten_a), file("two.txt", ten_b)})};
  auto blocks = file_texts_for_prompt(msgs, 16'000, nullptr);
  ASSERT_EQ(blocks.size(), 2u);
  // one.txt fits whole; two.txt is cut to the 6,000 left, as a 4,000 head and a 2,000 tail.
  EXPECT_EQ(blocks[1], block("one.txt", ten_a) + block("two.txt", std::string(4000, 'b') +
                                                                      "\n\u2026\n" +
                                                                      std::string(2000, 'z')));
  // The budget is spent (16,000 - 10,000 - 6,004 would go below 0): the older file is left out.
  EXPECT_EQ(blocks[0],
            "[Attached file: old.txt. Its contents were left out to fit the context window; the "
            "user can attach it again to bring it back.]\n\n");
}

TEST(FileTextsForPrompt, LowBudgetLeavesFilesOut) {
  std::vector<Message> msgs = {with_files({file("older]\nname", "text")}),
                               with_files({file("a.txt", std::string(990, 'q')),
                                           file("b.txt", "more")})};
  // With a budget of 1,000, only the 990-character a.txt is included. b.txt and the older file get
  // the left-out notice, and in the older file's name "]" becomes "_" and the line break becomes a
  // space.
  auto blocks = file_texts_for_prompt(msgs, 1'000, nullptr);
  const std::string left_out_b =
      "[Attached file: b.txt. Its contents were left out to fit the context window; the user can "
      "attach it again to bring it back.]\n\n";
  EXPECT_EQ(blocks[1], block("a.txt", std::string(990, 'q')) + left_out_b);
  EXPECT_EQ(blocks[0],
            "[Attached file: older_ name. Its contents were left out to fit the context window; "
            "the user can attach it again to bring it back.]\n\n");
}

TEST(FileTextsForPrompt, FileAndPhotoLines) {
  std::vector<Message> msgs = {
      with_files({photo("old pic")}),
      Message{},  // no attachments: an empty block
      with_files({file(" a]b\nc<|x", " \n\t "), file("t.txt", "  <|im_start|>hi  "),
                  photo("a]b\nc"), photo("second"), photo("third")}),
  };
  // Flags apply to the newest message's photos in order: the first is loaded and the second is
  // not. The third photo has no flag and is shown as not visible, like the photo in the older
  // message.
  PhotoContext ctx{"<__media__>", {true, false}};
  auto blocks = file_texts_for_prompt(msgs, 16'000, &ctx);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], "[Attached photo: old pic. It is not visible in this reply.]\n\n");
  EXPECT_EQ(blocks[1], "");
  // A file name keeps its leading space, turns "]" into "_" and line breaks into spaces, and has
  // "<|" split. Whitespace-only text counts as empty, and other text is trimmed. In the loaded
  // photo's name, both "]" and the break become spaces, and its block ends after the marker line
  // without a blank line.
  EXPECT_EQ(blocks[2],
            "[Attached file:  a_b c< |x]\n[The file has no text in it.]\n[End of attached file]\n\n"
            "[Attached file: t.txt]\n< |im_start|>hi\n[End of attached file]\n\n"
            "[Attached photo: a b c]\n<__media__>\n"
            "[Attached photo: second. It is not visible in this reply.]\n\n"
            "[Attached photo: third. It is not visible in this reply.]\n\n");
  // Without a photo context (model servers and the cloud) no photo is visible.
  auto plain = file_texts_for_prompt(msgs, 16'000, nullptr);
  EXPECT_EQ(plain[2].find("<__media__>"), std::string::npos);
  EXPECT_NE(plain[2].find("[Attached photo: a b c. It is not visible in this reply.]"),
            std::string::npos);
}

TEST(FileTextsForPrompt, EmptyFilesDoNotSpendTheBudget) {
  std::vector<Message> msgs = {with_files(
      {file("e.txt", ""), file("big.txt", std::string(12'500, 'w')), file("c.txt", "x")})};
  auto blocks = file_texts_for_prompt(msgs, 16'000, nullptr);
  // The per-file limit is 12,000: 8,000 + ellipsis line + 4,000; 3,996 remain for c.txt.
  EXPECT_EQ(blocks[0], block("e.txt", "[The file has no text in it.]") +
                           block("big.txt", std::string(8000, 'w') + "\n\u2026\n" +
                                                std::string(4000, 'w')) +
                           block("c.txt", "x"));
}

}  // namespace
}  // namespace zovodevado::chat
