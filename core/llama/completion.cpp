#include "core/llama/completion.h"

namespace zovodevado::llama {

// Placeholder until the completion request lands.
platform::Task<Result<std::string>> stream_completion(LocalRuntime&, std::string,
                                                      platform::WatchReceiver<bool>, ShownText) {
  co_return unexpected(PublicError("generation_failed", "Tovira Lite stopped before finishing. Try again."));
}

platform::Task<Result<std::string>> fetch_media_marker(LocalRuntime&) {
  co_return std::string(kDefaultMediaMarker);
}

}  // namespace zovodevado::llama
