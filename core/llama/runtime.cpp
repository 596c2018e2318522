/*
 * Starts the bundled llama-server program and wraps it as a LocalRuntime. start_local_runtime
 * lists the launch candidates (Vulkan when it is not switched off and a Vulkan loader is found,
 * then CPU) and tries them in order. For each one, try_candidate reserves a loopback port and
 * writes a random key into a private key file. It then spawns the program by absolute path with
 * its own library path, optionally sends its output to the debug log, and polls /health with the
 * bearer key until a 2xx answer, the program's exit or the backend's deadline. ChildProcess ties
 * the program's life to its key file and kills the program when dropped, so a failed candidate
 * leaves nothing running. launch_local_runtime retries without the projector when a start with it
 * fails.
 */
#include "core/llama/runtime.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/base/text.h"
#include "core/platform/clock.h"
#include "core/platform/ids.h"
#include "core/platform/process.h"

namespace zovodevado::llama {

namespace {

namespace asio = boost::asio;
namespace net = platform::net;

// Every candidate folder must contain a program of this name; the key file inside the private
// folder is called "api-key".
constexpr std::string_view kProgram = "llama-server";
constexpr std::string_view kKeyFileName = "api-key";
constexpr std::size_t kHealthBodyCap = 64 * 1024;
// A killed program is gone at once; this only bounds the wait should the kernel be slow.
constexpr std::chrono::seconds kKillWait{5};

std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("zovodevado_core::llama");
  return l ? l : spdlog::default_logger();
}

// The program's own output goes to a separate logger from this module's messages.
std::shared_ptr<spdlog::logger> program_log() {
  auto l = spdlog::get("zovodevado::runtime");
  return l ? l : spdlog::default_logger();
}

// "runtime_missing" means no candidate folder holds the program; every failed start of a candidate
// reports "runtime_unavailable".
PublicError missing_error() {
  return PublicError("runtime_missing",
                     "This ZovodeVado build is missing its local runtime. Reinstall ZovodeVado.");
}

PublicError unavailable_error() {
  return PublicError(
      "runtime_unavailable",
      "Tovira Lite could not start on this computer. Restart ZovodeVado and try again.");
}

// None only when the variable is unset; a set but empty variable is an empty value.
std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// The error_code overload makes permission and other look-up errors read as false instead of
// throwing.
bool exists_no_throw(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The access key in a 0600 file inside a private (0700) folder of its own, so that the key never
// shows on a command line. The file and its folder go away with this object.
class KeyFile {
 public:
  KeyFile() = default;
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  // The moved-from object is left with an empty folder, so only one object ever removes the files.
  KeyFile(KeyFile&& o) noexcept : folder_(std::exchange(o.folder_, {})) {}
  KeyFile& operator=(KeyFile&& o) noexcept {
    if (this != &o) {
      // The target's own folder is removed before it takes over the other's.
      remove();
      folder_ = std::exchange(o.folder_, {});
    }
    return *this;
  }
  ~KeyFile() { remove(); }

  // An empty parent means the system temporary folder. mkdtemp creates a uniquely named 0700
  // folder, and O_EXCL with O_NOFOLLOW refuses an existing file or a symbolic link. Any failure
  // after the folder exists returns an error, and k's destructor then removes the folder and
  // whatever was written.
  static expected<KeyFile, std::error_code> create(const fs::path& parent, std::string_view key) {
    std::error_code ec;
    fs::path base = parent.empty() ? fs::temp_directory_path(ec) : parent;
    if (ec) return unexpected(ec);
    std::string templ = (base / "zovodevado-llama-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      return unexpected(std::error_code(errno, std::generic_category()));
    }
    KeyFile k;
    k.folder_ = templ;
    const fs::path file = k.path();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return unexpected(std::error_code(errno, std::generic_category()));
    std::string text = std::string(key) + "\n";
    std::string_view rest = text;
    bool ok = true;
    // Interrupted writes are retried and partial writes continue from the rest; the 1000-round cap
    // leaves bytes unwritten only if a write keeps returning 0 or errors out.
    for (int round = 0; ok && !rest.empty() && round < 1000; ++round) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // errno is saved before close, which may overwrite it.
    const int saved = errno;
    ::close(fd);
    if (!ok || !rest.empty()) return unexpected(std::error_code(saved, std::generic_category()));
    return k;
  }

  fs::path path() const { return folder_ / kKeyFileName; }

  // The file is removed before the folder, since fs::remove deletes only an empty folder; errors
  // are ignored, and clearing makes a second call do nothing.
  void remove() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove(folder_ / kKeyFileName, ec);
    fs::remove(folder_, ec);
    folder_.clear();
  }

 private:
  fs::path folder_;
};

// The spawned program with its key file. The child is shared with the output readers, which keep
// reading until the pipes close; closing happens when the program dies, so this object kills it
// itself rather than waiting for the last reader to let go.
class ChildProcess final : public RuntimeProcess {
 public:
  ChildProcess(std::shared_ptr<platform::Child> child, KeyFile key)
      : child_(std::move(child)), key_(std::move(key)) {}
  // The destructor kills without waiting, so the pipes close and the output readers finish.
  ~ChildProcess() override {
    if (child_) child_->kill_now();
  }

  // try_wait has a value once the program has exited, so a missing value means it is still
  // running.
  bool still_running() override { return child_ && !child_->try_wait().has_value(); }

  platform::Task<void> kill_and_wait() override {
    // The local shared_ptr copy keeps the child alive across the suspension.
    std::shared_ptr<platform::Child> child = child_;
    if (child) {
      child->signal(SIGKILL);
      std::optional<platform::ExitStatus> st =
          co_await child->wait(platform::system_clock(), kKillWait);
      // If no exit status arrives within 5 s, kill_now is the fallback; the key file is removed in
      // either case.
      if (!st) child->kill_now();
    }
    key_.remove();
  }

 private:
  std::shared_ptr<platform::Child> child_;
  KeyFile key_;
};

// One output stream of the program, line by line into the debug log with sensitive words
// scrubbed. It drains the stream until it ends so the program never blocks on a full pipe.
platform::Task<void> read_runtime_output(std::shared_ptr<platform::Child> child, bool err) {
  for (;;) {
    std::optional<std::string> line;
    if (err) {
      line = co_await child->read_stderr_line();
    } else {
      line = co_await child->read_stdout_line();
    }
    // No line means the stream is closed, which happens when the program dies.
    if (!line) break;
    // Lines are passed through redact_text before they reach the log.
    program_log()->debug("{}", redact_text(*line));
  }
}

// A free loopback port: bind port 0, read what the system gave, close.
expected<std::uint16_t, std::error_code> free_loopback_port() {
  // The socket is closed before returning, so the port is free for the program to bind itself.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(std::error_code(errno, std::generic_category()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int saved = errno;
    ::close(fd);
    return unexpected(std::error_code(saved, std::generic_category()));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Every LD_LIBRARY_PATH entry is dropped and the first one's value is kept behind the runtime
// folder. For example, with "/opt/x" and folder "/app/cpu" the entry becomes
// "LD_LIBRARY_PATH=/app/cpu:/opt/x".
std::vector<std::string> environment_for(const fs::path& folder) {
  std::vector<std::string> env = platform::current_environment();
  std::optional<std::string> previous;
  constexpr std::string_view kName = "LD_LIBRARY_PATH=";
  std::erase_if(env, [&](const std::string& e) {
    if (!e.starts_with(kName)) return false;
    if (!previous) previous = e.substr(kName.size());
    return true;
  });
  env.push_back(std::string(kName) + library_path_for(folder, previous));
  return env;
}

// The pointers borrow from start_local_runtime's frame, which stays alive while it awaits
// try_candidate.
struct Attempt {
  platform::Executor ex;
  LaunchCandidate candidate;
  const fs::path* model;
  const std::optional<fs::path>* projector;
  const StartOptions* options;
  bool capture;
};

platform::Task<Result<LocalRuntime>> try_candidate(Attempt a) {
  auto port = free_loopback_port();
  if (!port) {
    log()->warn("local runtime port probe failed: {}", port.error().message());
    co_return unexpected(unavailable_error());
  }
  std::string key = platform::random_hex_key();
  auto key_file = KeyFile::create(a.options->key_parent, key);
  if (!key_file) {
    log()->warn("local runtime key file could not be written: {}", key_file.error().message());
    co_return unexpected(unavailable_error());
  }
  // Affinity-based count, so a process limited to some cores gets fewer threads.
  const unsigned threads = runtime_threads(usable_processors());

  // The program, its libraries and its working folder by absolute path, whatever our own working
  // folder is.
  std::error_code ec;
  fs::path folder = fs::absolute(a.candidate.folder, ec);
  // If fs::absolute fails, the folder is used as given.
  if (ec) folder = a.candidate.folder;
  platform::SpawnOptions spawn;
  spawn.program = folder / kProgram;
  spawn.args =
      runtime_args(*a.model, *port, key_file->path(), threads, a.candidate.backend, *a.projector);
  spawn.env = environment_for(folder);
  spawn.cwd = folder;
  spawn.in = platform::Stdio::Null;
  // Without capture, output goes to null, so no pipe can fill and block the program.
  spawn.out = a.capture ? platform::Stdio::Pipe : platform::Stdio::Null;
  spawn.err = a.capture ? platform::Stdio::Pipe : platform::Stdio::Null;
  auto spawned = platform::Child::spawn(a.ex, spawn);
  if (!spawned) {
    log()->warn("local runtime could not be spawned: {}", spawned.error().message());
    co_return unexpected(unavailable_error());
  }
  std::shared_ptr<platform::Child> child(std::move(*spawned));
  auto process = std::make_unique<ChildProcess>(child, std::move(*key_file));
  if (a.capture) {
    // The readers are detached tasks that share the child and end by themselves when its pipes
    // close.
    platform::spawn_on(a.ex, "llama stdout", read_runtime_output(child, false));
    platform::spawn_on(a.ex, "llama stderr", read_runtime_output(child, true));
  }

  net::ClientOptions client_options;
  client_options.proxy_from_environment = false;
  client_options.max_redirects = 0;
  net::HttpClient client(a.ex, client_options);

  // Each backend has its own readiness budget from the options.
  const auto budget = a.candidate.backend == RuntimeBackend::Vulkan ? a.options->vulkan_deadline
                                                                    : a.options->cpu_deadline;
  platform::Clock& clock = platform::system_clock();
  const auto deadline = clock.now() + budget;
  const std::string health_url = "http://127.0.0.1:" + std::to_string(*port) + "/health";
  const std::string bearer = "Bearer " + key;
  // Each round costs at least the poll interval, so the deadline bounds the loop; the round cap
  // is only a backstop.
  for (long round = 0; round < 10'000'000; ++round) {
    if (clock.now() >= deadline) break;
    // A program that has exited ends the wait at once instead of polling until the deadline.
    if (!process->still_running()) {
      log()->warn("local runtime exited before it was ready backend={}",
                  to_string(a.candidate.backend));
      break;
    }
    net::Request request;
    request.method = "GET";
    request.url = health_url;
    request.headers.emplace_back("Authorization", bearer);
    request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHealthTimeout);
    auto reply = co_await client.fetch(std::move(request), kHealthBodyCap);
    // Any other outcome, such as a refused connection while the model is loading, just means
    // waiting one poll interval and trying again.
    if (reply && reply->head.status >= 200 && reply->head.status <= 299) {
      log()->info("local runtime ready backend={}", to_string(a.candidate.backend));
      co_return LocalRuntime(std::move(process), std::move(key), std::move(client), *port,
                             a.candidate.backend, a.projector->has_value());
    }
    if (clock.now() >= deadline) break;
    const bool slept = co_await clock.sleep_for(kHealthPoll);
    if (!slept) break;
  }
  // Returning here destroys `process`; the ChildProcess destructor kills the program, and its
  // KeyFile removes the key folder.
  co_return unexpected(unavailable_error());
}

}  // namespace

std::string_view to_string(RuntimeBackend b) {
  return b == RuntimeBackend::Vulkan ? "Vulkan" : "Cpu";
}

// Fixed system library folders searched for libvulkan.so.1.
std::span<const fs::path> vulkan_loader_dirs() {
  static const std::array<fs::path, 4> dirs = {fs::path("/usr/lib/x86_64-linux-gnu"),
                                               fs::path("/usr/lib/aarch64-linux-gnu"),
                                               fs::path("/usr/lib64"), fs::path("/usr/lib")};
  return dirs;
}

std::vector<LaunchCandidate> choose_gpu_backend(const fs::path& runtime_folder,
                                                std::optional<std::string_view> gpu_env,
                                                std::span<const fs::path> loader_dirs) {
  std::vector<LaunchCandidate> out;
  // Only the exact values "0" and "off" disable the GPU; "OFF" or "1" do not. For example, with
  // "off" and both folders present, only Cpu is returned.
  const bool gpu_off = gpu_env && (*gpu_env == "0" || *gpu_env == "off");
  if (!gpu_off) {
    const fs::path vulkan = runtime_folder / "vulkan";
    if (exists_no_throw(vulkan / kProgram)) {
      const bool loader =
          std::any_of(loader_dirs.begin(), loader_dirs.end(),
                      [](const fs::path& d) { return exists_no_throw(d / "libvulkan.so.1"); });
      // Vulkan needs both its program and a loader library in any listed folder, and it always
      // comes before Cpu.
      if (loader) out.push_back({RuntimeBackend::Vulkan, vulkan});
    }
  }
  const fs::path cpu = runtime_folder / "cpu";
  if (exists_no_throw(cpu / kProgram)) out.push_back({RuntimeBackend::Cpu, cpu});
  return out;
}

std::vector<LaunchCandidate> choose_gpu_backend(const fs::path& runtime_folder) {
  std::optional<std::string_view> gpu = env_value("ZOVODEVADO_GPU");
  // A value that is not UTF-8 counts as no value.
  if (gpu && !base::is_valid_utf8(*gpu)) gpu.reset();
  return choose_gpu_backend(runtime_folder, gpu, vulkan_loader_dirs());
}

LocalRuntime::LocalRuntime(std::unique_ptr<RuntimeProcess> process, std::string api_key,
                           platform::net::HttpClient client, std::uint16_t port,
                           RuntimeBackend backend, bool has_projector)
    : process_(std::move(process)),
      api_key_(std::move(api_key)),
      client_(std::move(client)),
      port_(port),
      backend_(backend),
      has_projector_(has_projector) {}

// The runtime listens only on the loopback address at its own port.
std::string LocalRuntime::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string LocalRuntime::bearer() const {
  return "Bearer " + api_key_;
}

// The process is moved out first, so a second stop finds nothing and returns at once.
platform::Task<void> LocalRuntime::stop() {
  std::unique_ptr<RuntimeProcess> process = std::move(process_);
  if (process) co_await process->kill_and_wait();
}

// Keeps two logical processors free, uses at most 8 threads and never fewer than 2. For example:
// unknown count is taken as 4, giving 2; 1 gives 2; 5 gives 3; 6 gives 4; 16 gives 8.
unsigned runtime_threads(std::optional<unsigned> logical_processors) {
  const unsigned n = logical_processors.value_or(4);
  unsigned t = n < 2 ? 0 : n - 2;
  t = std::min(t, 8U);
  return t < 3 ? 2 : t;
}

std::vector<std::string> runtime_args(const fs::path& model, std::uint16_t port,
                                      const fs::path& key_file, unsigned threads,
                                      RuntimeBackend backend,
                                      const std::optional<fs::path>& projector) {
  // The key is passed only as a file path, never as an argument value. "-ngl" is 99 for Vulkan and
  // 0 for Cpu.
  std::vector<std::string> args = {"-m",
                                   model.string(),
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(port),
                                   "--api-key-file",
                                   key_file.string(),
                                   "-c",
                                   "12288",
                                   "-b",
                                   "2048",
                                   "--parallel",
                                   "1",
                                   "--threads",
                                   std::to_string(threads),
                                   "--alias",
                                   "vuvuza-ruve",
                                   "--no-webui",
                                   "-ngl",
                                   backend == RuntimeBackend::Vulkan ? "99" : "0"};
  // Only a projector adds "--mmproj" with its path and "-ub 1024".
  if (projector) {
    args.emplace_back("--mmproj");
    args.push_back(projector->string());
    args.emplace_back("-ub");
    args.emplace_back("1024");
  }
  return args;
}

// The folder always comes first, for example ("/app/cpu", "/opt/x") gives "/app/cpu:/opt/x".
std::string library_path_for(const fs::path& folder, std::optional<std::string_view> previous) {
  std::string out = folder.string();
  if (previous) {
    out += ':';
    out.append(*previous);
  }
  return out;
}

bool runtime_output_wanted(std::optional<std::string_view> value) {
  // Any set value that is valid UTF-8, even an empty one, turns capture on.
  return value.has_value() && base::is_valid_utf8(*value);
}

bool runtime_output_wanted() {
  return runtime_output_wanted(env_value("ZOVODEVADO_DEBUG_RUNTIME"));
}

std::optional<unsigned> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed affinity query gives none, which runtime_threads treats as 4 processors.
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

platform::Task<Result<LocalRuntime>> start_local_runtime(fs::path runtime_folder, fs::path model,
                                                         std::optional<fs::path> projector,
                                                         StartOptions options) {
  std::vector<LaunchCandidate> candidates;
  // When only one override is given, the other falls back to ZOVODEVADO_GPU (ignored if not UTF-8)
  // or to the default loader folders.
  if (options.gpu_env || options.loader_dirs) {
    std::optional<std::string> gpu;
    if (options.gpu_env) {
      gpu = *options.gpu_env;
    } else if (auto v = env_value("ZOVODEVADO_GPU"); v && base::is_valid_utf8(*v)) {
      gpu = std::string(*v);
    }
    std::span<const fs::path> dirs = vulkan_loader_dirs();
    if (options.loader_dirs) dirs = *options.loader_dirs;
    std::optional<std::string_view> gpu_view;
    if (gpu) gpu_view = *gpu;
    candidates = choose_gpu_backend(runtime_folder, gpu_view, dirs);
  } else {
    candidates = choose_gpu_backend(runtime_folder);
  }
  if (candidates.empty()) co_return unexpected(missing_error());

  // An explicit capture option wins over the ZOVODEVADO_DEBUG_RUNTIME variable.
  const bool capture = options.capture_output.value_or(runtime_output_wanted());
  platform::Executor ex = co_await asio::this_coro::executor;
  PublicError last = unavailable_error();
  for (const LaunchCandidate& candidate : candidates) {
    Attempt attempt{ex, candidate, &model, &projector, &options, capture};
    Result<LocalRuntime> started = co_await try_candidate(std::move(attempt));
    // The first candidate that answers /health wins; later candidates are not tried.
    if (started) co_return std::move(started);
    // The failed attempt's handle is gone already: its program was killed and reaped.
    log()->warn("local runtime backend did not start; trying the next one backend={}",
                to_string(candidate.backend));
    last = std::move(started).error();
  }
  co_return unexpected(std::move(last));
}

platform::Task<Result<LocalRuntime>> launch_local_runtime(fs::path runtime_folder, fs::path model,
                                                          std::optional<fs::path> projector,
                                                          StartOptions options) {
  if (!projector) {
    Result<LocalRuntime> only = co_await start_local_runtime(
        std::move(runtime_folder), std::move(model), std::nullopt, options);
    co_return std::move(only);
  }
  // runtime_folder and model are copied here because the fallback start below still needs them.
  Result<LocalRuntime> with =
      co_await start_local_runtime(runtime_folder, model, std::move(projector), options);
  if (with) co_return std::move(with);
  log()->warn("local runtime did not start with its projector; starting without photos");
  Result<LocalRuntime> without = co_await start_local_runtime(
      std::move(runtime_folder), std::move(model), std::nullopt, std::move(options));
  co_return std::move(without);
}

}  // namespace zovodevado::llama
