#pragma once
// The hosted-computer mode ("--ostra-host"), started by the user service unit: it runs the host
// service and answers the process exit status. This build has no host service yet; the mode says
// so in the log and ends with status 0, which tells the service manager not to restart it.

#include <filesystem>
#include <optional>

namespace zovodevado::app {

int run_ostra_host_mode(const std::optional<std::filesystem::path>& runtime_dir);

}  // namespace zovodevado::app
