/*
 * Tests the cloud chat choice, the cached access check and the wait for a stop signal.
 * `decide_cloud_choice` is checked as a table. `check_cloud_access` runs on a runtime strand
 * against a scripted source and a hand-moved clock, and it reads and writes a `CloudAccessCache`
 * that the tests inspect. `wait_for_stop` is spawned on a watch receiver and ended by sends, a
 * closed channel or an abort.
 */
#include "core/chat/velka_cloud.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <future>
#include <optional>
#include <memory>

#include "tests/support/test_support.h"

namespace zovodevado::chat {
namespace {

using namespace std::chrono_literals;

// When allowed is true, only cloud_chat with Available picks Cloud and every other row is Local.
// When it is false, access alone decides: Available is Cloud, SignedOut is Unavailable and Unknown
// is Offline, whatever cloud_chat is.
TEST(CloudChoice, FollowsTheDecisionTable) {
  struct Case {
    bool allowed;
    bool cloud_chat;
    CloudAccess access;
    CloudChoice choice;
  };
  const std::vector<Case> cases = {
      {true, false, CloudAccess::Available, CloudChoice::Local},
      {true, false, CloudAccess::SignedOut, CloudChoice::Local},
      {true, false, CloudAccess::Unknown, CloudChoice::Local},
      {true, true, CloudAccess::Available, CloudChoice::Cloud},
      {true, true, CloudAccess::SignedOut, CloudChoice::Local},
      {true, true, CloudAccess::Unknown, CloudChoice::Local},
      {false, false, CloudAccess::Available, CloudChoice::Cloud},
      {false, true, CloudAccess::Available, CloudChoice::Cloud},
      {false, false, CloudAccess::SignedOut, CloudChoice::Unavailable},
      {false, true, CloudAccess::SignedOut, CloudChoice::Unavailable},
      {false, false, CloudAccess::Unknown, CloudChoice::Offline},
      {false, true, CloudAccess::Unknown, CloudChoice::Offline},
  };
  for (const auto& c : cases) {
    // Names the row in any failure, for example "SignedOut allowed cloud".
    SCOPED_TRACE(std::string(word(c.access)) + (c.allowed ? " allowed" : "") +
                 (c.cloud_chat ? " cloud" : ""));
    EXPECT_EQ(decide_cloud_choice(c.allowed, c.cloud_chat, c.access), c.choice);
  }
}

// The access check against a scripted service on a manual clock.
class AccessCheck : public ::testing::Test {
 protected:
  AccessCheck() : runtime_(platform::Runtime::Options{2, 1}) {
    // The source reads the test's atomics each time, so a test can change sign-in, the answer or
    // hanging between checks.
    source_.has_sign_in = [this] { return signed_in.load(); };
    source_.list_models = [this]() -> platform::Task<ModelListAnswer> {
      // Counts calls, so a test can tell a cached answer from a new request.
      requests.fetch_add(1);
      if (hang.load()) {
        // Never answers: only the time limit ends the wait.
        co_await clock.sleep_until(clock.now() + std::chrono::hours(1));
      }
      // Loaded when the request answers, not when it starts.
      co_return answer.load();
    };
  }
  // Stops the runtime first, so no spawned check still runs against the clock and the source.
  ~AccessCheck() override { runtime_.shutdown(); }

  // Spawns one check on a strand and passes its result or exception to a promise, so the test
  // thread can block until it ends.
  CloudAccess check(bool force) {
    auto promise = std::make_shared<std::promise<CloudAccess>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(runtime_.make_strand(), check_cloud_access(cache, source_, clock, force),
                          [promise](std::exception_ptr e, CloudAccess a) {
                            if (e) promise->set_exception(e);
                            else promise->set_value(a);
                          });
    // A hanging request ends only when the clock passes the limit, so the test moves the clock
    // itself.
    if (hang.load()) {
      // The request and the limit both sleep on the clock; move it past the limit.
      EXPECT_TRUE(zovodevado::testing::wait_until([&] { return clock.sleepers() >= 2; }));
      clock.advance(CLOUD_ACCESS_LIMIT);
    }
    // A real-time guard, so a check that never ends fails the test instead of hanging it.
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }

  platform::ManualClock clock;
  CloudAccessCache cache;
  std::atomic<bool> signed_in{true};
  std::atomic<bool> hang{false};
  // Atomics because the runtime's threads read them while the test thread writes them.
  std::atomic<ModelListAnswer> answer{ModelListAnswer::Models};
  std::atomic<int> requests{0};

 private:
  platform::Runtime runtime_;
  CloudAccessSource source_;
};

TEST_F(AccessCheck, ADefiniteAnswerIsReusedForSixtySecondsUnlessForced) {
  EXPECT_EQ(check(false), CloudAccess::Available);
  // At 59 s the cached answer is still used and no second request is made.
  clock.advance(59s);
  EXPECT_EQ(check(false), CloudAccess::Available);
  EXPECT_EQ(requests.load(), 1);
  // A forced check asks the service even with a fresh cached answer.
  EXPECT_EQ(check(true), CloudAccess::Available);
  EXPECT_EQ(requests.load(), 2);
  // At least sixty seconds after both earlier answers, the cached answer is too old and a third
  // request is made; its new answer replaces the cached one.
  clock.advance(60s);
  answer = ModelListAnswer::SignedOut;
  EXPECT_EQ(check(false), CloudAccess::SignedOut);
  EXPECT_EQ(requests.load(), 3);
  EXPECT_EQ(cache.get()->access, CloudAccess::SignedOut);
}

TEST_F(AccessCheck, WithoutASignInTheServiceIsNotAskedAndTheCacheEmptied) {
  EXPECT_EQ(check(false), CloudAccess::Available);
  signed_in = false;
  // Without a sign-in the answer is SignedOut with no request, and the cached answer is dropped.
  EXPECT_EQ(check(true), CloudAccess::SignedOut);
  EXPECT_EQ(requests.load(), 1);
  EXPECT_FALSE(cache.get().has_value());
}

TEST_F(AccessCheck, AFailureFallsBackToTheOldAnswerWhateverItsAge) {
  EXPECT_EQ(check(false), CloudAccess::Available);
  const auto stored_at = cache.get()->at;
  clock.advance(10min);
  answer = ModelListAnswer::Failed;
  // A failed request falls back to the ten-minute-old answer and leaves its stored time unchanged.
  EXPECT_EQ(check(false), CloudAccess::Available);
  EXPECT_EQ(cache.get()->at, stored_at);
}

TEST_F(AccessCheck, AFirstCheckThatFailsIsUnknown) {
  answer = ModelListAnswer::Failed;
  // With nothing cached, a failure gives Unknown and stores nothing.
  EXPECT_EQ(check(false), CloudAccess::Unknown);
  EXPECT_FALSE(cache.get().has_value());
}

TEST_F(AccessCheck, TheRequestIsCutAfterTenSeconds) {
  hang = true;
  // The cut request counts like a failure: Unknown, and nothing cached.
  EXPECT_EQ(check(false), CloudAccess::Unknown);
  EXPECT_FALSE(cache.get().has_value());
}

TEST(WaitForStop, AnEarlierStopCompletesAtOnceAndALaterOneWakesIt) {
  platform::Runtime runtime(platform::Runtime::Options{1, 1});
  auto [sender, receiver] = platform::make_watch<bool>(false);
  // The stop is already sent before the wait starts, so the wait must end at once.
  sender.send(true);
  platform::TaskHandle done = runtime.spawn("stop", wait_for_stop(receiver));
  EXPECT_TRUE(done.wait_for(10s));

  auto [sender2, receiver2] = platform::make_watch<bool>(false);
  platform::TaskHandle waiting = runtime.spawn("stop2", wait_for_stop(receiver2));
  // A false value wakes nothing; only true ends the wait.
  sender2.send(false);
  EXPECT_FALSE(waiting.is_finished());
  sender2.send(true);
  EXPECT_TRUE(waiting.wait_for(10s));

  // A channel closed without a stop never completes the wait; only cancellation ends it.
  std::optional<platform::WatchSender<bool>> sender3;
  platform::WatchReceiver<bool> receiver3;
  {
    auto [s, r] = platform::make_watch<bool>(false);
    sender3.emplace(std::move(s));
    // Moved out so the receiver outlives the block while the sender lives on in the optional.
    receiver3 = std::move(r);
  }
  platform::TaskHandle orphan = runtime.spawn("stop3", wait_for_stop(receiver3));
  sender3.reset();  // dropping the sender closes the channel
  EXPECT_FALSE(orphan.is_finished());
  orphan.abort();
  EXPECT_TRUE(orphan.wait_for(10s));
  // Only the abort ended it, as the task's end kind shows.
  EXPECT_EQ(orphan.end(), platform::TaskEnd::Aborted);
  runtime.shutdown();
}

}  // namespace
}  // namespace zovodevado::chat
