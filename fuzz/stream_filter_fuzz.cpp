// Feeds arbitrary bytes through the reply stream filter, in pieces whose size comes from the
// first byte. It must never crash; the piece-by-piece visible text must equal the visible text
// recomputed from the whole reply; and the content of a reasoning block that the reply holds
// must never be visible. The block's content uses a byte the input cannot contain ('Q' is
// removed from it), so nothing else can produce it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/chat/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zovodevado::chat;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  input.erase(std::remove(input.begin(), input.end(), 'Q'), input.end());
  const std::size_t split = data[0] < 128 ? input.size() / 2 : input.size();
  const std::string raw =
      input.substr(0, split) + "<think>QQQQ</think>" + input.substr(split);

  VisibleTextFilter filter;
  for (std::size_t pos = 0; pos < raw.size(); pos += piece) {
    std::string_view shown = filter.push(std::string_view(raw).substr(pos, piece));
    if (shown != visible_reply_text(raw.substr(0, std::min(raw.size(), pos + piece)))) std::abort();
    if (shown.find('Q') != std::string_view::npos) std::abort();
  }
  if (strip_template_markers(raw).find('Q') != std::string::npos) std::abort();

  // The same bytes as a server-sent-event body.
  SseLineBuffer buffer;
  for (std::size_t pos = 0; pos < input.size(); pos += piece) {
    for (const auto& payload : sse_data_lines(buffer, std::string_view(input).substr(pos, piece))) {
      (void)visible_reply_text(payload);
    }
  }
  (void)trim_repeated_tail(raw);
  return 0;
}
