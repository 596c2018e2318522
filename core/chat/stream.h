#pragma once
// The reply stream filter: turns the raw reply text gathered so far into the text the user may
// see (reasoning and tool-call blocks hidden, template markers and compaction notes removed, a
// half-received tag held back), splits server-sent-event bodies into their "data:" payloads,
// shortens a reply that fell into a repetition loop and computes the statistics of a reply.
//
// Everything here is a pure function except SseLineBuffer and VisibleTextFilter, which belong to
// the one task that reads a reply stream. Nothing fails: invalid UTF-8 becomes U+FFFD and an
// unclosed block hides the rest of the reply.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/conversations.h"

namespace zovodevado::chat {

// The bytes of one streamed response received after its last line feed.
struct SseLineBuffer {
  std::string pending;
  // How much of `pending` is known to hold no line feed.
  std::size_t scanned = 0;
};

// Appends `bytes` and answers the payloads of the complete "data:" lines now in the buffer, in
// order (one space after "data:" dropped, invalid UTF-8 replaced). Only a line feed ends a line;
// a carriage return right before it belongs to the line ending, also when the two arrive in
// different pieces.
std::vector<std::string> sse_data_lines(SseLineBuffer& buffer, std::string_view bytes);

// The tags a half-received tail is held back for: the six block tags and "<|im_end|>",
// "<|im_start|>".
std::span<const std::string_view> held_back_tags();

// The text to show for the raw reply gathered so far.
std::string visible_reply_text(std::string_view raw);
// Removes blocks, markers and notes and trims; also gives the stored reply text.
std::string strip_template_markers(std::string_view text);
// True when `tail` is a proper prefix of one of `tags` that begins with "<".
bool has_tag_prefix(std::string_view tail, std::span<const std::string_view> tags);
// The shortened reply when its end is a repetition loop (one copy of the repeated block kept).
std::optional<std::string> trim_repeated_tail(std::string_view raw);

// VisibleTextFilter: the visible text of a growing reply, kept up to date piece by piece.
// visible() always equals visible_reply_text(raw()); a piece that cannot complete a tag or marker
// (no "<", ">" or "]", not ending in U+FFFD) is handled in time proportional to its own length,
// any other piece recomputes from the whole reply.
class VisibleTextFilter {
 public:
  // Appends a piece and answers the new visible text (valid until the next call).
  std::string_view push(std::string_view piece);
  // Replaces the whole raw reply (after trim_repeated_tail).
  std::string_view reset(std::string raw);
  std::string_view visible() const;
  const std::string& raw() const { return raw_; }

 private:
  void recompute();

  std::string raw_;
  // The stripped text before its final trim.
  std::string stripped_;
  // The raw text ends with nothing held back (no trailing U+FFFD, no half tag).
  bool raw_is_whole_ = true;
  // An unclosed block was cut: appended text stays hidden.
  bool tail_hidden_ = false;
};

// Timing and piece counts of one reply.
struct ReplyTiming {
  using Clock = std::chrono::steady_clock;
  std::optional<std::uint32_t> reported_tokens;
  Clock::time_point started{};
  std::optional<Clock::time_point> first_piece;
  std::optional<Clock::time_point> last_piece;
  std::uint32_t pieces = 0;
  bool local_route = false;
};

std::optional<GenStats> compute_gen_stats(const ReplyTiming& timing);

}  // namespace zovodevado::chat
