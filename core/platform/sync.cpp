/*
 * Implements the locks and the semaphore on WaitList. Each wait passes a predicate that both tests
 * and claims the resource, so a waiter that gets through already holds it. Each release first
 * tries to hand the resource to a queued waiter (notify_one answers whether one was woken) and
 * returns it to the free state only when none was.
 */
#include "core/platform/sync.h"

namespace zovodevado::platform {

// ---- AsyncMutex ---------------------------------------------------------------------------

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  std::function<bool()> ready = [this] {
    if (locked_) return false;
    locked_ = true;
    return true;
  };
  // A wake-up from release() hands the lock over, so a woken waiter owns it.
  const bool woke = co_await waiters_.wait(mu_, ready);
  if (!woke) co_return Guard{};
  co_return Guard{this};
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return Guard{};
  locked_ = true;
  return Guard{this};
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

void AsyncMutex::release() {
  std::lock_guard lock(mu_);
  // A woken waiter takes the lock over, so locked_ stays true; it is cleared only when nobody was
  // waiting.
  if (!waiters_.notify_one()) locked_ = false;
}

// ---- AsyncRwLock --------------------------------------------------------------------------

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  std::function<bool()> ready = [this] {
    // New readers also wait behind any queued writer, which keeps writers from starving.
    if (writer_ || !write_waiters_.empty()) return false;
    ++readers_;
    return true;
  };
  const bool woke = co_await read_waiters_.wait(mu_, ready);
  if (!woke) co_return ReadGuard{};
  co_return ReadGuard{this};
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  std::function<bool()> ready = [this] {
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  };
  const bool woke = co_await write_waiters_.wait(mu_, ready);
  if (!woke) co_return WriteGuard{};
  co_return WriteGuard{this};
}

AsyncRwLock::ReadGuard AsyncRwLock::try_read() {
  std::lock_guard lock(mu_);
  if (writer_ || !write_waiters_.empty()) return ReadGuard{};
  ++readers_;
  return ReadGuard{this};
}

AsyncRwLock::WriteGuard AsyncRwLock::try_write() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ > 0) return WriteGuard{};
  writer_ = true;
  return WriteGuard{this};
}

void AsyncRwLock::release_read() {
  std::lock_guard lock(mu_);
  --readers_;
  if (readers_ > 0) return;
  // The last reader out hands the lock to one queued writer by setting writer_ for it.
  if (write_waiters_.notify_one()) {
    writer_ = true;
  } else if (!read_waiters_.empty()) {
    // Readers queued behind a writer that gave up waiting.
    readers_ += read_waiters_.size();
    // Readers are counted before the wake-up, so each woken reader already holds its share.
    read_waiters_.notify_all();
  }
}

void AsyncRwLock::release_write() {
  std::lock_guard lock(mu_);
  writer_ = false;
  if (!read_waiters_.empty()) {
    // Every waiting reader gets in together; a writer waiting behind them goes next.
    readers_ += read_waiters_.size();
    read_waiters_.notify_all();
  } else if (write_waiters_.notify_one()) {
    writer_ = true;
  }
}

// ---- Semaphore ----------------------------------------------------------------------------

Task<Semaphore::Permit> Semaphore::acquire() {
  std::function<bool()> ready = [this] {
    if (permits_ == 0) return false;
    --permits_;
    return true;
  };
  const bool woke = co_await waiters_.wait(mu_, ready);
  if (!woke) co_return Permit{};
  co_return Permit{this};
}

Semaphore::Permit Semaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (permits_ == 0) return Permit{};
  --permits_;
  return Permit{this};
}

void Semaphore::add_permits(std::size_t n) {
  std::lock_guard lock(mu_);
  // Hands permits one by one to woken waiters and banks only the rest: n=3 with two waiters wakes
  // both and raises permits_ by 1.
  for (; n > 0 && waiters_.notify_one(); --n) {
  }
  permits_ += n;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

}  // namespace zovodevado::platform
