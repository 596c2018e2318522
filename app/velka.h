#pragma once
// The chat space's cloud choice: whether chat turns go to the on-device model or to the account's
// cloud models, the chat model status kept in line with that choice, and the four commands that
// show and change it (velka_info, velka_refresh, velka_set_cloud, velka_consent).
//
// Inputs: the model gate's `allowed` for the on-device model, the settings `cloudChat` and
// `cloudConsent`, and the access check against the account service (core/chat/velka_cloud.h).
//
// Threads: the commands run as tasks on the shared runtime and may overlap with chat turns and
// with each other; the settings lock is held across a setting's change and its save, the status
// lock only to read or compare-and-set, the runtime slot's lock only to take the runtime out.
// Errors: none past the "ui" guard; a failed settings save is ignored (the value stays in memory).

#include <memory>

#include "app/shell/replies.h"
#include "core/chat/velka_cloud.h"
#include "core/platform/runtime.h"

namespace zovodevado::shell {
class Dispatcher;
}

namespace zovodevado::app {

struct AppState;
struct ChatContext;

struct CloudDecision {
  chat::CloudChoice choice = chat::CloudChoice::Local;
  bool local_allowed = true;
};

// The access check's source for the state: the context's override, else the account client
// (a stored sign-in, then GET "/v1/agents/models"). Without an account client: signed out.
chat::CloudAccessSource cloud_access_source(const ChatContext& ctx, AppState& state);

// The access check through the state's cloud client cache.
platform::Task<chat::CloudAccess> check_cloud_access(const ChatContext& ctx, AppState& state,
                                                     bool force);
// The model gate, the setting and (unless the local model is simply wanted) the access check.
// With `refresh` the cached access answer is renewed first.
platform::Task<CloudDecision> cloud_choice(const ChatContext& ctx, AppState& state, bool refresh);
// Moves the chat model status with the choice; stops the on-device runtime for the cloud.
platform::Task<void> apply_cloud_choice(const ChatContext& ctx, bool refresh);
platform::Task<shell::VelkaCloudView> velka_cloud_view(const ChatContext& ctx, AppState& state);
// Sign-out's clean-up: the cached answer, cloudChat, cloudConsent and remoteControl reset.
void velka_clear_cloud_settings(AppState& state);

bool register_velka_commands(shell::Dispatcher& dispatcher, std::shared_ptr<const ChatContext> ctx);

}  // namespace zovodevado::app
