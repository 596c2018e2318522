/*
 * Lays out the build folders the fake runs in and reads back what it recorded there.
 * make_runtime_folder calls make_build for each build, which links "llama-server" to the fake and
 * writes its config through to_json; after the fake has run, the three readers parse starts.jsonl,
 * requests.jsonl and timing.json from the same build folder. Readers skip lines that aren't JSON
 * objects and use defaults for missing keys.
 */
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/fakes/llama_server/fake_llama_server.h"
#include "tests/support/test_support.h"

namespace zovodevado::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// Every field is written, defaults included, under the same names read_config looks for; dump(2)
// indents the file for reading.
std::string FakeLlamaConfig::to_json() const {
  json j{{"health_delay_ms", health_delay_ms},
         {"never_ready", never_ready},
         {"exit_after_ms", exit_after_ms},
         {"exit_code", exit_code},
         {"refuse_projector", refuse_projector},
         {"say_stdout", say_stdout},
         {"say_stderr", say_stderr},
         {"props_status", props_status},
         {"props_body", props_body},
         {"completion_503", completion_503},
         {"completion_reset", completion_reset},
         {"completion_status", completion_status},
         {"payloads_before", payloads_before},
         {"content", content},
         {"tokens", tokens},
         {"token_text", token_text},
         {"tokens_per_second", tokens_per_second},
         {"break_after", break_after},
         {"exit_after_events", exit_after_events},
         {"hang_after", hang_after},
         {"crlf", crlf},
         {"no_space", no_space},
         {"split_lines", split_lines},
         {"omit_stop", omit_stop},
         {"eof_body", eof_body},
         {"single_write", single_write}};
  return j.dump(2);
}

fs::path fake_llama_server_program() {
  // The path comes from the ZV_FAKE_LLAMA_SERVER macro, fixed when this file is compiled.
  return fs::path(ZV_FAKE_LLAMA_SERVER);
}

void write_fake_llama_config(const fs::path& build_folder, const FakeLlamaConfig& c) {
  fs::create_directories(build_folder);
  write_file(build_folder / "fake-llama.json", c.to_json());
}

namespace {

// Any earlier entry is removed first because create_symlink throws when the name exists; the
// error_code form makes a missing name harmless. The link points at the fake itself, so the
// program's working folder decides which fake-llama.json applies.
void make_build(const fs::path& folder, const FakeLlamaConfig& c) {
  fs::create_directories(folder);
  std::error_code ec;
  fs::remove(folder / "llama-server", ec);
  fs::create_symlink(fake_llama_server_program(), folder / "llama-server");
  write_fake_llama_config(folder, c);
}

// A missing file gives an empty list, and a line that isn't a JSON object, such as one cut short,
// is skipped.
std::vector<json> read_lines(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

fs::path make_runtime_folder(const fs::path& dir, const FakeLlamaConfig& cpu,
                             std::optional<FakeLlamaConfig> vulkan) {
  const fs::path root = dir / "llama";
  make_build(root / "cpu", cpu);
  if (vulkan) make_build(root / "vulkan", *vulkan);
  return root;
}

fs::path make_vulkan_loader_dir(const fs::path& dir) {
  const fs::path loader = dir / "loader";
  fs::create_directories(loader);
  write_file(loader / "libvulkan.so.1", "");
  return loader;
}

std::vector<FakeLlamaStart> fake_llama_starts(const fs::path& build_folder) {
  std::vector<FakeLlamaStart> out;
  for (const json& j : read_lines(build_folder / "starts.jsonl")) {
    FakeLlamaStart s;
    s.pid = j.value("pid", 0);
    s.args = j.value("args", std::vector<std::string>{});
    s.key = j.value("key", "");
    s.key_file = j.value("key_file", "");
    // 0U keeps value() unsigned; a missing key gives 0.
    s.key_file_mode = j.value("key_file_mode", 0U);
    s.cwd = j.value("cwd", "");
    // Only a string sets the field; the null the fake writes for an unset variable leaves it
    // empty.
    if (auto it = j.find("ld_library_path"); it != j.end() && it->is_string()) {
      s.ld_library_path = it->get<std::string>();
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<FakeLlamaRequest> fake_llama_requests(const fs::path& build_folder) {
  std::vector<FakeLlamaRequest> out;
  for (const json& j : read_lines(build_folder / "requests.jsonl")) {
    out.push_back({j.value("method", ""), j.value("path", ""), j.value("authorization", ""),
                   j.value("body", "")});
  }
  return out;
}

std::optional<FakeLlamaTiming> fake_llama_timing(const fs::path& build_folder) {
  const std::string text = read_file(build_folder / "timing.json");
  json j = json::parse(text, nullptr, false);
  // nullopt whenever the text isn't a JSON object, e.g. before any completion has sent all its
  // pieces.
  if (!j.is_object()) return std::nullopt;
  return FakeLlamaTiming{j.value("first_token_ns", std::int64_t{0}),
                         j.value("last_token_ns", std::int64_t{0}), j.value("tokens", 0)};
}

}  // namespace zovodevado::testing
