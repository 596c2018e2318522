#pragma once
// What the chat turn sends to the running on-device runtime and how it reads the answer: the two
// forms of the /completion body, the media marker from /props, and the streamed completion with
// its retry rule (503 and failures before the head, at most 4 tries, waits of 150, 300, 450 ms),
// its stop handling and its repetition guard.
//
// Threads: tasks on the shared runtime, run by the one chat-turn task that holds the runtime slot.
// Errors: PublicError "vision_unavailable" and "generation_failed" with their fixed messages; a
// stop is never an error (the text so far is the result).

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/llama/runtime.h"
#include "core/platform/clock.h"
#include "core/platform/runtime.h"
#include "core/platform/watch.h"

namespace zovodevado::llama {

inline constexpr std::string_view kDefaultMediaMarker = "<__media__>";

// The plain body: {"cache_prompt":true,"n_predict":2048,"prompt":...,"seed":-1,
// "stop":["<|im_end|>","<|im_start|>"],"stream":true,"temperature":0.8,"top_k":40,"top_p":0.95}.
std::string completion_request_json(std::string_view prompt);
// The picture body: "prompt" is {"multimodal_data":[base64...],"prompt_string":...}.
std::string multimodal_completion_request_json(std::string_view prompt,
                                               std::span<const std::string> photos);
std::vector<std::string> encode_base64_each(std::span<const std::string> photos);
// 3 to 80 bytes, "<" first, ">" last, ASCII letters, digits, "-" and "_" between.
bool is_valid_media_marker(std::string_view marker);

// The marker the runtime announces in GET /props (two tries, 150 ms apart, 3 s each).
platform::Task<Result<std::string>> fetch_media_marker(LocalRuntime& runtime);

// Receives the visible text of the reply so far after every non-empty content piece (and once
// more when the repetition guard cuts the reply). Called on the streaming task; the view is valid
// only during the call.
using ShownText = std::function<void(std::string_view visible)>;

// Posts one completion and reads the streamed reply; the result is strip_template_markers of the
// raw reply. A stop (the receiver's value true, or its sender gone while reading) ends it with the
// text so far. A body that ends without "stop" while the program has exited is a failure. The
// repetition guard looks at the reply each time the count of content pieces reaches or passes a
// multiple of 32 (several pieces can arrive in one read).
platform::Task<Result<std::string>> stream_completion(LocalRuntime& runtime, std::string body,
                                                      platform::WatchReceiver<bool> stop,
                                                      ShownText shown);
// The same with the waits between tries measured on `clock` (tests use a manual clock).
platform::Task<Result<std::string>> stream_completion(LocalRuntime& runtime, std::string body,
                                                      platform::WatchReceiver<bool> stop,
                                                      ShownText shown, platform::Clock& clock);

}  // namespace zovodevado::llama
