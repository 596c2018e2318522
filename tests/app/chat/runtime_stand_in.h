#pragma once
// A stand-in for the on-device runtime in the runtime slot, for tests that need the slot filled
// but no program behind it: the process reports itself running until it is killed, and killing it
// runs the wrapped stand-in's stop (when there is one), so tests see when and whether it stopped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/state.h"
#include "core/llama/runtime.h"
#include "core/platform/net/http_client.h"
#include "core/platform/runtime.h"

namespace zovodevado::app::testing {

class StandInProcess final : public llama::RuntimeProcess {
 public:
  explicit StandInProcess(
      std::unique_ptr<Running> inner = nullptr,
      std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true))
      : inner_(std::move(inner)), running_(std::move(running)) {}
  bool still_running() override { return running_->load(); }
  platform::Task<void> kill_and_wait() override {
    running_->store(false);
    if (inner_) co_await inner_->stop();
  }

 private:
  std::unique_ptr<Running> inner_;
  std::shared_ptr<std::atomic<bool>> running_;
};

// A runtime on `port` with key `key` whose process is a StandInProcess over `inner`; `running`
// lets a test pretend the program died.
inline LocalRuntime stand_in_runtime(
    platform::Runtime& runtime, std::unique_ptr<Running> inner = nullptr, bool projector = false,
    std::uint16_t port = 8080, std::string key = "k",
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true)) {
  return LocalRuntime(std::make_unique<StandInProcess>(std::move(inner), std::move(running)),
                      std::move(key), platform::net::HttpClient(runtime.executor(), {}), port,
                      llama::RuntimeBackend::Cpu, projector);
}

}  // namespace zovodevado::app::testing
