/*
 * Suspends on a private wait list whose predicate never holds, so only cancellation ends it, as
 * operation_aborted.
 */
#include "core/platform/race.h"

#include <mutex>

#include "core/platform/wait_list.h"

namespace zovodevado::platform::detail {

Task<void> wait_forever() {
  std::mutex mu;
  WaitList list;
  std::function<bool()> never = [] { return false; };
  const bool woke = co_await list.wait(mu, never);
  (void)woke;
  throw_aborted();
}

}  // namespace zovodevado::platform::detail
