#include "core/chat/velka_cloud.h"

// GCC 12 reports the coroutine frames' own operator delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "core/platform/race.h"

namespace zovodevado::chat {

std::string_view word(CloudAccess a) {
  switch (a) {
    case CloudAccess::Available:
      return "available";
    case CloudAccess::SignedOut:
      return "signed_out";
    case CloudAccess::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view word(CloudChoice c) {
  switch (c) {
    case CloudChoice::Local:
      return "local";
    case CloudChoice::Cloud:
      return "cloud";
    case CloudChoice::Unavailable:
      return "unavailable";
    case CloudChoice::Offline:
      return "offline";
  }
  return "local";
}

CloudChoice decide_cloud_choice(bool local_allowed, bool cloud_chat, CloudAccess access) {
  if (local_allowed && !cloud_chat) return CloudChoice::Local;
  if (access == CloudAccess::Available) return CloudChoice::Cloud;
  if (local_allowed) return CloudChoice::Local;
  return access == CloudAccess::SignedOut ? CloudChoice::Unavailable : CloudChoice::Offline;
}

std::optional<CloudAccessCache::Entry> CloudAccessCache::get() const {
  std::lock_guard lock(mu_);
  return entry_;
}

void CloudAccessCache::store(Entry entry) {
  std::lock_guard lock(mu_);
  entry_ = entry;
}

void CloudAccessCache::clear() {
  std::lock_guard lock(mu_);
  entry_.reset();
}

platform::Task<CloudAccess> check_cloud_access(CloudAccessCache& cache,
                                               const CloudAccessSource& source,
                                               platform::Clock& clock, bool force,
                                               CloudAccessOptions options) {
  if (!source.has_sign_in || !source.has_sign_in()) {
    cache.clear();
    co_return CloudAccess::SignedOut;
  }
  const std::optional<CloudAccessCache::Entry> cached = cache.get();
  if (!force && cached) {
    const auto now = clock.now();
    // A clock reading earlier than the stored time counts as no age.
    const auto age = now > cached->at ? now - cached->at : platform::Clock::Duration::zero();
    if (age < options.reuse) co_return cached->access;
  }

  std::optional<ModelListAnswer> answer;
  if (source.list_models) {
    platform::Task<ModelListAnswer> request = source.list_models();
    answer = co_await platform::with_timeout(clock, options.limit, std::move(request));
  }
  if (answer == ModelListAnswer::Models) {
    cache.store({clock.now(), CloudAccess::Available});
    co_return CloudAccess::Available;
  }
  if (answer == ModelListAnswer::SignedOut) {
    cache.store({clock.now(), CloudAccess::SignedOut});
    co_return CloudAccess::SignedOut;
  }
  // No answer in time or a failure: an old answer is better than none, and nothing is stored.
  co_return cached ? cached->access : CloudAccess::Unknown;
}

platform::Task<void> wait_for_stop(platform::WatchReceiver<bool> stop) {
  if (stop.get()) co_return;
  const platform::WatchWait w = co_await stop.wait_for_value(true);
  if (w == platform::WatchWait::Closed) {
    // Nobody can ask for a stop any more: wait until the waiting task itself is cancelled.
    co_await platform::detail::wait_forever();
  }
}

}  // namespace zovodevado::chat
