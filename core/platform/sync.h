#pragma once
// Waiting primitives for tasks on the shared runtime: an async mutex (with try-lock), an async
// reader-writer lock, a counting semaphore, a one-shot channel and a run-once cell shared by
// several waiters. None of them blocks a thread; each wait suspends the awaiting task and honours
// its cancellation (the wait then ends with an empty guard, an error or nothing, as each member
// says). Locks are handed over in arrival order: a release wakes the next waiter already holding
// the lock for it, so a wake-up is never lost and never wasted.
//
// Threads: every member is safe from any thread. Guards may be released on any thread. A lock
// object must outlive every task waiting on it and every guard of it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/result.h"
#include "core/platform/runtime.h"
#include "core/platform/wait_list.h"

namespace zovodevado::platform {

// ---- AsyncMutex ---------------------------------------------------------------------------

class AsyncMutex {
 public:
  // Holds the lock while alive (empty guards hold nothing). Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    explicit operator bool() const { return m_ != nullptr; }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock; an empty guard when the awaiting task was cancelled first.
  Task<Guard> lock();
  // Takes the lock only when it is free right now; an empty guard otherwise.
  Guard try_lock();
  bool is_locked() const;

 private:
  void release();
  mutable std::mutex mu_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

// ---- AsyncRwLock --------------------------------------------------------------------------

// Many readers or one writer. A waiting writer keeps new readers out, so writers never starve;
// a writer's release lets in every reader that was waiting.
class AsyncRwLock {
 public:
  class ReadGuard;
  class WriteGuard;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  Task<ReadGuard> read();    // empty guard when cancelled first
  Task<WriteGuard> write();  // empty guard when cancelled first
  ReadGuard try_read();
  WriteGuard try_write();

  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    explicit operator bool() const { return l_ != nullptr; }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->release_read();
    }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    explicit operator bool() const { return l_ != nullptr; }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->release_write();
    }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_ = nullptr;
  };

 private:
  void release_read();
  void release_write();
  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList read_waiters_;
  detail::WaitList write_waiters_;
};

// ---- Semaphore ----------------------------------------------------------------------------

class Semaphore {
 public:
  // One permit while alive. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return s_ != nullptr; }
    void release() {
      if (s_) std::exchange(s_, nullptr)->add_permits(1);
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* s) : s_(s) {}
    Semaphore* s_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Task<Permit> acquire();  // empty permit when cancelled first
  Permit try_acquire();
  // Returns permits (a waiting task takes one directly).
  void add_permits(std::size_t n);
  std::size_t available() const;

 private:
  mutable std::mutex mu_;
  std::size_t permits_;
  detail::WaitList waiters_;
};

// ---- OneShot ------------------------------------------------------------------------------

enum class RecvError {
  Closed,     // the sender went away without sending
  Cancelled,  // the waiting task was cancelled first
};

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers the value (at most once: the sender is spent after). False when the receiver is
  // gone or this sender was already used; the value is then dropped.
  bool send(T value) {
    auto s = std::move(s_);
    if (!s) return false;
    std::lock_guard lock(s->mu);
    s->sender_alive = false;
    if (!s->receiver_alive) return false;
    s->value.emplace(std::move(value));
    s->waiters.notify_all();
    return true;
  }
  // Whether the receiver has gone away (nobody would read a value).
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  void close() {
    auto s = std::move(s_);
    if (!s) return;
    std::lock_guard lock(s->mu);
    s->sender_alive = false;
    s->waiters.notify_all();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // Waits for the value (taking it out); Closed when the sender went away without sending.
  Task<expected<T, RecvError>> receive() {
    std::shared_ptr<detail::OneShotState<T>> s = s_;
    if (!s) co_return unexpected(RecvError::Closed);
    std::function<bool()> ready = [&s] { return s->value.has_value() || !s->sender_alive; };
    const bool woke = co_await s->waiters.wait(s->mu, ready);
    if (!woke) co_return unexpected(RecvError::Cancelled);
    std::lock_guard lock(s->mu);
    if (!s->value) co_return unexpected(RecvError::Closed);
    T v = std::move(*s->value);
    s->value.reset();
    co_return v;
  }
  // The value if it has arrived; nothing otherwise (also when the sender is gone).
  std::optional<T> try_receive() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }

 private:
  void close() {
    auto s = std::move(s_);
    if (!s) return;
    std::lock_guard lock(s->mu);
    s->receiver_alive = false;
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---- OnceCell -----------------------------------------------------------------------------

// A value made at most once by whichever task asks first, while other askers wait for it. When
// the making fails (answers nothing, throws, or its task is cancelled) the cell stays empty and
// the next waiting asker makes it instead. Values are handed out as copies (hold a shared_ptr in
// the cell for big ones).
template <class T>
class OnceCell {
 public:
  using Init = std::function<Task<std::optional<T>>()>;

  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Sets the value when the cell is empty and nobody is making it; answers whether it did.
  bool set(T v) {
    std::lock_guard lock(mu_);
    if (value_ || running_) return false;
    value_.emplace(std::move(v));
    waiters_.notify_all();
    return true;
  }

  // Answers the value, making it with `init` when nobody has. Nothing when this caller's own
  // making failed, or when the awaiting task was cancelled while waiting.
  Task<std::optional<T>> get_or_init(Init init) {
    bool mine = false;
    std::function<bool()> ready = [this, &mine] {
      if (value_) return true;
      if (!running_) {
        running_ = true;
        mine = true;
        return true;
      }
      return false;
    };
    // Each pass either returns or follows another asker's failed making; bounded all the same.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      const bool woke = co_await waiters_.wait(mu_, ready);
      if (!woke) co_return std::nullopt;
      if (mine) {
        MakingGuard guard{this};
        Task<std::optional<T>> making = init();
        std::optional<T> made = co_await std::move(making);
        guard.finish(std::move(made));
        co_return get();
      }
      {
        std::lock_guard lock(mu_);
        if (value_) co_return value_;
      }
    }
    co_return std::nullopt;
  }

 private:
  static constexpr int kMaxPasses = 1000;

  // Ends a making however it ends (value, nothing, exception, cancellation) and wakes the others.
  struct MakingGuard {
    OnceCell* cell;
    void finish(std::optional<T> made) {
      std::lock_guard lock(cell->mu_);
      if (made && !cell->value_) cell->value_ = std::move(made);
      end_locked();
    }
    void end_locked() {
      if (!cell) return;
      cell->running_ = false;
      cell->waiters_.notify_all();
      cell = nullptr;
    }
    ~MakingGuard() {
      if (!cell) return;
      std::lock_guard lock(cell->mu_);
      end_locked();
    }
  };

  mutable std::mutex mu_;
  std::optional<T> value_;
  bool running_ = false;
  detail::WaitList waiters_;
};

}  // namespace zovodevado::platform
