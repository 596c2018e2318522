// Feeds arbitrary bytes to the strict reader: it must never crash, and whatever it accepts must
// write back and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = zovodevado::json::parse_value(text);
  if (!v) return 0;
  const std::string compact = zovodevado::json::to_compact(*v);
  auto again = zovodevado::json::parse_value(compact);
  if (!again || zovodevado::json::to_compact(*again) != compact) std::abort();
  auto pretty = zovodevado::json::parse_value(zovodevado::json::to_pretty(*v));
  if (!pretty || zovodevado::json::to_compact(*pretty) != compact) std::abort();
  return 0;
}
