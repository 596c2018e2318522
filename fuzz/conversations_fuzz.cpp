// Feeds arbitrary bytes to the conversations file reader: it must never crash, and a file it
// accepts must write back (pretty and compact) and read again to the same conversations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/chat/conversations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zovodevado;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = chat::parse_conversations(text);
  if (!parsed) return 0;
  const std::string file = chat::conversations_file_text(*parsed);
  auto again = chat::parse_conversations(file);
  if (!again || *again != *parsed) std::abort();
  if (chat::conversations_file_text(*again) != file) std::abort();
  json::Writer w(json::Style::Compact);
  w.value(*parsed);
  auto compact = chat::parse_conversations(w.str());
  if (!compact || *compact != *parsed) std::abort();
  return 0;
}
