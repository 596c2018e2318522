/*
 * Implements the real and the manual clock behind the Clock interface. sleep_for turns a duration
 * into a deadline and hands it to the subclass's sleep_until. SystemClock waits on an Asio steady
 * timer on the awaiting task's executor. ManualClock keeps its steady and wall time under one
 * mutex and parks sleepers on a wait list that advance() wakes.
 */
#include "core/platform/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

namespace zovodevado::platform {

Task<bool> Clock::sleep_for(Duration d) {
  // The deadline comes from this clock's own now(), so on a ManualClock the wait is measured in
  // manual time.
  const TimePoint deadline = now() + d;
  const bool reached = co_await sleep_until(deadline);
  co_return reached;
}

Clock::TimePoint SystemClock::now() const {
  return std::chrono::steady_clock::now();
}

UtcTime SystemClock::utc_now() const {
  return platform::utc_now();
}

Task<bool> SystemClock::sleep_until(TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  // With as_tuple a cancelled wait sets the error code instead of throwing, and the sleep then
  // answers false.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      utc_(UtcTime{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}}) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

UtcTime ManualClock::utc_now() const {
  std::lock_guard lock(mu_);
  return utc_;
}

Task<bool> ManualClock::sleep_until(TimePoint deadline) {
  std::function<bool()> ready = [this, deadline] { return now_ >= deadline; };
  // advance() wakes every sleeper; those whose deadline is still ahead go back to sleep.
  for (int pass = 0; pass < 1'000'000; ++pass) {
    const bool woke = co_await sleepers_.wait(mu_, ready);
    if (!woke) co_return false;
    std::lock_guard lock(mu_);
    // Checked again under the lock because every sleeper is woken on any advance; one whose
    // deadline is still ahead loops back to wait.
    if (now_ >= deadline) co_return true;
  }
  // After a million wakeups without reaching the deadline the sleep gives up and answers false.
  co_return false;
}

void ManualClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  // Wall time moves by the same amount as steady time, converted to nanoseconds.
  utc_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  sleepers_.notify_all();
}

void ManualClock::set_utc(UtcTime t) {
  std::lock_guard lock(mu_);
  utc_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

}  // namespace zovodevado::platform
