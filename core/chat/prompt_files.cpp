/*
 * Turns each message's attachments into a text block for the prompt. Text files become marked file
 * blocks cut to a shared character budget. Each photo becomes one header line, with the media
 * marker only for loaded photos of the last message. cut_middle keeps the head and tail of an
 * overlong text.
 */
#include "core/chat/prompt_files.h"

#include <algorithm>

#include "core/chat/chat_text.h"

namespace zovodevado::chat {

namespace {

constexpr std::size_t PER_FILE_LIMIT = 12'000;
constexpr std::size_t LOW_BUDGET = 500;
constexpr std::string_view NO_TEXT = "[The file has no text in it.]";

// "]" -> "_" and line feed -> space, for the header of a file block.
std::string header_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == ']') c = '_';
    if (c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

std::string cut_middle(std::string_view text, std::size_t max_chars) {
  std::size_t n = char_count(text);
  if (n <= max_chars) return std::string(text);
  // With max 10 on a 25-character text, the first 6 and last 4 characters are kept; the ellipsis
  // line is not counted against max_chars.
  std::size_t head = 2 * max_chars / 3;
  std::string out(take_chars(text, head));
  out += "\n\u2026\n";
  out += last_chars(text, max_chars - head);
  return out;
}

void append_file_block(std::string& out, std::string_view name, std::string_view text) {
  out += "[Attached file: ";
  out += header_name(name);
  out += "]\n";
  out += text;
  out += "\n[End of attached file]";
}

std::vector<std::string> file_texts_for_prompt(std::span<const Message> messages,
                                               std::size_t budget,
                                               const PhotoContext* photos) {
  std::vector<std::string> blocks(messages.size());
  std::size_t remaining = budget;
  // Walks from the last message back, so newer attachments spend the budget first and older files
  // get what is left.
  for (std::size_t idx = messages.size(); idx-- > 0;) {
    const Message& m = messages[idx];
    std::string& block = blocks[idx];
    const bool newest_with_photos = photos != nullptr && idx + 1 == messages.size();
    std::size_t photo_index = 0;
    for (const auto& a : m.attachments) {
      if (!a.photo) {
        std::string safe_name = replace_all(a.name, "<|", "< |");
        std::string_view text = trim_white(a.text);
        // An attachment of only white space gets the no-text block and uses no budget.
        if (text.empty()) {
          append_file_block(block, safe_name, NO_TEXT);
        } else if (remaining < LOW_BUDGET) {
          block += "[Attached file: ";
          block += header_name(safe_name);
          block +=
              ". Its contents were left out to fit the context window; the user can attach it "
              "again to bring it back.]";
        } else {
          std::string cut =
              replace_all(cut_middle(text, std::min(remaining, PER_FILE_LIMIT)), "<|", "< |");
          append_file_block(block, safe_name, cut);
          remaining -= std::min(remaining, char_count(cut));
        }
        block += "\n\n";
      } else {
        std::string photo_name = replace_all(a.name, "<|", "< |");
        for (char& c : photo_name) {
          if (c == '\n' || c == ']') c = ' ';
        }
        // photo_index counts only photo attachments, so it follows the loaded flags. Photos of
        // older messages, or beyond the flags, read as not visible.
        bool loaded = newest_with_photos && photo_index < photos->loaded.size() &&
                      photos->loaded[photo_index];
        if (loaded) {
          block += "[Attached photo: ";
          block += photo_name;
          block += "]\n";
          block += photos->marker;
          block += "\n";
        } else {
          block += "[Attached photo: ";
          block += photo_name;
          block += ". It is not visible in this reply.]\n\n";
        }
        ++photo_index;
      }
    }
  }
  return blocks;
}

}  // namespace zovodevado::chat
