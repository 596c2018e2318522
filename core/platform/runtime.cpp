/*
 * Starts tasks and runs both thread pools. start() makes a shared TaskState and spawns the task on
 * a strand with that state's cancellation slot bound. finish() records how the task ended, and
 * TaskHandle copies read that state, cancel through it and wait on it. Runtime::Impl owns the
 * io_context with its threads and the blocking pool that run_blocking_erased() posts jobs to.
 */
#include "core/platform/runtime.h"

#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/platform/wait_list.h"

namespace zovodevado::platform {

namespace detail {

// Shared by the completion handler and every handle copy; end is read and written under mu,
// joiners wakes awaiting tasks and cv wakes blocked threads.
struct TaskState {
  std::string name;
  Executor strand;
  asio::cancellation_signal signal;  // touched on the strand only
  std::mutex mu;
  std::condition_variable cv;
  TaskEnd end = TaskEnd::Running;
  bool abort_requested = false;
  WaitList joiners;
};

}  // namespace detail

namespace {

constexpr const char* kLogTarget = "zovodevado::runtime";

std::shared_ptr<spdlog::logger> runtime_logger() {
  auto l = spdlog::get(kLogTarget);
  return l ? l : spdlog::default_logger();
}

// Classifies the ending by rethrowing it: no exception gives Finished, a system_error carrying
// operation_aborted gives Aborted without an error log, and any other exception gives Failed and
// is logged with the task's name.
void finish(const std::shared_ptr<detail::TaskState>& s, std::exception_ptr ep) {
  TaskEnd end = TaskEnd::Finished;
  if (ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) {
        end = TaskEnd::Aborted;
      } else {
        end = TaskEnd::Failed;
        runtime_logger()->error("task {} failed: {}", s->name, e.what());
      }
    } catch (const std::exception& e) {
      end = TaskEnd::Failed;
      runtime_logger()->error("task {} failed: {}", s->name, e.what());
    } catch (...) {
      end = TaskEnd::Failed;
      runtime_logger()->error("task {} failed with an unknown exception", s->name);
    }
  }
  {
    // end is written under mu, the same mutex join() hands to its wait together with the predicate
    // that reads end.
    std::lock_guard lock(s->mu);
    s->end = end;
    s->joiners.notify_all();
  }
  s->cv.notify_all();
  runtime_logger()->debug("task {} ended ({})", s->name,
                          end == TaskEnd::Finished  ? "finished"
                          : end == TaskEnd::Aborted ? "aborted"
                                                    : "failed");
}

// The completion handler holds s, so the state lives until the task ends even when every handle is
// dropped; binding s->signal's slot lets abort() reach the operation the task is awaiting.
TaskHandle start(Executor strand, std::string name, Task<void> task) {
  auto s = std::make_shared<detail::TaskState>();
  s->name = std::move(name);
  s->strand = strand;
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(s->signal.slot(),
                                              [s](std::exception_ptr ep) { finish(s, ep); }));
  return TaskHandle(s);
}

}  // namespace

// The first check skips tasks that already ended; the signal is emitted only on the strand, where
// end is checked again because the task can end between the two checks.
void TaskHandle::abort() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->end != TaskEnd::Running) return;
    state_->abort_requested = true;
  }
  asio::dispatch(state_->strand, [s = state_] {
    {
      std::lock_guard lock(s->mu);
      if (s->end != TaskEnd::Running) return;
    }
    s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const {
  return end() != TaskEnd::Running;
}

TaskEnd TaskHandle::end() const {
  if (!state_) return TaskEnd::Finished;
  std::lock_guard lock(state_->mu);
  return state_->end;
}

Task<TaskEnd> TaskHandle::join() const {
  if (!state_) co_return TaskEnd::Finished;
  // Copied into the frame so the state outlives the wait even if this handle is destroyed
  // meanwhile.
  std::shared_ptr<detail::TaskState> s = state_;
  std::function<bool()> ready = [&s] { return s->end != TaskEnd::Running; };
  const bool woke = co_await s->joiners.wait(s->mu, ready);
  // woke is false when the waiter itself was cancelled first; Running then tells that apart from
  // any real ending.
  if (!woke) co_return TaskEnd::Running;
  std::lock_guard lock(s->mu);
  co_return s->end;
}

bool TaskHandle::wait_for(std::chrono::milliseconds deadline) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, deadline, [this] { return state_->end != TaskEnd::Running; });
}

struct Runtime::Impl {
  // Zero threads in either pool is taken as one; the thread count is also the io_context's
  // concurrency hint, and the work guard keeps run() from returning while no work is queued.
  explicit Impl(Options o)
      : io(static_cast<int>(o.threads == 0 ? 1 : o.threads)),
        work(asio::make_work_guard(io)),
        blocking(o.blocking_threads == 0 ? 1 : o.blocking_threads) {
    const std::size_t n = o.threads == 0 ? 1 : o.threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([this] { run_thread(); });
    }
  }

  // run() returns normally once the context stops or runs out of work; an exception escaping a
  // handler is logged and run() is entered again on the same thread.
  void run_thread() {
    // A thread entry point is one of the walls where exceptions stop: log and keep serving.
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        runtime_logger()->error("runtime thread caught: {}", e.what());
      } catch (...) {
        runtime_logger()->error("runtime thread caught an unknown exception");
      }
    }
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool blocking;
  std::vector<std::thread> threads;
  std::mutex shutdown_mu;
  bool shut = false;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  ignore_sigpipe();
  impl_ = std::make_unique<Impl>(options);
}

Runtime::~Runtime() {
  shutdown();
}

asio::io_context& Runtime::context() {
  return impl_->io;
}
Executor Runtime::executor() {
  return impl_->io.get_executor();
}
Executor Runtime::make_strand() {
  return asio::make_strand(impl_->io);
}
asio::thread_pool& Runtime::blocking_pool() {
  return impl_->blocking;
}
Executor Runtime::blocking_executor() {
  return impl_->blocking.get_executor();
}

TaskHandle Runtime::spawn(std::string name, Task<void> task) {
  return start(make_strand(), std::move(name), std::move(task));
}

// make is moved into the coroutine's own parameter, and the coroutine runs none of its body until
// co_spawn starts it on the strand, so m() is called there.
TaskHandle Runtime::spawn(std::string name, std::function<Task<void>()> make) {
  return start(make_strand(), std::move(name), [](std::function<Task<void>()> m) -> Task<void> {
    Task<void> inner = m();
    co_await std::move(inner);
  }(std::move(make)));
}

// fn runs on the blocking pool; an exception from it is caught there and handed to the completion
// handler, which is posted back to the handler's associated executor, where use_awaitable rethrows
// a non-null exception into the awaiting task.
Task<void> Runtime::run_blocking_erased(std::function<void()> fn) {
  // The initiation runs when the caller awaits, after this function returned: it owns fn.
  auto init = [this, fn = std::move(fn)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    asio::post(impl_->blocking, [fn = std::move(fn), h = std::move(handler), ex]() mutable {
      std::exception_ptr ep;
      try {
        fn();
      } catch (...) {
        ep = std::current_exception();
      }
      asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      init, asio::use_awaitable);
}

// The flag makes later calls return at once; dropping the work guard and stopping both pools comes
// before any join, so the runtime threads leave run(), and they are joined before the pool.
void Runtime::shutdown() {
  {
    std::lock_guard lock(impl_->shutdown_mu);
    if (impl_->shut) return;
    impl_->shut = true;
  }
  impl_->work.reset();
  impl_->io.stop();
  impl_->blocking.stop();
  // Runtime threads never block, so they return as soon as the handler each one runs ends; the
  // blocking pool finishes the jobs already running (each one bounded by its own deadline).
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->blocking.join();
}

TaskHandle spawn_on(const Executor& ex, std::string name, Task<void> task) {
  return start(asio::make_strand(ex), std::move(name), std::move(task));
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace zovodevado::platform
