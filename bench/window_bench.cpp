// Start-up and memory of the window against the floor WebKitGTK itself costs. Each run starts the
// program on a virtual X display (Xvfb, started here when DISPLAY is unset), measures the time
// from exec to the page's first message to the native side, then, after the boot has settled,
// the native process's private memory (Private_Dirty) and the summed PSS of the process and its
// WebKit helper processes. minimal_webview (a bare window with an empty page from a custom
// scheme) and the real program run side by side in one run; compare the counters:
//   first_message_ms  within 1.2x of the minimal program's
//   private_dirty_mb  at most 30 MB above the minimal program's
//   pss_total_mb      within 1.25x of the minimal program's
// Build without sanitizers (a release build) for meaningful figures.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra,
            int err_fd, int display_fd = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (extra.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [k, v] : extra)
    env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (display_fd >= 0) posix_spawn_file_actions_adddup2(&actions, display_fd, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// The display to run on: DISPLAY, or a fresh Xvfb kept for the whole run.
std::string display() {
  static std::string name = [] {
    if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') return std::string(d);
    int fds[2];
    if (::pipe(fds) != 0) return std::string();
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t server = spawn(
        {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
        {}, quiet, fds[1]);
    ::close(quiet);
    ::close(fds[1]);
    // The server lives as long as the run and is ended with it.
    static struct Reaper {
      pid_t pid = -1;
      ~Reaper() { stop(pid); }
    } reaper;
    reaper.pid = server;
    std::string number;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (server > 0 && Clock::now() < end && number.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const auto nl = number.find('\n');
    return nl == std::string::npos ? std::string() : ":" + number.substr(0, nl);
  }();
  return name;
}

// A field of /proc/<pid>/smaps_rollup in kB.
double smaps_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

// The process and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (pid_t c : children[out[i]])
      out.push_back(c);
  }
  return out;
}

struct Sample {
  double first_message_ms = 0;
  double private_dirty_mb = 0;
  double pss_total_mb = 0;
};

std::optional<Sample> run_once(const std::vector<std::string>& argv,
                               std::map<std::string, std::string> env) {
  env["DISPLAY"] = display();
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const auto start = Clock::now();
  const pid_t pid = spawn(argv, env, fds[1]);
  ::close(fds[1]);
  std::string seen;
  std::optional<Sample> sample;
  const auto end = start + std::chrono::seconds(60);
  while (pid > 0 && Clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("first page message") != std::string::npos) {
      sample = Sample{};
      sample->first_message_ms =
          std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  if (sample) {
    // Let the boot settle (the page's first commands, the web process's caches) before reading.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sample->private_dirty_mb = smaps_kb(pid, "Private_Dirty") / 1024.0;
    for (pid_t p : process_tree(pid))
      sample->pss_total_mb += smaps_kb(p, "Pss") / 1024.0;
  }
  ::close(fds[0]);
  stop(pid);
  return sample;
}

void measure(benchmark::State& state, const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env) {
  if (display().empty()) {
    state.SkipWithError("no display (Xvfb did not start)");
    return;
  }
  Sample total;
  int runs = 0;
  for (auto _ : state) {
    auto s = run_once(argv, env);
    if (!s) {
      state.SkipWithError("the page's first message did not arrive");
      return;
    }
    state.SetIterationTime(s->first_message_ms / 1000.0);
    total.first_message_ms += s->first_message_ms;
    total.private_dirty_mb += s->private_dirty_mb;
    total.pss_total_mb += s->pss_total_mb;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["first_message_ms"] = total.first_message_ms / runs;
  state.counters["private_dirty_mb"] = total.private_dirty_mb / runs;
  state.counters["pss_total_mb"] = total.pss_total_mb / runs;
}

void BM_MinimalWebView(benchmark::State& state) {
  measure(state, {ZV_MINIMAL_WEBVIEW}, {});
}

void BM_ZovodeVado(benchmark::State& state) {
  char dir_template[] = "/tmp/zv-window-bench-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  measure(state, {ZV_BINARY},
          {{"ZOVODEVADO_DATA_DIR", dir},
           {"SPDLOG_LEVEL", "info,zovodevado::shell=debug"},
           {"ZOVODEVADO_NO_UPDATE_CHECK", "1"},
           {"ASAN_OPTIONS", "detect_leaks=0"}});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_MinimalWebView)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZovodeVado)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
