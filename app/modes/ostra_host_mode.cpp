/*
 * Runs the hosted-computer mode: logs at info that the service is absent from this build, logs the
 * runtime folder or "none" at debug, and returns 0.
 */
#include "app/modes/ostra_host_mode.h"

#include <spdlog/spdlog.h>

#include "app/logging.h"

namespace zovodevado::app {

int run_ostra_host_mode(const std::optional<std::filesystem::path>& runtime_dir) {
  auto log = logger("zovodevado::ostra_host");
  log->info("the hosted-computer service is not part of this build");
  log->debug("runtime folder: {}", runtime_dir ? runtime_dir->string() : std::string("none"));
  return 0;
}

}  // namespace zovodevado::app
