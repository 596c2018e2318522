#pragma once
// The on-device text runtime: the "llama-server" program that ships in the runtime folder in a
// Vulkan build and a processor build, run as a child that listens only on 127.0.0.1 on a free
// port and answers only requests that carry its random key.
//
// Starting tries the candidates of choose_gpu_backend in order (Vulkan first), each until its
// /health answers 2xx, the process exits, or its deadline passes (75 s Vulkan, 180 s processor).
// The key never appears on a command line: it is written to a 0600 file in a private folder and
// passed with "--api-key-file"; the file is removed when the runtime stops or its start fails.
// With a projector, a start that fails is repeated once without it (launch_local_runtime).
//
// Threads: start and stop are tasks on the shared runtime; the health loop waits on timers, never
// blocking a thread. A LocalRuntime is owned by whoever holds it (the application keeps one in its
// runtime slot behind an async lock); dropping it kills the program without waiting, stop() kills
// and reaps it. Errors: PublicError "runtime_missing" / "runtime_unavailable".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/platform/net/http_client.h"
#include "core/platform/runtime.h"

namespace zovodevado::llama {

namespace fs = std::filesystem;

enum class RuntimeBackend : std::uint8_t { Vulkan, Cpu };
// "Vulkan" or "Cpu".
std::string_view to_string(RuntimeBackend b);

struct LaunchCandidate {
  RuntimeBackend backend = RuntimeBackend::Cpu;
  fs::path folder;  // holds "llama-server" and its libraries
  friend bool operator==(const LaunchCandidate&, const LaunchCandidate&) = default;
};

// The folders where "libvulkan.so.1" allows the Vulkan build, in lookup order.
std::span<const fs::path> vulkan_loader_dirs();

// The candidates under `runtime_folder`: "vulkan" when ZOVODEVADO_GPU is not exactly "0" or "off",
// the folder holds "llama-server" and the loader exists in one of `loader_dirs`; then "cpu" when it
// holds "llama-server". `gpu_env` is the variable's value (none: unset or not UTF-8).
std::vector<LaunchCandidate> choose_gpu_backend(const fs::path& runtime_folder,
                                                std::optional<std::string_view> gpu_env,
                                                std::span<const fs::path> loader_dirs);
// The same with the process environment and the system folders.
std::vector<LaunchCandidate> choose_gpu_backend(const fs::path& runtime_folder);

// The running program as the runtime handle sees it. Destroying it kills the program (without
// waiting) and removes its key file.
class RuntimeProcess {
 public:
  virtual ~RuntimeProcess() = default;
  // True only while the program has not exited (a failed check counts as exited).
  virtual bool still_running() = 0;
  // Kills the program and waits until it has been reaped; never fails.
  virtual platform::Task<void> kill_and_wait() = 0;
};

// The running on-device runtime.
class LocalRuntime {
 public:
  LocalRuntime(std::unique_ptr<RuntimeProcess> process, std::string api_key,
               platform::net::HttpClient client, std::uint16_t port, RuntimeBackend backend,
               bool has_projector);
  LocalRuntime(LocalRuntime&&) noexcept = default;
  LocalRuntime& operator=(LocalRuntime&&) noexcept = default;
  ~LocalRuntime() = default;

  std::uint16_t port() const { return port_; }
  const std::string& api_key() const { return api_key_; }
  platform::net::HttpClient& client() { return client_; }
  RuntimeBackend backend() const { return backend_; }
  bool has_projector() const { return has_projector_; }
  bool still_running() { return process_ && process_->still_running(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  // The Authorization header value: "Bearer <key>".
  std::string bearer() const;

  // Kills the program and waits for it to exit; the key file is removed. Never fails.
  platform::Task<void> stop();

 private:
  std::unique_ptr<RuntimeProcess> process_;
  std::string api_key_;
  platform::net::HttpClient client_;
  std::uint16_t port_ = 0;
  RuntimeBackend backend_ = RuntimeBackend::Cpu;
  bool has_projector_ = false;
};

inline constexpr std::chrono::seconds kVulkanReadyDeadline{75};
inline constexpr std::chrono::seconds kCpuReadyDeadline{180};
inline constexpr std::chrono::milliseconds kHealthPoll{250};
inline constexpr std::chrono::seconds kHealthTimeout{2};

// The thread count for `logical_processors` (none: unknown, counted as 4): n - 2, at most 8,
// and 2 whenever that is below 3.
unsigned runtime_threads(std::optional<unsigned> logical_processors);

// The program's arguments, in order; the key goes through `key_file`.
std::vector<std::string> runtime_args(const fs::path& model, std::uint16_t port,
                                      const fs::path& key_file, unsigned threads,
                                      RuntimeBackend backend,
                                      const std::optional<fs::path>& projector);

// LD_LIBRARY_PATH for a candidate: its folder, or its folder, ":" and the previous value when the
// variable was set (also when set to an empty value).
std::string library_path_for(const fs::path& folder, std::optional<std::string_view> previous);

// Whether the program's output is mirrored into the log: ZOVODEVADO_DEBUG_RUNTIME present with a
// value that is valid UTF-8 (an empty value counts). `value` is the variable's bytes, none when
// unset.
bool runtime_output_wanted(std::optional<std::string_view> value);
// The same for the process environment.
bool runtime_output_wanted();

// The number of logical processors this process may run on (its affinity mask), none when that
// cannot be read.
std::optional<unsigned> usable_processors();

// What a start may be told beyond its three arguments. The defaults are the product's; tests
// shorten the deadlines and replace what would otherwise come from the environment or the system.
struct StartOptions {
  std::chrono::milliseconds vulkan_deadline = kVulkanReadyDeadline;
  std::chrono::milliseconds cpu_deadline = kCpuReadyDeadline;
  // Set: used in place of ZOVODEVADO_GPU (an inner none stands for an unset variable).
  std::optional<std::optional<std::string>> gpu_env;
  // Set: the folders searched for the Vulkan loader in place of vulkan_loader_dirs().
  std::optional<std::vector<fs::path>> loader_dirs;
  // Set: decides output capture in place of ZOVODEVADO_DEBUG_RUNTIME.
  std::optional<bool> capture_output;
  // Where the private key folder is made; empty: the system's temporary folder.
  fs::path key_parent;
};

// Starts the runtime from `runtime_folder` (the application's runtime folder joined with
// "llama") with the model file and, optionally, the projector file.
platform::Task<Result<LocalRuntime>> start_local_runtime(fs::path runtime_folder, fs::path model,
                                                         std::optional<fs::path> projector,
                                                         StartOptions options = {});
// With a projector: start_local_runtime with it, and once more without it when that failed.
platform::Task<Result<LocalRuntime>> launch_local_runtime(fs::path runtime_folder, fs::path model,
                                                          std::optional<fs::path> projector,
                                                          StartOptions options = {});

}  // namespace zovodevado::llama
