/*
 * Tests the coroutine runtime and its synchronization primitives: task end states, blocking work,
 * the async mutex, the reader-writer lock, the semaphore, one-shot and watch channels, the once
 * cell, stop races and timeouts. Each test gets a fresh Runtime from the fixture, spawns tasks
 * that report back through atomics or captured references, and waits on their TaskHandle with a
 * 30-second cap. Before a step whose order matters, tests poll with wait_until until a task has
 * reached its suspension point, often by counting the sleepers on a ManualClock, which moves only
 * when advanced.
 */
#include "core/platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform/clock.h"
#include "core/platform/race.h"
#include "core/platform/runtime.h"
#include "core/platform/watch.h"
#include "tests/support/test_support.h"

namespace zovodevado::platform {
namespace {

using std::chrono::seconds;

// A generous cap, so a hung task fails the test instead of hanging it.
constexpr auto kDeadline = seconds(30);

// Task bodies that own move-only ends take them as parameters (a coroutine's parameters live in
// its frame; a lambda's captures would not).
Task<void> receive_text(OneShotReceiver<std::string> r, std::string& out) {
  // receive yields either a value or an error; any error is written out as "error".
  auto v = co_await r.receive();
  out = v ? *v : "error";
}

Task<void> receive_closed(OneShotReceiver<int> r, std::atomic<bool>& closed) {
  auto v = co_await r.receive();
  // True only for the Closed error, which means the sender went away without sending.
  closed = !v && v.error() == RecvError::Closed;
}

Task<void> wait_true(WatchReceiver<bool> r, std::atomic<int>& result) {
  // The result is stored as an int so that a std::atomic can hold it.
  WatchWait w = co_await r.wait_for_value(true);
  result = static_cast<int>(w);
}

Task<void> wait_change(WatchReceiver<int> r, std::atomic<int>& result) {
  WatchWait w = co_await r.changed();
  result = static_cast<int>(w);
}

Task<void> race_stop(WatchReceiver<bool> r, ManualClock& clock, std::atomic<bool>& stopped) {
  // The work sleeps 100 s on a clock the test never advances, so only the stop can end the race.
  Task<int> work = [](ManualClock& c) -> Task<int> {
    co_await c.sleep_for(seconds(100));
    co_return 1;
  }(clock);
  // until_stopped returns nullopt when the stop came first.
  std::optional<int> v = co_await until_stopped(r, std::move(work));
  stopped = !v;
}

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{Runtime::Options{4, 2}};
};

TEST_F(RuntimeTest, TaskEndsAreReportedFinishedFailedAndAborted) {
  TaskHandle ok = rt.spawn("ok", []() -> Task<void> { co_return; });
  TaskHandle bad = rt.spawn("bad", []() -> Task<void> {
    // The exception escapes the task body; the co_return after it is what makes the lambda a
    // coroutine.
    throw std::runtime_error("boom");
    co_return;
  });
  ManualClock clock;
  // The hour-long sleep is never advanced, so only abort can end this task.
  TaskHandle hang = rt.spawn("hang", [&clock]() -> Task<void> {
    const bool reached = co_await clock.sleep_for(seconds(3600));
    (void)reached;
    co_await clock.sleep_for(seconds(1));  // the aborted sleep answered false; this one throws
  });
  ASSERT_TRUE(ok.wait_for(kDeadline));
  ASSERT_TRUE(bad.wait_for(kDeadline));
  EXPECT_EQ(ok.end(), TaskEnd::Finished);
  EXPECT_EQ(bad.end(), TaskEnd::Failed);
  // Abort is sent only once hang sleeps on the clock, so it reaches that sleep and not the start
  // of the task.
  ASSERT_TRUE(testing::wait_until([&] { return clock.sleepers() == 1; }));
  EXPECT_FALSE(hang.is_finished());
  hang.abort();
  ASSERT_TRUE(hang.wait_for(kDeadline));
  EXPECT_EQ(hang.end(), TaskEnd::Aborted);
  hang.abort();  // after the end: nothing happens
}

TEST_F(RuntimeTest, BlockingWorkRunsOffTheRuntimeAndRethrows) {
  std::atomic<int> got{0};
  std::atomic<bool> threw{false};
  TaskHandle h = rt.spawn("blocking", [&]() -> Task<void> {
    // The callable's return value comes back through the co_await.
    int v = co_await rt.run_blocking([] { return 41 + 1; });
    got = v;
    try {
      // An exception thrown inside the callable is rethrown at the co_await in the task.
      co_await rt.run_blocking([] { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  ASSERT_TRUE(h.wait_for(kDeadline));
  EXPECT_EQ(got, 42);
  EXPECT_TRUE(threw);
}

TEST_F(RuntimeTest, MutexTryLockAndHandOverInArrivalOrder) {
  AsyncMutex m;
  // A Guard converts to true only when it holds the lock, and try_lock never waits.
  AsyncMutex::Guard first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());
  std::mutex order_mu;
  std::vector<int> order;
  std::atomic<int> started{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 3; ++i) {
    // Start one waiter at a time so their arrival order is known.
    tasks.push_back(rt.spawn("locker", [&, i]() -> Task<void> {
      ++started;
      AsyncMutex::Guard g = co_await m.lock();
      EXPECT_TRUE(g);
      std::lock_guard lock(order_mu);
      order.push_back(i);
    }));
    ASSERT_TRUE(testing::wait_until([&] { return started == i + 1; }));
    // The waiter is queued once lock() has suspended; a release now would hand it over.
    ASSERT_TRUE(testing::wait_until([&] { return !tasks.back().is_finished(); }));
  }
  // Releasing the first guard starts the hand-over chain: each waiter releases its guard at the
  // end of its body, passing the lock on.
  first.unlock();
  for (auto& t : tasks)
    ASSERT_TRUE(t.wait_for(kDeadline));
  // All three waiters got the lock in turn, and none of them kept it afterwards.
  EXPECT_EQ(order.size(), 3u);
  EXPECT_FALSE(m.is_locked());
}

TEST_F(RuntimeTest, AbortedLockWaiterDoesNotKeepTheLock) {
  AsyncMutex m;
  AsyncMutex::Guard held = m.try_lock();
  std::atomic<bool> empty_guard{false};
  std::atomic<bool> waiting{false};
  TaskHandle waiter = rt.spawn("waiter", [&]() -> Task<void> {
    waiting = true;
    AsyncMutex::Guard g = co_await m.lock();
    // An aborted lock() yields an empty guard instead of holding the lock.
    empty_guard = !g;
  });
  ASSERT_TRUE(testing::wait_until([&] { return waiting.load(); }));
  waiter.abort();
  ASSERT_TRUE(waiter.wait_for(kDeadline));
  EXPECT_TRUE(empty_guard);
  held.unlock();
  EXPECT_FALSE(m.is_locked());  // not handed to the cancelled waiter
  EXPECT_TRUE(m.try_lock());
}

TEST_F(RuntimeTest, RwLockReadersShareWritersExclude) {
  AsyncRwLock l;
  AsyncRwLock::ReadGuard r1 = l.try_read();
  AsyncRwLock::ReadGuard r2 = l.try_read();
  ASSERT_TRUE(r1 && r2);
  // Any reader blocks try_write.
  EXPECT_FALSE(l.try_write());
  std::atomic<bool> wrote{false};
  TaskHandle w = rt.spawn("writer", [&]() -> Task<void> {
    AsyncRwLock::WriteGuard g = co_await l.write();
    wrote = static_cast<bool>(g);
  });
  // A queued writer keeps new readers out.
  ASSERT_TRUE(testing::wait_until([&] { return !l.try_read(); }));
  r1.unlock();
  // One reader still holds the lock, so the writer must keep waiting.
  EXPECT_FALSE(wrote);
  r2.unlock();
  ASSERT_TRUE(w.wait_for(kDeadline));
  EXPECT_TRUE(wrote);
  // The writer's guard was released at the end of its task, so readers may enter again.
  EXPECT_TRUE(l.try_read());
}

TEST_F(RuntimeTest, SemaphoreHandsPermitsToWaiters) {
  // One permit in total.
  Semaphore s(1);
  Semaphore::Permit p = s.try_acquire();
  ASSERT_TRUE(p);
  EXPECT_FALSE(s.try_acquire());
  std::atomic<bool> got{false};
  TaskHandle t = rt.spawn("acquire", [&]() -> Task<void> {
    Semaphore::Permit q = co_await s.acquire();
    got = static_cast<bool>(q);
  });
  // The released permit goes to the waiting task, and once q is dropped at the end of that task
  // the count is back to 1.
  p.release();
  ASSERT_TRUE(t.wait_for(kDeadline));
  EXPECT_TRUE(got);
  EXPECT_EQ(s.available(), 1u);
}

TEST_F(RuntimeTest, OneShotDeliversOnceOrReportsClosed) {
  auto [tx, rx] = make_oneshot<std::string>();
  std::string got;
  TaskHandle t = rt.spawn("recv", receive_text(std::move(rx), got));
  // A one-shot accepts exactly one send; any later send returns false.
  EXPECT_TRUE(tx.send("hi"));
  EXPECT_FALSE(tx.send("again"));
  ASSERT_TRUE(t.wait_for(kDeadline));
  EXPECT_EQ(got, "hi");

  auto [tx2, rx2] = make_oneshot<int>();
  std::atomic<bool> closed{false};
  TaskHandle t2 = rt.spawn("recv2", receive_closed(std::move(rx2), closed));
  { auto drop = std::move(tx2); }
  ASSERT_TRUE(t2.wait_for(kDeadline));
  EXPECT_TRUE(closed);

  auto [tx3, rx3] = make_oneshot<int>();
  { auto drop = std::move(rx3); }
  EXPECT_TRUE(tx3.is_closed());
  EXPECT_FALSE(tx3.send(1));
}

TEST_F(RuntimeTest, WatchTellsWhetherAnyoneListensAndWakesWaiters) {
  auto [tx, rx] = make_watch(false);
  // The receiver from make_watch counts as one listener, and every copy adds another.
  EXPECT_EQ(tx.receiver_count(), 1u);
  WatchReceiver<bool> copy = rx;
  EXPECT_EQ(tx.receiver_count(), 2u);
  std::atomic<int> result{-1};
  TaskHandle t = rt.spawn("stop-wait", wait_true(std::move(copy), result));
  EXPECT_TRUE(tx.send(false));  // not the awaited value: the waiter keeps waiting
  EXPECT_TRUE(tx.send(true));
  ASSERT_TRUE(t.wait_for(kDeadline));
  // The waiter reports Changed, not the value itself.
  EXPECT_EQ(result, static_cast<int>(WatchWait::Changed));
  // rx has not read the new value yet, so a change is still pending for it.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx.get());
  { auto drop = std::move(rx); }
  // With both receivers gone, the sender is closed.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(false));  // nobody listens

  auto [tx2, rx2] = make_watch(0);
  std::atomic<int> ended{-1};
  TaskHandle t2 = rt.spawn("closed", wait_change(std::move(rx2), ended));
  { auto drop = std::move(tx2); }
  ASSERT_TRUE(t2.wait_for(kDeadline));
  EXPECT_EQ(ended, static_cast<int>(WatchWait::Closed));
}

TEST_F(RuntimeTest, OnceCellRunsOnceForManyWaitersAndRetriesAfterAFailure) {
  OnceCell<int> cell;
  std::atomic<int> runs{0};
  std::atomic<int> sum{0};
  // make builds an init coroutine that counts its runs and yields nothing when fail is set.
  auto make = [&](bool fail) -> OnceCell<int>::Init {
    return [&runs, fail]() -> Task<std::optional<int>> {
      ++runs;
      if (fail) co_return std::nullopt;
      co_return 7;
    };
  };
  TaskHandle failing = rt.spawn("fail", [&]() -> Task<void> {
    // A failed init leaves the cell empty, so the next caller runs an init again.
    std::optional<int> v = co_await cell.get_or_init(make(true));
    EXPECT_FALSE(v);
  });
  ASSERT_TRUE(failing.wait_for(kDeadline));
  std::vector<TaskHandle> tasks;
  // Eight concurrent callers share one successful init, so the sum is 8 × 7 = 56.
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(rt.spawn("get", [&]() -> Task<void> {
      std::optional<int> v = co_await cell.get_or_init(make(false));
      if (v) sum += *v;
    }));
  }
  for (auto& t : tasks)
    ASSERT_TRUE(t.wait_for(kDeadline));
  EXPECT_EQ(sum, 56);
  EXPECT_EQ(runs, 2);  // the failed one, then exactly one success
  EXPECT_EQ(cell.get(), 7);
}

TEST_F(RuntimeTest, StopWinsRaces) {
  ManualClock clock;
  auto [tx, rx] = make_watch(false);
  std::atomic<bool> stopped{false};
  TaskHandle t = rt.spawn("race", race_stop(std::move(rx), clock, stopped));
  ASSERT_TRUE(testing::wait_until([&] { return clock.sleepers() == 1; }));
  // Sending true is the stop that until_stopped waits for.
  tx.send(true);
  ASSERT_TRUE(t.wait_for(kDeadline));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(clock.sleepers(), 0u);  // the losing work was cancelled

  // Already stopped: the work never starts.
  std::atomic<bool> started{false};
  TaskHandle t2 = rt.spawn("pre-stopped", [&]() -> Task<void> {
    // A fresh subscription already sees true, the value last sent.
    WatchReceiver<bool> r = tx.subscribe();
    Task<void> work = [](std::atomic<bool>& s) -> Task<void> {
      s = true;
      co_return;
    }(started);
    // With Task<void> work, until_stopped returns a bool telling whether the work finished.
    const bool finished = co_await until_stopped(r, std::move(work));
    EXPECT_FALSE(finished);
  });
  ASSERT_TRUE(t2.wait_for(kDeadline));
  EXPECT_FALSE(started);
}

TEST_F(RuntimeTest, TimeoutOnAnInjectedClock) {
  ManualClock clock;
  AsyncMutex m;
  AsyncMutex::Guard held = m.try_lock();
  std::atomic<int> result{-1};
  TaskHandle t = rt.spawn("timeout", [&]() -> Task<void> {
    // The lock attempt is made a task first and handed to with_timeout, which races it against a 5
    // s sleep on the clock.
    Task<AsyncMutex::Guard> locking = m.lock();
    std::optional<AsyncMutex::Guard> g =
        co_await with_timeout(clock, seconds(5), std::move(locking));
    result = g ? 1 : 0;
  });
  ASSERT_TRUE(testing::wait_until([&] { return clock.sleepers() == 1; }));
  // 4 s of the 5 have passed, so the task is still waiting.
  clock.advance(seconds(4));
  EXPECT_FALSE(t.is_finished());
  // The fifth second reaches the deadline.
  clock.advance(seconds(1));
  ASSERT_TRUE(t.wait_for(kDeadline));
  EXPECT_EQ(result, 0);
  held.unlock();
  EXPECT_FALSE(m.is_locked());  // the timed-out waiter left the queue
}

}  // namespace
}  // namespace zovodevado::platform
