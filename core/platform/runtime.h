#pragma once
// The shared async runtime: one io_context run by a small pool of threads, a separate blocking
// pool for work that would stall a runtime thread (files, probes, hashing, pictures), and the way
// every background task is started.
//
// Threads: the Runtime object is made and destroyed on one thread (the main thread in the app);
// every other member is safe from any thread. Tasks started with spawn() run on their own strand
// of the shared context, so a task's code never runs on two threads at once and the awaitable
// operators (a || b, a && b from <boost/asio/experimental/awaitable_operators.hpp>) and
// cancellation are safe inside it.
//
// Errors: a task that ends with an exception is logged (target "zovodevado::runtime") with its
// name and never takes the process down; its handle reports TaskEnd::Failed.
//
// Cancellation: TaskHandle::abort() emits terminal cancellation into the task. Every wait of the
// primitives in this folder (sync.h, watch.h, clock.h) and every Asio operation awaited with the
// task's default token honours it: the awaiting statement then ends with operation_aborted (as a
// result with as_tuple tokens, as an exception otherwise, which ends the task as Aborted).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace zovodevado::platform {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// How a spawned task ended.
enum class TaskEnd {
  Running,   // not ended yet
  Finished,  // returned normally
  Aborted,   // ended by abort() (or by the runtime stopping)
  Failed,    // ended by an exception other than cancellation
};

namespace detail {
struct TaskState;
}

// The owner's handle of one spawned task. Dropping the handle does not stop the task (it keeps
// running detached); call abort() for that. Copyable; all copies refer to the same task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}

  // Asks the task to stop at its next wait. Safe from any thread, any number of times, also after
  // the task ended (then it does nothing).
  void abort() const;
  bool is_finished() const;
  TaskEnd end() const;
  // Waits until the task has ended (however it ended). Honours the waiter's own cancellation:
  // answers TaskEnd::Running when the waiter was cancelled first.
  Task<TaskEnd> join() const;
  // Blocking variant for threads outside the runtime (tests, shutdown): false when the deadline
  // passed first.
  bool wait_for(std::chrono::milliseconds deadline) const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

class Runtime {
 public:
  struct Options {
    std::size_t threads = 4;           // threads running the shared io_context
    std::size_t blocking_threads = 4;  // threads of the blocking pool
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops both pools and joins their threads (see shutdown()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The shared context and an executor of it (for sockets, timers and strands).
  asio::io_context& context();
  Executor executor();
  // A fresh strand of the shared context.
  Executor make_strand();
  asio::thread_pool& blocking_pool();
  Executor blocking_executor();

  // Starts a top-level task on a fresh strand. `name` appears in the log lines about its end.
  TaskHandle spawn(std::string name, Task<void> task);
  // Starts a task made by `make`, which is called on the task's strand (so the coroutine frame
  // and its arguments are created there).
  TaskHandle spawn(std::string name, std::function<Task<void>()> make);

  // Runs `fn` on the blocking pool and resumes the awaiting task with its result; an exception
  // thrown by `fn` is rethrown in the awaiting task. The pool has no cancellation: the awaiting
  // task waits for `fn` to return even when aborted (fn should be bounded).
  template <class F>
  Task<std::invoke_result_t<F&>> run_blocking(F fn);

  // Stops the context (tasks still suspended are destroyed without resuming), lets the blocking
  // jobs already running finish, and joins every thread. Idempotent; not from a runtime thread.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Task<void> run_blocking_erased(std::function<void()> fn);
};

template <class F>
Task<std::invoke_result_t<F&>> Runtime::run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  // The job is built in its own statement (GCC 12 mishandles lambdas inside co_await). The
  // result lives in this frame, which stays alive until the pool has run fn.
  if constexpr (std::is_void_v<R>) {
    std::function<void()> job = [&fn] { fn(); };
    co_await run_blocking_erased(std::move(job));
  } else {
    std::optional<R> out;
    std::function<void()> job = [&fn, &out] { out.emplace(fn()); };
    co_await run_blocking_erased(std::move(job));
    co_return std::move(*out);
  }
}

// Starts a top-level task on a fresh strand of `ex`'s context (for code that has an executor but
// no Runtime, such as tests with their own io_context). Same logging and handle as
// Runtime::spawn.
TaskHandle spawn_on(const Executor& ex, std::string name, Task<void> task);

// Ignores SIGPIPE in the whole process, so a write to a closed pipe or socket is an error return
// instead of a silent death. Idempotent; the Runtime constructor calls it.
void ignore_sigpipe();

}  // namespace zovodevado::platform
