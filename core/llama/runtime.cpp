#include "core/llama/runtime.h"

namespace zovodevado::llama {

std::string_view to_string(RuntimeBackend b) { return b == RuntimeBackend::Vulkan ? "Vulkan" : "Cpu"; }

LocalRuntime::LocalRuntime(std::unique_ptr<RuntimeProcess> process, std::string api_key,
                           platform::net::HttpClient client, std::uint16_t port,
                           RuntimeBackend backend, bool has_projector)
    : process_(std::move(process)),
      api_key_(std::move(api_key)),
      client_(std::move(client)),
      port_(port),
      backend_(backend),
      has_projector_(has_projector) {}

std::string LocalRuntime::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string LocalRuntime::bearer() const { return "Bearer " + api_key_; }

platform::Task<void> LocalRuntime::stop() {
  std::unique_ptr<RuntimeProcess> process = std::move(process_);
  if (process) co_await process->kill_and_wait();
}

// Placeholder until the runtime start lands.
platform::Task<Result<LocalRuntime>> start_local_runtime(fs::path, fs::path, std::optional<fs::path>,
                                                         StartOptions) {
  co_return unexpected(PublicError("runtime_missing",
                                   "This ZovodeVado build is missing its local runtime. Reinstall ZovodeVado."));
}

platform::Task<Result<LocalRuntime>> launch_local_runtime(fs::path runtime_folder, fs::path model,
                                                          std::optional<fs::path> projector,
                                                          StartOptions options) {
  co_return co_await start_local_runtime(std::move(runtime_folder), std::move(model),
                                         std::move(projector), options);
}

}  // namespace zovodevado::llama
