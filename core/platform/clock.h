#pragma once
// Injectable time: every deadline in the program is measured and waited on through a Clock, so
// tests can swap in a ManualClock and move time forward by hand instead of sleeping.
//
// Threads: both clocks are safe from any thread. sleep_until suspends the awaiting task (never a
// thread) and honours its cancellation (the sleep then answers false).

#include <chrono>
#include <cstddef>
#include <mutex>

#include "core/platform/runtime.h"
#include "core/platform/time.h"
#include "core/platform/wait_list.h"

namespace zovodevado::platform {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Monotonic time, for deadlines and durations.
  virtual TimePoint now() const = 0;
  // Wall-clock time, for what is written down (records, logs).
  virtual UtcTime utc_now() const = 0;
  // Waits until `deadline`; true when it was reached, false when the task was cancelled first.
  virtual Task<bool> sleep_until(TimePoint deadline) = 0;
  Task<bool> sleep_for(Duration d);
};

// The real clocks (steady and system), with Asio timers on the awaiting task's executor.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  UtcTime utc_now() const override;
  Task<bool> sleep_until(TimePoint deadline) override;
};

// One shared real clock for production code.
Clock& system_clock();

// A clock that only moves when told to. Starts at an arbitrary steady point and at
// 2024-01-01T00:00:00Z; advance() moves both and wakes every sleeper whose deadline passed.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint now() const override;
  UtcTime utc_now() const override;
  Task<bool> sleep_until(TimePoint deadline) override;

  void advance(Duration d);
  void set_utc(UtcTime t);
  // How many tasks are asleep right now (tests wait for this before advancing).
  std::size_t sleepers() const;

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  UtcTime utc_;
  detail::WaitList sleepers_;
};

}  // namespace zovodevado::platform
