#pragma once
// Shared pieces of the on-device runtime tests: a runtime, a fresh folder, the fake
// "llama-server" laid out as a runtime folder, log capture for the module's two log targets and
// running a coroutine from the test thread with a deadline.

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/llama/runtime.h"
#include "core/platform/runtime.h"
#include "tests/fakes/llama_server/fake_llama_server.h"
#include "tests/support/test_support.h"

namespace zovodevado::llama::test {

namespace fs = std::filesystem;

template <class T>
platform::Task<void> fulfil(std::shared_ptr<std::promise<T>> promise, platform::Task<T> task) {
  try {
    T value = co_await std::move(task);
    promise->set_value(std::move(value));
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

// Runs `task` on a strand of the runtime and waits for its value (the test fails on a timeout).
template <class T>
std::optional<T> run_on(platform::Runtime& rt, platform::Task<T> task,
                        std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(rt.make_strand(), fulfil(promise, std::move(task)), boost::asio::detached);
  if (future.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not end within the deadline";
    return std::nullopt;
  }
  return future.get();
}

inline void run_void(platform::Runtime& rt, platform::Task<void> task) {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(rt.make_strand(), std::move(task), [promise](std::exception_ptr e) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value();
    }
  });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not end within the deadline";
    return;
  }
  future.get();
}

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

// Collects every line logged under the captured targets.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Registers the module's and the program's log targets at debug level while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    for (const char* name : {"zovodevado_core::llama", "zovodevado::runtime"}) {
      spdlog::drop(name);
      auto l = std::make_shared<spdlog::logger>(name, sink_);
      l->set_level(spdlog::level::debug);
      spdlog::register_logger(l);
    }
  }
  ~LogCapture() {
    spdlog::drop("zovodevado_core::llama");
    spdlog::drop("zovodevado::runtime");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }
  std::vector<std::string> texts(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines())
      if (l.target == target) out.push_back(l.text);
    return out;
  }
  bool contains(std::string_view target, std::string_view part) const {
    for (const auto& t : texts(target))
      if (t.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

// True when no process (not even a zombie) has this id any more.
inline bool process_gone(int pid) {
  return pid > 0 && !fs::exists("/proc/" + std::to_string(pid));
}

class RuntimeFixture : public ::testing::Test {
 protected:
  // Short deadlines so that a failing build is given up on quickly.
  StartOptions options() const {
    StartOptions o;
    o.vulkan_deadline = std::chrono::seconds(20);
    o.cpu_deadline = std::chrono::seconds(20);
    o.gpu_env = std::optional<std::string>();
    o.loader_dirs = std::vector<fs::path>{};
    o.capture_output = false;
    o.key_parent = keys();
    return o;
  }
  fs::path keys() const {
    fs::create_directories(dir_.path() / "keys");
    return dir_.path() / "keys";
  }
  fs::path model() const { return dir_.path() / "models" / "tovira-lite.gguf"; }

  // Starts the runtime over a cpu build with `cpu`.
  std::optional<Result<LocalRuntime>> start_cpu(const testing::FakeLlamaConfig& cpu) {
    const fs::path root = testing::make_runtime_folder(dir_.path(), cpu);
    return run_on(rt_, start_local_runtime(root, model(), std::nullopt, options()));
  }
  fs::path cpu_folder() const { return dir_.path() / "llama" / "cpu"; }
  fs::path vulkan_folder() const { return dir_.path() / "llama" / "vulkan"; }

  platform::Runtime rt_;
  testing::TempDir dir_;
};

}  // namespace zovodevado::llama::test
