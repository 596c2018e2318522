/*
 * Tests the local llama runtime launcher in two layers. The first layer is the pure helpers that
 * pick backend candidates, count threads and build the argument list, library path and
 * debug-output switch. The second is the full start path, run against fake llama-server programs.
 * The Start fixture builds runtime folders whose fake program records every start (arguments, key
 * file, working folder, library path, pid) and every request it served. Tests read these back
 * through fake_llama_starts and fake_llama_requests to see which builds start_local_runtime or
 * launch_local_runtime tried, in what order, and what each left behind.
 */
#include "core/llama/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/platform/ids.h"
#include "tests/core/llama/llama_test_util.h"

namespace zovodevado::llama {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::process_gone;
using test::run_on;
using test::run_void;
using test::RuntimeFixture;
using testing::FakeLlamaConfig;
using testing::TempDir;

// Keeps only the backend of each candidate, in order, so a table row can compare the chosen order
// with one EXPECT_EQ.
std::vector<RuntimeBackend> backends(const std::vector<LaunchCandidate>& c) {
  std::vector<RuntimeBackend> out;
  for (const auto& x : c)
    out.push_back(x.backend);
  return out;
}

TEST(ChooseGpuBackend, Table) {
  using B = RuntimeBackend;
  // One row of the backend table. gpu is the value given for the GPU variable, with nullopt
  // meaning unset. vulkan and cpu say whether that build's llama-server file exists. want is the
  // expected candidate list in order.
  struct Case {
    const char* name;
    std::optional<std::string_view> gpu;
    bool vulkan;
    bool cpu;
    int loader_in;  // index of the loader folder holding the library, -1: none
    std::vector<B> want;
  };
  // The rows pin down these rules. Only the exact strings "off" and "0" drop Vulkan, so case and
  // spaces matter and an empty value does not. Vulkan also needs its build plus libvulkan.so.1 in
  // any one loader folder. The CPU candidate depends only on its build. No build at all gives an
  // empty list.
  const std::vector<Case> cases = {
      {"both, loader in the last folder", std::nullopt, true, true, 3, {B::Vulkan, B::Cpu}},
      {"both, loader in the first folder", std::nullopt, true, true, 0, {B::Vulkan, B::Cpu}},
      {"off", "off", true, true, 0, {B::Cpu}},
      {"zero", "0", true, true, 0, {B::Cpu}},
      {"OFF is not off", "OFF", true, true, 0, {B::Vulkan, B::Cpu}},
      {"leading space is not off", " off", true, true, 0, {B::Vulkan, B::Cpu}},
      {"one", "1", true, true, 0, {B::Vulkan, B::Cpu}},
      {"vulkan word", "vulkan", true, true, 0, {B::Vulkan, B::Cpu}},
      {"empty value", "", true, true, 0, {B::Vulkan, B::Cpu}},
      {"no loader", std::nullopt, true, true, -1, {B::Cpu}},
      {"vulkan only without loader", std::nullopt, true, false, -1, {}},
      {"vulkan only with loader", std::nullopt, true, false, 2, {B::Vulkan}},
      {"cpu only", std::nullopt, false, true, 1, {B::Cpu}},
      {"nothing", std::nullopt, false, false, 0, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path root = dir / "llama";
    // The files stay empty; the tests check only whether a build file is there.
    if (c.vulkan) testing::write_file(root / "vulkan" / "llama-server", "");
    if (c.cpu) testing::write_file(root / "cpu" / "llama-server", "");
    std::vector<fs::path> loaders;
    // All four loader folders always exist, so a row differs only in which folder, if any, holds
    // the library.
    for (int i = 0; i < 4; ++i) {
      loaders.push_back(dir / ("lib" + std::to_string(i)));
      fs::create_directories(loaders.back());
    }
    if (c.loader_in >= 0) testing::write_file(loaders[c.loader_in] / "libvulkan.so.1", "");
    const auto got = choose_gpu_backend(root, c.gpu, loaders);
    EXPECT_EQ(backends(got), c.want) << c.name;
    for (const auto& cand : got) {
      // Each candidate must point at root/vulkan or root/cpu, matching its backend.
      EXPECT_EQ(cand.folder, root / (cand.backend == B::Vulkan ? "vulkan" : "cpu")) << c.name;
    }
  }
}

TEST(ChooseGpuBackend, LoaderFoldersInLookupOrder) {
  // The default loader folders come back in this fixed order, and choose_gpu_backend searches them
  // when no list is passed.
  const auto dirs = vulkan_loader_dirs();
  ASSERT_EQ(dirs.size(), 4U);
  EXPECT_EQ(dirs[0], "/usr/lib/x86_64-linux-gnu");
  EXPECT_EQ(dirs[1], "/usr/lib/aarch64-linux-gnu");
  EXPECT_EQ(dirs[2], "/usr/lib64");
  EXPECT_EQ(dirs[3], "/usr/lib");
}

TEST(ChooseGpuBackend, ReadsTheGpuVariable) {
  TempDir dir;
  const fs::path root = dir / "llama";
  testing::write_file(root / "vulkan" / "llama-server", "");
  testing::write_file(root / "cpu" / "llama-server", "");
  // The lambda runs in a child process. Each nonzero return code names the check that failed, and
  // the parent sees it as the exit status.
  const int status = testing::run_in_child([&] {
    ::setenv("ZOVODEVADO_GPU", "off", 1);
    const auto off = choose_gpu_backend(root);
    if (off.size() != 1 || off[0].backend != RuntimeBackend::Cpu) return 1;
    ::setenv("ZOVODEVADO_GPU", "\xff", 1);  // not UTF-8: counts as unset
    const auto bad = choose_gpu_backend(root);
    // A value that is not UTF-8 must behave exactly like an unset variable with the system loader
    // folders. So the one-argument form equals the call with nullopt and vulkan_loader_dirs().
    const auto system = choose_gpu_backend(root, std::nullopt, vulkan_loader_dirs());
    if (bad != system) return 2;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Processor count n gives n minus 2, clamped to the range 2 to 8. For example 3 gives 2, 7 gives 5
// and 64 gives 8. An unknown count gives 2.
TEST(RuntimeThreads, Table) {
  const std::vector<std::pair<std::optional<unsigned>, unsigned>> cases = {
      {0, 2}, {1, 2}, {2, 2},  {3, 2},  {4, 2},           {5, 3},
      {6, 4}, {7, 5}, {10, 8}, {64, 8}, {std::nullopt, 2}};
  for (const auto& [n, want] : cases) {
    EXPECT_EQ(runtime_threads(n), want) << (n ? std::to_string(*n) : "unknown");
  }
}

TEST(RuntimeArgs, ExactListsWithAndWithoutProjector) {
  const std::vector<std::string> cpu =
      runtime_args("/m/model.gguf", 40123, "/k/api-key", 6, RuntimeBackend::Cpu, std::nullopt);
  // The CPU list is fixed. It binds to loopback, passes the key only as a file path, uses context
  // 12288, batch 2048 and one parallel slot, and offloads no layers with -ngl 0.
  EXPECT_EQ(cpu, (std::vector<std::string>{
                     "-m",    "/m/model.gguf",  "--host",      "127.0.0.1",  "--port",
                     "40123", "--api-key-file", "/k/api-key",  "-c",         "12288",
                     "-b",    "2048",           "--parallel",  "1",          "--threads",
                     "6",     "--alias",        "vuvuza-ruve", "--no-webui", "-ngl",
                     "0"}));
  const std::vector<std::string> gpu = runtime_args(
      "/m/model.gguf", 1, "/k/api-key", 2, RuntimeBackend::Vulkan, fs::path("/m/proj.gguf"));
  // Vulkan with a projector changes -ngl to 99, which keeps the count the same. It then appends
  // --mmproj, its path, -ub and 1024, which is four more strings, so the last six are checked as a
  // block.
  ASSERT_EQ(gpu.size(), cpu.size() + 4);
  EXPECT_EQ(std::vector<std::string>(gpu.end() - 6, gpu.end()),
            (std::vector<std::string>{"-ngl", "99", "--mmproj", "/m/proj.gguf", "-ub", "1024"}));
  // The key itself must never travel as an --api-key argument.
  for (const auto& a : gpu)
    EXPECT_NE(a, "--api-key");
}

TEST(LibraryPath, Table) {
  // The runtime folder always comes first. An existing value follows after a colon, and even an
  // empty one keeps the colon, as in "/rt/cpu:". Only nullopt gives the bare folder.
  EXPECT_EQ(library_path_for("/rt/cpu", std::nullopt), "/rt/cpu");
  EXPECT_EQ(library_path_for("/rt/cpu", "/opt/lib"), "/rt/cpu:/opt/lib");
  EXPECT_EQ(library_path_for("/rt/cpu", "/opt/lib:/usr/local/lib"),
            "/rt/cpu:/opt/lib:/usr/local/lib");
  EXPECT_EQ(library_path_for("/rt/cpu", ""), "/rt/cpu:");
}

// Whether the variable is present decides this, not its value, so "0" still turns output on. A
// value that is not UTF-8 counts as absent.
TEST(RuntimeOutput, WantedWhenTheVariableIsPresentAndUtf8) {
  EXPECT_FALSE(runtime_output_wanted(std::nullopt));
  EXPECT_TRUE(runtime_output_wanted(""));
  EXPECT_TRUE(runtime_output_wanted("1"));
  EXPECT_TRUE(runtime_output_wanted("0"));
  EXPECT_FALSE(runtime_output_wanted("\xc3"));
  // The environment checks run in a child process, with return codes 1 to 3 naming the failed
  // step.
  const int status = testing::run_in_child([] {
    ::unsetenv("ZOVODEVADO_DEBUG_RUNTIME");
    if (runtime_output_wanted()) return 1;
    ::setenv("ZOVODEVADO_DEBUG_RUNTIME", "", 1);
    if (!runtime_output_wanted()) return 2;
    ::setenv("ZOVODEVADO_DEBUG_RUNTIME", "1", 1);
    if (!runtime_output_wanted()) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Two calls must give different keys of 48 lowercase hex characters each.
TEST(RandomHexKey, FortyEightLowerHex) {
  const std::string a = platform::random_hex_key();
  const std::string b = platform::random_hex_key();
  EXPECT_EQ(a.size(), 48U);
  EXPECT_NE(a, b);
  for (char c : a)
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

// Reads /proc/<pid>/cmdline, whose arguments are separated by NUL bytes, as one string, so a
// single find searches every argument.
std::string cmdline_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Start = RuntimeFixture;

TEST_F(Start, CpuBuildWithKeyFileNeverOnTheCommandLine) {
  auto started = start_cpu(FakeLlamaConfig{});
  ASSERT_TRUE(started && *started) << (started ? started->error().code() : "timeout");
  LocalRuntime& rt = **started;
  EXPECT_EQ(rt.backend(), RuntimeBackend::Cpu);
  EXPECT_FALSE(rt.has_projector());
  EXPECT_TRUE(rt.still_running());
  // The key has the same 48-character length that random_hex_key produces.
  EXPECT_EQ(rt.api_key().size(), 48U);
  EXPECT_EQ(rt.bearer(), "Bearer " + rt.api_key());
  EXPECT_EQ(rt.url("/health"), "http://127.0.0.1:" + std::to_string(rt.port()) + "/health");

  const auto starts = testing::fake_llama_starts(cpu_folder());
  ASSERT_EQ(starts.size(), 1U);
  const auto& s = starts[0];
  EXPECT_EQ(s.key, rt.api_key());
  // The key file is mode 0600 in its own folder of mode 0700. That folder sits directly under
  // keys(), so each start gets a separate folder.
  EXPECT_EQ(s.key_file_mode, 0600U);
  EXPECT_EQ(fs::path(s.key_file).parent_path().parent_path(), keys());
  EXPECT_EQ(testing::file_mode(fs::path(s.key_file).parent_path()), 0700U);
  // The recorded arguments must equal runtime_args built from the same model, port, key file and
  // the thread count derived from usable_processors().
  EXPECT_EQ(s.args,
            runtime_args(model(), rt.port(), s.key_file, runtime_threads(usable_processors()),
                         RuntimeBackend::Cpu, std::nullopt));
  EXPECT_EQ(fs::path(s.cwd), cpu_folder());
  ASSERT_TRUE(s.ld_library_path);
  // The build folder leads the library path, as library_path_for places it.
  EXPECT_TRUE(s.ld_library_path->starts_with(cpu_folder().string())) << *s.ld_library_path;
  const std::string cmdline = cmdline_of(s.pid);
  EXPECT_FALSE(cmdline.empty());
  // The key must not appear anywhere in the live process's command line.
  EXPECT_EQ(cmdline.find(rt.api_key()), std::string::npos);

  // Every health probe carried the key.
  const auto requests = testing::fake_llama_requests(cpu_folder());
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests)
    EXPECT_EQ(r.authorization, rt.bearer()) << r.path;

  // After stop the process is reaped, its key file is deleted and keys() is left empty.
  run_void(rt_, rt.stop());
  EXPECT_FALSE(rt.still_running());
  EXPECT_TRUE(process_gone(s.pid));
  EXPECT_FALSE(fs::exists(s.key_file));
  EXPECT_TRUE(fs::is_empty(keys()));
}

// Checks that the fake answers 401 to a wrong bearer token, so the Authorization check in the test
// above actually proves the key was sent.
TEST_F(Start, FakeRefusesRequestsWithoutTheKey) {
  auto started = start_cpu(FakeLlamaConfig{});
  ASSERT_TRUE(started && *started);
  platform::net::Request r;
  r.url = (*started)->url("/health");
  r.headers.emplace_back("Authorization", "Bearer wrong");
  auto reply = run_on(rt_, (*started)->client().fetch(r, 4096));
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->head.status, 401);
}

// Destroying the handle without calling stop must still kill and reap the program and delete its
// key file.
TEST_F(Start, DroppingTheHandleKillsAndReaps) {
  int pid = 0;
  fs::path key_file;
  {
    auto started = start_cpu(FakeLlamaConfig{});
    ASSERT_TRUE(started && *started);
    const auto starts = testing::fake_llama_starts(cpu_folder());
    ASSERT_EQ(starts.size(), 1U);
    pid = starts[0].pid;
    key_file = starts[0].key_file;
    EXPECT_FALSE(process_gone(pid));
  }
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(key_file));
}

// The fake exits by itself after 1500 ms. still_running must notice, and stop is still called on
// the dead process.
TEST_F(Start, StillRunningTurnsFalseWhenTheProgramDies) {
  FakeLlamaConfig c;
  c.exit_after_ms = 1500;
  auto started = start_cpu(c);
  ASSERT_TRUE(started && *started);
  EXPECT_TRUE(testing::wait_until([&] { return !(*started)->still_running(); }));
  run_void(rt_, (*started)->stop());
}

// /health answers only after 700 ms, so at least two /health requests show the start kept polling
// until the model was ready.
TEST_F(Start, HealthPolledUntilTheModelIsLoaded) {
  FakeLlamaConfig c;
  c.health_delay_ms = 700;
  auto started = start_cpu(c);
  ASSERT_TRUE(started && *started);
  int health = 0;
  for (const auto& r : testing::fake_llama_requests(cpu_folder()))
    health += r.path == "/health" ? 1 : 0;
  EXPECT_GE(health, 2);
}

// A runtime folder with no build inside gives runtime_missing, with this exact user-facing
// message.
TEST_F(Start, NoBuildIsRuntimeMissing) {
  fs::create_directories(dir_ / "llama");
  auto got = run_on(rt_, start_local_runtime(dir_ / "llama", model(), std::nullopt, options()));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code(), "runtime_missing");
  EXPECT_EQ(got->error().message(),
            "This ZovodeVado build is missing its local runtime. Reinstall ZovodeVado.");
}

// The program never reports ready and the CPU deadline is 600 ms. The start must fail with
// runtime_unavailable, kill the one process it started and remove its key folder.
TEST_F(Start, NeverHealthyIsRuntimeUnavailableAndLeavesNothing) {
  LogCapture log;
  FakeLlamaConfig c;
  c.never_ready = true;
  const fs::path root = testing::make_runtime_folder(dir_.path(), c);
  StartOptions o = options();
  o.cpu_deadline = 600ms;
  auto got = run_on(rt_, start_local_runtime(root, model(), std::nullopt, o));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code(), "runtime_unavailable");
  EXPECT_EQ(got->error().message(),
            "Tovira Lite could not start on this computer. Restart ZovodeVado and try again.");
  const auto starts = testing::fake_llama_starts(cpu_folder());
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_TRUE(process_gone(starts[0].pid));
  EXPECT_TRUE(fs::is_empty(keys()));
  EXPECT_TRUE(log.contains("zovodevado_core::llama",
                           "local runtime backend did not start; trying the next one backend=Cpu"));
}

// The Vulkan build exits at once, so the start must fall back to CPU. The test loader folder makes
// Vulkan a candidate in the first place.
TEST_F(Start, VulkanThatExitsEarlyFallsBackToCpu) {
  LogCapture log;
  FakeLlamaConfig vulkan;
  vulkan.exit_after_ms = 0;
  const fs::path root = testing::make_runtime_folder(dir_.path(), FakeLlamaConfig{}, vulkan);
  StartOptions o = options();
  o.loader_dirs = std::vector<fs::path>{testing::make_vulkan_loader_dir(dir_.path())};
  auto got = run_on(rt_, start_local_runtime(root, model(), std::nullopt, o));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->backend(), RuntimeBackend::Cpu);
  const auto vs = testing::fake_llama_starts(vulkan_folder());
  ASSERT_EQ(vs.size(), 1U);
  EXPECT_TRUE(process_gone(vs[0].pid));
  // With no projector, -ngl 99 is the last Vulkan argument.
  EXPECT_EQ(vs[0].args.back(), "99");
  EXPECT_TRUE(
      log.contains("zovodevado_core::llama",
                   "local runtime backend did not start; trying the next one backend=Vulkan"));
  EXPECT_TRUE(log.contains("zovodevado_core::llama", "local runtime ready backend=Cpu"));
  // Only the running build's key file is left.
  std::size_t key_folders = 0;
  for (const auto& e : fs::directory_iterator(keys())) {
    (void)e;
    ++key_folders;
  }
  EXPECT_EQ(key_folders, 1U);
  run_void(rt_, (*got)->stop());
}

// Vulkan never gets ready, and its own 500 ms deadline must end the wait before the CPU build is
// tried.
TEST_F(Start, VulkanNeverHealthyGivesUpAtItsDeadline) {
  FakeLlamaConfig vulkan;
  vulkan.never_ready = true;
  const fs::path root = testing::make_runtime_folder(dir_.path(), FakeLlamaConfig{}, vulkan);
  StartOptions o = options();
  o.loader_dirs = std::vector<fs::path>{testing::make_vulkan_loader_dir(dir_.path())};
  o.vulkan_deadline = 500ms;
  auto got = run_on(rt_, start_local_runtime(root, model(), std::nullopt, o));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->backend(), RuntimeBackend::Cpu);
  const auto vs = testing::fake_llama_starts(vulkan_folder());
  ASSERT_EQ(vs.size(), 1U);
  EXPECT_TRUE(process_gone(vs[0].pid));
}

// gpu_env in the options stands in for the environment. "off" keeps the Vulkan build from ever
// being started, even though its loader is present.
TEST_F(Start, GpuOffStartsOnlyTheCpuBuild) {
  const fs::path root =
      testing::make_runtime_folder(dir_.path(), FakeLlamaConfig{}, FakeLlamaConfig{});
  StartOptions o = options();
  o.loader_dirs = std::vector<fs::path>{testing::make_vulkan_loader_dir(dir_.path())};
  o.gpu_env = std::optional<std::string>("off");
  auto got = run_on(rt_, start_local_runtime(root, model(), std::nullopt, o));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->backend(), RuntimeBackend::Cpu);
  EXPECT_TRUE(testing::fake_llama_starts(vulkan_folder()).empty());
}

// When Vulkan starts and becomes ready, the CPU build is never started, and the projector stays
// on.
TEST_F(Start, VulkanStartsFirstWhenItWorks) {
  const fs::path root =
      testing::make_runtime_folder(dir_.path(), FakeLlamaConfig{}, FakeLlamaConfig{});
  StartOptions o = options();
  o.loader_dirs = std::vector<fs::path>{testing::make_vulkan_loader_dir(dir_.path())};
  auto got = run_on(rt_, start_local_runtime(root, model(), fs::path("/m/proj.gguf"), o));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->backend(), RuntimeBackend::Vulkan);
  EXPECT_TRUE((*got)->has_projector());
  EXPECT_TRUE(testing::fake_llama_starts(cpu_folder()).empty());
}

// launch_local_runtime retries the whole backend order without the projector. So the starts run:
// Vulkan with --mmproj (exits), CPU with --mmproj (refuses), Vulkan without (exits), then CPU
// without (runs). That is two starts per build, and only the last one is still alive.
TEST_F(Start, ProjectorFallbackStartsFourProcessesAndRunsWithoutPhotos) {
  LogCapture log;
  FakeLlamaConfig vulkan;
  vulkan.exit_after_ms = 0;
  FakeLlamaConfig cpu;
  cpu.refuse_projector = true;
  const fs::path root = testing::make_runtime_folder(dir_.path(), cpu, vulkan);
  StartOptions o = options();
  o.loader_dirs = std::vector<fs::path>{testing::make_vulkan_loader_dir(dir_.path())};
  auto got = run_on(rt_, launch_local_runtime(root, model(), fs::path("/m/proj.gguf"), o));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->backend(), RuntimeBackend::Cpu);
  EXPECT_FALSE((*got)->has_projector());
  const auto vs = testing::fake_llama_starts(vulkan_folder());
  const auto cs = testing::fake_llama_starts(cpu_folder());
  ASSERT_EQ(vs.size(), 2U);
  ASSERT_EQ(cs.size(), 2U);
  auto has_mmproj = [](const testing::FakeLlamaStart& s) {
    return std::find(s.args.begin(), s.args.end(), "--mmproj") != s.args.end();
  };
  EXPECT_TRUE(has_mmproj(vs[0]));
  EXPECT_TRUE(has_mmproj(cs[0]));
  EXPECT_FALSE(has_mmproj(vs[1]));
  EXPECT_FALSE(has_mmproj(cs[1]));
  for (const auto* s : {&vs[0], &vs[1], &cs[0]})
    EXPECT_TRUE(process_gone(s->pid));
  EXPECT_TRUE(
      log.contains("zovodevado_core::llama",
                   "local runtime did not start with its projector; starting without photos"));
  run_void(rt_, (*got)->stop());
  EXPECT_TRUE(process_gone(cs[1].pid));
}

// Without a projector there is no second round, so a CPU build that never gets ready is started
// once and the failure is returned.
TEST_F(Start, WithoutProjectorLaunchStartsOnce) {
  FakeLlamaConfig cpu;
  cpu.never_ready = true;
  const fs::path root = testing::make_runtime_folder(dir_.path(), cpu);
  StartOptions o = options();
  o.cpu_deadline = 300ms;
  auto got = run_on(rt_, launch_local_runtime(root, model(), std::nullopt, o));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(testing::fake_llama_starts(cpu_folder()).size(), 1U);
}

// With capture_output, both stdout and stderr lines are logged at debug level under
// zovodevado::runtime after redaction. Lines starting with "task " are skipped so only the
// program's own output is counted.
TEST_F(Start, CapturedOutputIsLoggedScrubbedAtDebugLevel) {
  LogCapture log;
  FakeLlamaConfig c;
  c.say_stdout = {"llama_model_load: loading /home/someone/models/tovira-lite-q4.gguf",
                  "server listening at http://127.0.0.1:8080/v1"};
  c.say_stderr = {"warning on stderr"};
  const fs::path root = testing::make_runtime_folder(dir_.path(), c);
  StartOptions o = options();
  o.capture_output = true;
  auto got = run_on(rt_, start_local_runtime(root, model(), std::nullopt, o));
  ASSERT_TRUE(got && *got);
  auto program_lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      if (l.target == "zovodevado::runtime" && l.level == spdlog::level::debug &&
          !l.text.starts_with("task ")) {
        out.push_back(l.text);
      }
    }
    return out;
  };
  // The output arrives after the start returns, so the test waits for all three lines: two from
  // stdout and one from stderr.
  ASSERT_TRUE(testing::wait_until([&] { return program_lines().size() >= 3; }));
  const auto lines = program_lines();
  for (const auto& l : lines) {
    // Redaction must remove the home folder path, the URL and the model file name.
    EXPECT_EQ(l.find("/home/someone"), std::string::npos) << l;
    EXPECT_EQ(l.find("http://"), std::string::npos) << l;
    EXPECT_EQ(l.find("tovira-lite-q4.gguf"), std::string::npos) << l;
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warning on stderr"), lines.end());
  // The stderr line has nothing to redact and stays as it was. The first stdout line must appear
  // exactly as redact_text renders it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), redact_text(c.say_stdout[0])), lines.end());
  run_void(rt_, (*got)->stop());
}

// Without capture_output, only lines starting with "task " may appear under the runtime target.
TEST_F(Start, UncapturedOutputIsNotLogged) {
  LogCapture log;
  FakeLlamaConfig c;
  c.say_stdout = {"a line on stdout"};
  c.say_stderr = {"a line on stderr"};
  auto got = start_cpu(c);
  ASSERT_TRUE(got && *got);
  run_void(rt_, (*got)->stop());
  for (const auto& l : log.lines())
    EXPECT_TRUE(l.target != "zovodevado::runtime" || l.text.starts_with("task ")) << l.text;
}

}  // namespace
}  // namespace zovodevado::llama
