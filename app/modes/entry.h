#pragma once
// The program entry's own steps, apart from main() so they can be tested: choosing the mode from
// the first argument, preparing the environment for the web view, the runtime folder of the
// hosted-computer mode, and running work on a thread with a large stack.
//
// All of these run on the main thread while the process has a single thread (the environment is
// changed here), except run_on_big_stack, which starts and joins the one extra thread.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace zovodevado::app {

enum class EntryMode : std::uint8_t { PdfText, OstraHost, Desktop };

// The mode named by the first argument after the program's name; only the whole words
// "--pdf-text" and "--ostra-host" count, anything else (or nothing) is the desktop.
EntryMode entry_mode(std::span<const char* const> argv);

inline constexpr std::string_view NVIDIA_DRIVER_PATH = "/proc/driver/nvidia";

// Sets WEBKIT_DISABLE_DMABUF_RENDERER to "1" when it is not set at all and `nvidia_path` exists;
// a value already there, even empty, is kept. Answers whether it set the variable.
bool prepare_webkit_environment(const std::filesystem::path& nvidia_path = NVIDIA_DRIVER_PATH);

// The runtime folder shipped beside the program: the first of <dir>/runtime,
// <dir>/resources/runtime and <dir>/../lib/ZovodeVado/runtime whose "varodo-vira" is a folder.
std::optional<std::filesystem::path> find_runtime_dir(const std::filesystem::path& program);
// The given folder unchanged (ZOVODEVADO_RUNTIME_DIR, any bytes); otherwise the one found beside
// the running program; none when the program's own path cannot be read.
std::optional<std::filesystem::path> default_runtime_dir(std::optional<std::string> from_env);

inline constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for it. Fails with
// "unable to create thread with 8MiB stack" when the thread cannot be created.
[[nodiscard]] expected<void, std::string> run_on_big_stack(
    std::function<void()> work, std::size_t stack_size = CONTEXT_STACK_SIZE);

// Ends the process after one line on standard error, the way start-up failures end: status 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace zovodevado::app
