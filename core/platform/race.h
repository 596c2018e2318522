#pragma once
// Races where the stop side wins: run a piece of work until a stop signal turns true or a
// deadline passes, whichever comes first, with the loser cancelled and awaited before the race
// answers. A stop that is already set when the race starts wins without the work starting.
//
// Built on the awaitable operators; the awaiting task must run on a strand (every spawn() does).
// An exception from the work (other than its cancellation by the stop side) is rethrown after
// the race; the awaiting task's own cancellation ends the race with operation_aborted.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <variant>

#include "core/platform/clock.h"
#include "core/platform/runtime.h"
#include "core/platform/watch.h"

namespace zovodevado::platform {

namespace detail {

// The work's outcome as a value, so that a failing work still ends its side of the race (the
// operators wait for a side that succeeds).
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct Outcome<void> {
  bool done = false;
  std::exception_ptr error;
};

template <class T>
Task<Outcome<T>> capture(Task<T> work) {
  Outcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      out.done = true;
    } else {
      T v = co_await std::move(work);
      out.value.emplace(std::move(v));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Never completes; ends (with operation_aborted) only by cancellation.
Task<void> wait_forever();

inline Task<void> stop_side(WatchReceiver<bool> stop) {
  const WatchWait w = co_await stop.wait_for_value(true);
  if (w == WatchWait::Cancelled) throw_aborted();
  // A closed channel can never say stop: that side just waits to be cancelled.
  if (w == WatchWait::Closed) co_await wait_forever();
}

inline Task<void> deadline_side(Clock& clock, Clock::TimePoint deadline) {
  const bool reached = co_await clock.sleep_until(deadline);
  if (!reached) throw_aborted();
}

// Answers the work's outcome, or nothing when `stopper` completed first.
template <class T>
Task<std::optional<Outcome<T>>> race(Task<T> work, Task<void> stopper) {
  using namespace boost::asio::experimental::awaitable_operators;
  Task<std::variant<Outcome<T>, std::monostate>> both =
      capture(std::move(work)) || std::move(stopper);
  std::variant<Outcome<T>, std::monostate> r = co_await std::move(both);
  if (r.index() == 1) co_return std::nullopt;
  Outcome<T> o = std::move(std::get<0>(r));
  if (o.error) std::rethrow_exception(o.error);
  co_return o;
}

}  // namespace detail

// The work's value, or nothing when `stop` turned true first.
template <class T>
Task<std::optional<T>> until_stopped(WatchReceiver<bool> stop, Task<T> work) {
  WatchReceiver<bool> probe = stop;
  if (probe.get()) co_return std::nullopt;
  Task<void> stopper = detail::stop_side(std::move(stop));
  std::optional<detail::Outcome<T>> o = co_await detail::race(std::move(work), std::move(stopper));
  if (!o) co_return std::nullopt;
  co_return std::move(o->value);
}

// True when the work finished, false when `stop` turned true first.
inline Task<bool> until_stopped(WatchReceiver<bool> stop, Task<void> work) {
  WatchReceiver<bool> probe = stop;
  if (probe.get()) co_return false;
  Task<void> stopper = detail::stop_side(std::move(stop));
  std::optional<detail::Outcome<void>> o =
      co_await detail::race(std::move(work), std::move(stopper));
  co_return o.has_value();
}

// The work's value, or nothing when `timeout` (on `clock`) passed first.
template <class T>
Task<std::optional<T>> with_timeout(Clock& clock, Clock::Duration timeout, Task<T> work) {
  if (timeout <= Clock::Duration::zero()) co_return std::nullopt;
  Task<void> stopper = detail::deadline_side(clock, clock.now() + timeout);
  std::optional<detail::Outcome<T>> o = co_await detail::race(std::move(work), std::move(stopper));
  if (!o) co_return std::nullopt;
  co_return std::move(o->value);
}

// True when the work finished, false when `timeout` passed first.
inline Task<bool> with_timeout(Clock& clock, Clock::Duration timeout, Task<void> work) {
  if (timeout <= Clock::Duration::zero()) co_return false;
  Task<void> stopper = detail::deadline_side(clock, clock.now() + timeout);
  std::optional<detail::Outcome<void>> o =
      co_await detail::race(std::move(work), std::move(stopper));
  co_return o.has_value();
}

}  // namespace zovodevado::platform
