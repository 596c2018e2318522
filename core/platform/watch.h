#pragma once
// A watch channel: one sender publishes the latest value, any number of receivers read it and
// wait for changes. The sender can tell whether anyone still listens; receivers learn when the
// sender has gone away (the channel is then closed, and its last value stays readable).
//
// Typical use is a stop signal: a WatchSender<bool> kept by whoever may stop a task, a
// WatchReceiver<bool> handed to the task, which races its work against wait_for(true).
//
// Threads: every member is safe from any thread; values are copied out under a lock (keep T
// small or a shared_ptr).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/platform/runtime.h"
#include "core/platform/wait_list.h"

namespace zovodevado::platform {

// How a wait on a watch channel ended.
enum class WatchWait {
  Changed,    // a new value was sent (or the awaited condition holds)
  Closed,     // the sender has gone away and the condition cannot come true any more
  Cancelled,  // the waiting task was cancelled first
};

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_alive = true;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  // Dropping the sender closes the channel and wakes every waiting receiver.
  ~WatchSender() { close(); }

  // Stores the value and wakes every waiting receiver. Answers whether any receiver listens (the
  // value is stored either way, so a later subscriber still sees it).
  bool send(T value) {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    s_->value = std::move(value);
    ++s_->version;
    s_->waiters.notify_all();
    return s_->receivers > 0;
  }
  T get() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  std::size_t receiver_count() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }
  // True when no receiver is left to listen.
  bool is_closed() const { return receiver_count() == 0; }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

 private:
  void close() {
    auto s = std::move(s_);
    if (!s) return;
    std::lock_guard lock(s->mu);
    s->sender_alive = false;
    s->waiters.notify_all();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  // A new receiver has seen the current value.
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
    seen_ = s_->version;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.s_) { seen_ = o.seen_; }
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->receivers;
  }

  // The latest value; marks it seen.
  T get() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  // Whether a value was sent since this receiver last looked.
  bool has_changed() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_;
  }
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return !s_->sender_alive;
  }

  // Waits until a value newer than the last seen one arrives (and marks it seen).
  Task<WatchWait> changed() {
    std::shared_ptr<detail::WatchState<T>> s = s_;
    const std::uint64_t seen = seen_;
    std::function<bool()> ready = [&s, seen] { return s->version != seen || !s->sender_alive; };
    const bool woke = co_await s->waiters.wait(s->mu, ready);
    if (!woke) co_return WatchWait::Cancelled;
    std::lock_guard lock(s->mu);
    if (s->version == seen) co_return WatchWait::Closed;
    seen_ = s->version;
    co_return WatchWait::Changed;
  }

  // Waits until `pred` holds for the current value (checked at once, then after each send).
  // Closed when the sender went away while it does not hold.
  Task<WatchWait> wait_for(std::function<bool(const T&)> pred) {
    std::shared_ptr<detail::WatchState<T>> s = s_;
    std::function<bool()> ready = [&s, &pred] { return pred(s->value) || !s->sender_alive; };
    // The sender may publish any number of values that fail the test; each pass waits for one
    // more. The bound is far above any real use and only stops a runaway sender.
    for (int pass = 0; pass < 1'000'000; ++pass) {
      const bool woke = co_await s->waiters.wait(s->mu, ready);
      if (!woke) co_return WatchWait::Cancelled;
      std::lock_guard lock(s->mu);
      seen_ = s->version;
      if (pred(s->value)) co_return WatchWait::Changed;
      if (!s->sender_alive) co_return WatchWait::Closed;
    }
    co_return WatchWait::Closed;
  }
  // Shorthand for a wait on a particular value (a stop signal: wait_for_value(true)).
  Task<WatchWait> wait_for_value(T wanted) {
    std::function<bool(const T&)> pred = [wanted](const T& v) { return v == wanted; };
    WatchWait w = co_await wait_for(std::move(pred));
    co_return w;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> r(s);
  return {WatchSender<T>(std::move(s)), std::move(r)};
}

}  // namespace zovodevado::platform
