#pragma once
// The cloud side of the chat space's choice between the on-device model and the account's cloud
// models: the access check against the account service with its reuse cache, the decision table
// of the choice, and the stop wait the chat turn races its requests against.
//
// The access check asks the account service for the account's cloud models. A definite answer
// (the list, or "signed out") is cached with the time it arrived and reused for the reuse time
// (60 s) unless the caller forces a new request; a request that fails or passes its time limit
// (10 s) stores nothing and answers the cached value whatever its age, or "unknown" when there is
// none. Without a stored sign-in the service is not asked and the cache is emptied.
//
// Threads: the cache is safe from any thread; its lock is never held across the request. The check
// is a coroutine that must run on a strand (every spawned task does), since it races the request
// against its time limit. Errors: none surface; failures become "unknown" or the cached answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/platform/clock.h"
#include "core/platform/runtime.h"
#include "core/platform/watch.h"

namespace zovodevado::chat {

inline constexpr std::chrono::seconds CLOUD_ACCESS_REUSE{60};
inline constexpr std::chrono::seconds CLOUD_ACCESS_LIMIT{10};

// Whether the account can use cloud chat right now. Never shown to the page.
enum class CloudAccess : std::uint8_t { Available, SignedOut, Unknown };
// Where chat turns go.
enum class CloudChoice : std::uint8_t { Local, Cloud, Unavailable, Offline };

std::string_view word(CloudAccess a);
std::string_view word(CloudChoice c);

// The choice from the three inputs: with the on-device model allowed and the cloud not wished for
// it is local whatever the access; otherwise the access decides (local as the fallback when the
// on-device model is allowed, unavailable or offline when it is not).
CloudChoice decide_cloud_choice(bool local_allowed, bool cloud_chat, CloudAccess access);

// The cached access answer with the monotonic time it was stored.
class CloudAccessCache {
 public:
  struct Entry {
    platform::Clock::TimePoint at;
    CloudAccess access = CloudAccess::Unknown;
  };
  std::optional<Entry> get() const;
  void store(Entry entry);
  void clear();

 private:
  mutable std::mutex mu_;
  std::optional<Entry> entry_;
};

// How the account service answered the model-list request.
enum class ModelListAnswer : std::uint8_t { Models, SignedOut, Failed };

// What the access check asks: whether a sign-in is stored (a failure to read it counts as none),
// and the authorised model-list request.
struct CloudAccessSource {
  std::function<bool()> has_sign_in;
  std::function<platform::Task<ModelListAnswer>()> list_models;
};

struct CloudAccessOptions {
  std::chrono::milliseconds reuse = CLOUD_ACCESS_REUSE;
  std::chrono::milliseconds limit = CLOUD_ACCESS_LIMIT;
};

platform::Task<CloudAccess> check_cloud_access(CloudAccessCache& cache,
                                               const CloudAccessSource& source,
                                               platform::Clock& clock, bool force,
                                               CloudAccessOptions options = {});

// Completes once the stop value is true (at once when it already is); never completes when the
// sending side is gone without a stop, except by the waiting task's cancellation.
platform::Task<void> wait_for_stop(platform::WatchReceiver<bool> stop);

}  // namespace zovodevado::chat
