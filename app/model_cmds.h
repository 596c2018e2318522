#pragma once
// The chat model status commands (model_status, model_prepare) and the three operations through
// which the status moves: set_model_status, start_local_model and refresh_model_status. Every
// change is sent to the web view "ui" as "model-status" with the new status (a failed send is
// dropped; the stored status still changes).
//
// A refresh decides from a reading of the status and then waits for the cloud choice; its result
// is stored only when the status has not changed since that reading, so a status set meanwhile
// (by the preparation task, the chat turn or a cloud choice) is never overwritten by a stale one.
//
// Threads: any runtime thread; the status lock is held only to read, compare or replace.
// Errors: none past the "ui" guard; what happens is told through "model-status".

#include <cstdint>
#include <memory>

#include "core/chat/model_status.h"
#include "core/platform/runtime.h"

namespace zovodevado::shell {
class Dispatcher;
}

namespace zovodevado::app {

struct ChatContext;

// The failed status's message when no preparation of the on-device model is built in.
inline constexpr const char* LOCAL_MODEL_MISSING_MESSAGE =
    "Tovira Lite can't be prepared on this computer yet.";

// Stores the status and sends it, every time (also an unchanged value).
void set_model_status(const ChatContext& ctx, chat::ChatModelStatus status);
// Stores and sends the status only when the status has not changed since the reading numbered
// `seen`; true when it did.
bool set_model_status_if_unchanged(const ChatContext& ctx, std::uint64_t seen,
                                   chat::ChatModelStatus status);
// Unless busy: preparing (sent), then the preparation task is started.
void start_local_model(const ChatContext& ctx);
// Unless busy: the cloud choice decides cloud, unavailable, cloudOffline or a local start.
platform::Task<void> refresh_model_status(const ChatContext& ctx);

bool register_model_commands(shell::Dispatcher& dispatcher, std::shared_ptr<const ChatContext> ctx);

}  // namespace zovodevado::app
