#pragma once
// File texts in prompts: one block of text per selected message that presents its attachments to
// the model (file texts inside marked file blocks within a shared character budget, a line per
// photo, with the runtime's media marker for loaded photos of the newest message), and
// cut_middle, which shortens long texts around an ellipsis line.
//
// Pure functions, safe on any thread, never fail. Characters are Unicode scalar values.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/conversations.h"

namespace zovodevado::chat {

// The runtime's media marker and one loaded-or-not flag per photo of the newest message.
struct PhotoContext {
  std::string marker;
  std::vector<bool> loaded;
};

// The text unchanged when it has at most `max_chars` characters, else its first floor(2M/3)
// characters, "\n…\n" and its last M - floor(2M/3) characters.
std::string cut_middle(std::string_view text, std::size_t max_chars);

// Appends "[Attached file: <name>]\n<text>\n[End of attached file]" ("]" in the name becomes
// "_", a line feed a space).
void append_file_block(std::string& out, std::string_view name, std::string_view text);

// One block per message, in order; newer messages take the budget first.
std::vector<std::string> file_texts_for_prompt(std::span<const Message> messages,
                                               std::size_t budget,
                                               const PhotoContext* photos);

}  // namespace zovodevado::chat
