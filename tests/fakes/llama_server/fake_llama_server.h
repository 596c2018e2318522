#pragma once
// Helpers for tests and benchmarks that run the fake "llama-server" (fake_llama_server.cpp): lay
// out a runtime folder with its builds, write the fake's behaviour into each build folder, and
// read back what the fake recorded there (its starts and the requests it got).
//
// Layout made by make_runtime_folder(dir, cpu, vulkan):
//   dir/llama/cpu/llama-server          (a link to the fake) + "fake-llama.json"
//   dir/llama/vulkan/llama-server       (only with a vulkan config) + "fake-llama.json"
// Pass dir/"llama" to start_local_runtime. The Vulkan build is only tried when the loader is
// found: give StartOptions::loader_dirs = {make_vulkan_loader_dir(dir)} for that.
//
// Threads: plain functions; the files are read after the fact, so call them once the client has
// seen the effect it waits for (the fake writes its records before it answers).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zovodevado::testing {

// What the fake does; written as "fake-llama.json" into a build folder (its working folder).
struct FakeLlamaConfig {
  // GET /health answers 503 until this long after the start, then 200.
  int health_delay_ms = 0;
  bool never_ready = false;
  // Exits with exit_code this long after the start (negative: never).
  int exit_after_ms = -1;
  int exit_code = 3;
  // Exits at once with exit_code when started with "--mmproj" (a projector that breaks it).
  bool refuse_projector = false;
  // Lines printed on standard output and standard error right after the start.
  std::vector<std::string> say_stdout;
  std::vector<std::string> say_stderr;

  // GET /props: the status and the exact body.
  int props_status = 200;
  std::string props_body = R"({"media_marker":"<__media__>"})";

  // POST /completion: the first `completion_503` requests answer 503, the next
  // `completion_reset` ones are hung up on (reset) before any head.
  int completion_503 = 0;
  int completion_reset = 0;
  // Any other value: every further request answers this status with a small JSON body.
  int completion_status = 200;
  // Raw "data:" payloads sent before the content events (not JSON, other members, ...).
  std::vector<std::string> payloads_before;
  // The content pieces, one event each, then {"content":"","stop":true}.
  std::vector<std::string> content = {"Hello", " world"};
  // When above 0, replaces `content` with this many copies of token_text.
  int tokens = 0;
  std::string token_text = "tok ";
  // Events per second (0: as fast as the socket takes them).
  double tokens_per_second = 0;
  // After this many content events (negative: never): cut the body mid-chunk and close, exit the
  // whole program with exit_code, or keep the body open without a byte until the client leaves.
  int break_after = -1;
  int exit_after_events = -1;
  int hang_after = -1;
  bool crlf = false;          // lines end in CR LF
  bool no_space = false;      // "data:{...}" without the space
  bool split_lines = false;   // each line leaves in two writes, cut in its middle
  bool omit_stop = false;     // no final stop event
  bool eof_body = false;      // the body ends by closing the connection (no chunked coding)
  bool single_write = false;  // the whole body leaves in one write (events arrive together)

  std::string to_json() const;
};

// The fake program (its built executable).
std::filesystem::path fake_llama_server_program();
void write_fake_llama_config(const std::filesystem::path& build_folder, const FakeLlamaConfig& c);
// Makes dir/llama with a "cpu" build and, when given, a "vulkan" build; answers dir/llama.
std::filesystem::path make_runtime_folder(const std::filesystem::path& dir,
                                          const FakeLlamaConfig& cpu,
                                          std::optional<FakeLlamaConfig> vulkan = std::nullopt);
// A folder holding an empty "libvulkan.so.1" (dir/loader).
std::filesystem::path make_vulkan_loader_dir(const std::filesystem::path& dir);

// One start of the fake as it recorded it in its build folder.
struct FakeLlamaStart {
  int pid = 0;
  std::vector<std::string> args;  // argv[1..]
  std::string key;                // the first line of the key file
  std::string key_file;
  unsigned key_file_mode = 0;  // permission bits of the key file when it was read
  std::optional<std::string> ld_library_path;
  std::string cwd;
};
std::vector<FakeLlamaStart> fake_llama_starts(const std::filesystem::path& build_folder);

struct FakeLlamaRequest {
  std::string method;
  std::string path;
  std::string authorization;
  std::string body;
};
std::vector<FakeLlamaRequest> fake_llama_requests(const std::filesystem::path& build_folder);

// When the last completion's first and last content events left the fake (steady clock, ns).
struct FakeLlamaTiming {
  std::int64_t first_token_ns = 0;
  std::int64_t last_token_ns = 0;
  int tokens = 0;
};
std::optional<FakeLlamaTiming> fake_llama_timing(const std::filesystem::path& build_folder);

}  // namespace zovodevado::testing
