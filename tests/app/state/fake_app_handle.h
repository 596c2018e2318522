/*
 * Implements AppHandle for state tests with every recording member behind one mutex, so setup
 * running on runtime threads can call in while the test reads calls(), attach() and
 * window_language(). Each manage_state, manage_attach and open_main_window call appends its label
 * to calls_, and a test can check the order setup used. Public members choose what
 * open_main_window and request_exit report.
 */
#pragma once
// A stand-in for the window shell's application handle: a real runtime, a state manager, and a
// record of what setup asked of the shell (in order) and of exit requests.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "core/platform/runtime.h"

namespace zovodevado::app::testing {

class FakeAppHandle final : public AppHandle {
 public:
  FakeAppHandle() : runtime_(platform::Runtime::Options{2, 2}) {}
  // Shuts the runtime down before the members are destroyed.
  ~FakeAppHandle() override { runtime_.shutdown(); }

  platform::Runtime& runtime() override { return runtime_; }
  std::optional<std::filesystem::path> resource_dir() const override { return resources; }

  void manage_state(std::shared_ptr<AppState> state) override {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
    calls_.push_back("state");
  }
  std::shared_ptr<AppState> state() const override {
    std::lock_guard lock(mu_);
    return state_;
  }
  void manage_attach(std::shared_ptr<VelkaAttach> attach) override {
    std::lock_guard lock(mu_);
    attach_ = std::move(attach);
    calls_.push_back("attach");
  }
  Status open_main_window(std::optional<base::UiLanguage> language) override {
    std::lock_guard lock(mu_);
    calls_.push_back("window");
    window_language_ = language;
    return window_result;
  }
  // Stores the status atomically, outside the mutex; exit_status stays -1 until a request comes.
  bool request_exit(int status) override {
    exit_status.store(status);
    return exit_delivered;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // An empty outer optional means the window was never opened. The inner optional is the language
  // passed, which may itself be empty.
  std::optional<std::optional<base::UiLanguage>> window_language() const {
    std::lock_guard lock(mu_);
    return window_language_;
  }
  std::shared_ptr<VelkaAttach> attach() const {
    std::lock_guard lock(mu_);
    return attach_;
  }

  // Set before use.
  std::optional<std::filesystem::path> resources;
  Status window_result;
  bool exit_delivered = true;
  std::atomic<int> exit_status{-1};

 private:
  platform::Runtime runtime_;
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<VelkaAttach> attach_;
  std::vector<std::string> calls_;
  std::optional<std::optional<base::UiLanguage>> window_language_;
};

}  // namespace zovodevado::app::testing
