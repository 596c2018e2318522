#pragma once
// Runs a coroutine on the shared runtime from a test thread and waits for its result with a
// deadline (the test fails instead of hanging).

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "core/platform/runtime.h"

namespace zovodevado::testing {

template <class T>
std::optional<T> run_on(platform::Runtime& rt, boost::asio::awaitable<T> task,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(rt.make_strand(), std::move(task),
                        [promise](std::exception_ptr e, T value) {
                          if (e) {
                            promise->set_exception(e);
                          } else {
                            promise->set_value(std::move(value));
                          }
                        });
  if (future.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not end within the deadline";
    return std::nullopt;
  }
  return future.get();
}

}  // namespace zovodevado::testing
