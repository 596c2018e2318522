// Feeds arbitrary bytes to the catalog, hardware-scan and discovery-cache readers: none may
// crash, and whatever the scan and discovery readers accept must write and read back to the same
// value and the same bytes (the catalog is never written).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/catalog/catalog.h"
#include "core/catalog/discovery.h"
#include "core/catalog/hardware_records.h"

namespace zc = zovodevado::catalog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)zc::parse_catalog(text);

  if (auto scan = zc::parse_scan_record(text)) {
    const std::string written = zc::scan_record_to_pretty(*scan);
    auto back = zc::parse_scan_record(written);
    if (!back || !(*back == *scan) || zc::scan_record_to_pretty(*back) != written) std::abort();
  }

  if (auto discovery = zc::parse_discovery(text)) {
    const std::string written = zc::discovery_to_pretty(*discovery);
    auto back = zc::parse_discovery(written);
    if (!back || !(*back == *discovery) || zc::discovery_to_pretty(*back) != written) {
      std::abort();
    }
  }
  return 0;
}
