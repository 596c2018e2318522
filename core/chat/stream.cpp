#include "core/chat/stream.h"

#include <algorithm>
#include <array>

#include "core/chat/chat_text.h"

namespace zovodevado::chat {

namespace {

struct BlockTags {
  std::string_view open;
  std::string_view close;
};
constexpr std::array<BlockTags, 3> BLOCKS = {{
    {"<think>", "</think>"},
    {"<tool_call>", "</tool_call>"},
    {"<tool_response>", "</tool_response>"},
}};
constexpr std::array<std::string_view, 4> MARKERS = {
    "<|im_end|>", "<|im_start|>", "[Compacted summary of long content]",
    "[Compacted to fit local context.]"};
constexpr std::array<std::string_view, 8> HELD_BACK = {
    "<think>",         "</think>",          "<tool_call>", "</tool_call>",
    "<tool_response>", "</tool_response>", "<|im_end|>",  "<|im_start|>"};
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Steps 1 and 2 of the visible text: trailing U+FFFD dropped, a half-received tag held back.
std::string_view held_back_cut(std::string_view raw) {
  std::string_view t = raw;
  while (t.size() >= REPLACEMENT.size() && t.substr(t.size() - REPLACEMENT.size()) == REPLACEMENT) {
    t.remove_suffix(REPLACEMENT.size());
  }
  std::size_t lt = t.rfind('<');
  if (lt != std::string_view::npos && has_tag_prefix(t.substr(lt), HELD_BACK)) t = t.substr(0, lt);
  return t;
}

// The block and marker removal without the final trim. `cut` is set when an unclosed block cut
// the text off, so that anything appended later stays hidden.
std::string strip_untrimmed(std::string_view text, bool& cut) {
  std::string s(text);
  cut = false;
  for (const auto& tags : BLOCKS) {
    // A reply that begins inside a block shows only what follows its closing tag.
    std::size_t close = s.find(tags.close);
    if (close != std::string::npos) {
      std::size_t open = s.find(tags.open);
      if (open == std::string::npos || open > close) s.erase(0, close + tags.close.size());
    }
    // Whole blocks are removed; an unclosed one hides the rest. Removing a block can join the
    // text around it into a new tag, which may start up to one tag length before the cut.
    std::size_t from = 0;
    while (true) {
      std::size_t open = s.find(tags.open, from);
      if (open == std::string::npos) break;
      std::size_t end = s.find(tags.close, open);
      if (end == std::string::npos) {
        s.resize(open);
        cut = true;
        break;
      }
      s.erase(open, end + tags.close.size() - open);
      from = open >= tags.open.size() ? open - (tags.open.size() - 1) : 0;
    }
  }
  for (auto marker : MARKERS) {
    if (s.find(marker) != std::string::npos) s = replace_all(s, marker, "");
  }
  return s;
}

}  // namespace

std::span<const std::string_view> held_back_tags() { return HELD_BACK; }

std::vector<std::string> sse_data_lines(SseLineBuffer& buffer, std::string_view bytes) {
  std::vector<std::string> out;
  std::string& pending = buffer.pending;
  pending.append(bytes);
  std::size_t start = 0;
  std::size_t pos = std::min(buffer.scanned, pending.size());
  while (true) {
    std::size_t nl = pending.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string_view line(pending.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 5 && line.substr(0, 5) == "data:") {
      std::string_view payload = line.substr(5);
      if (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
      out.push_back(lossy_utf8(payload));
    }
    start = nl + 1;
    pos = start;
  }
  pending.erase(0, start);
  buffer.scanned = pending.size();
  return out;
}

bool has_tag_prefix(std::string_view tail, std::span<const std::string_view> tags) {
  for (auto tag : tags) {
    if (!tag.empty() && tag.front() == '<' && tag.size() > tail.size() &&
        tag.substr(0, tail.size()) == tail) {
      return true;
    }
  }
  return false;
}

std::string strip_template_markers(std::string_view text) {
  bool cut = false;
  std::string s = strip_untrimmed(text, cut);
  return std::string(trim_white(s));
}

std::string visible_reply_text(std::string_view raw) {
  return strip_template_markers(held_back_cut(raw));
}

std::optional<std::string> trim_repeated_tail(std::string_view raw) {
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;
  cps.reserve(raw.size());
  offsets.reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size();) {
    auto d = decode_utf8(raw, i);
    cps.push_back(d.cp);
    offsets.push_back(i);
    i += d.len;
  }
  offsets.push_back(raw.size());
  const std::size_t n = cps.size();
  const std::size_t max_period = std::min<std::size_t>(n / 5, 256);
  for (std::size_t p = 1; p <= max_period; ++p) {
    const char32_t* last = cps.data() + (n - p);
    std::size_t k = 1;
    while ((k + 1) * p <= n && std::equal(last, last + p, cps.data() + (n - (k + 1) * p))) ++k;
    if (k >= 5 && p * k >= 40) return std::string(raw.substr(0, offsets[n - p * (k - 1)]));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// VisibleTextFilter
//
// Why the quick path is exact: every block tag and marker ends in ">" or "]". A piece without
// "<", ">" and "]" can therefore complete no tag or marker, neither in the raw text nor in any
// text that the removal steps join together, and it cannot turn the raw text's last "<" tail
// into a half tag. So every step acts on the earlier text exactly as before and the piece rides
// along at the end, unless an unclosed block cut the text, in which case it stays hidden.

std::string_view VisibleTextFilter::push(std::string_view piece) {
  if (piece.empty()) return visible();
  raw_.append(piece);
  bool quick = raw_is_whole_ && piece.find_first_of("<>]") == std::string_view::npos;
  if (quick && raw_.size() >= REPLACEMENT.size() &&
      std::string_view(raw_).substr(raw_.size() - REPLACEMENT.size()) == REPLACEMENT) {
    quick = false;
  }
  if (!quick) {
    recompute();
  } else if (!tail_hidden_) {
    stripped_.append(piece);
  }
  return visible();
}

std::string_view VisibleTextFilter::reset(std::string raw) {
  raw_ = std::move(raw);
  recompute();
  return visible();
}

std::string_view VisibleTextFilter::visible() const { return trim_white(stripped_); }

void VisibleTextFilter::recompute() {
  std::string_view t = held_back_cut(raw_);
  raw_is_whole_ = t.size() == raw_.size();
  stripped_ = strip_untrimmed(t, tail_hidden_);
}

// ---------------------------------------------------------------------------------------------
// Statistics

std::optional<GenStats> compute_gen_stats(const ReplyTiming& timing) {
  if (!timing.first_piece || !timing.last_piece) return std::nullopt;
  std::uint32_t count = timing.reported_tokens ? *timing.reported_tokens : timing.pieces;
  if (count < 2) return std::nullopt;
  using Seconds = std::chrono::duration<double>;
  double span = std::max(0.0, Seconds(*timing.last_piece - *timing.first_piece).count());
  GenStats stats;
  stats.tokens_per_second = span > 0 ? static_cast<double>(count - 1) / span : 0.0;
  stats.time_to_first_token = std::max(0.0, Seconds(*timing.first_piece - timing.started).count());
  stats.token_count = count;
  stats.is_estimate = !timing.reported_tokens && !timing.local_route;
  return stats;
}

}  // namespace zovodevado::chat
