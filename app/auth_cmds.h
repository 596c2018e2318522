#pragma once
// The page's four account commands: auth_start (mail a sign-in code), auth_verify (complete the
// sign-in with the code), auth_status (signed in, to which account, reachable or not) and
// auth_sign_out (wind down everything that works for the account, then sign out).
//
// The dispatcher decodes the arguments and applies the "ui" guard before a handler runs; each
// command runs as a task on the shared runtime and answers exactly once.
//
// Sign-out reaches parts of the program owned by other modules. They are reached through
// AuthNeighbours, which their owners fill in; a step left unset is skipped. The steps run in a
// fixed order, and none of their failures stops sign-out: only the account client's own sign-out
// can make the command fail.
//
// Threads: registration on the main thread; handlers on the runtime.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/account/profile.h"
#include "core/base/json/writer.h"
#include "core/platform/runtime.h"

namespace zovodevado::attach {
class LockedAttachmentList;
}

namespace zovodevado::shell {
class Dispatcher;
}

namespace zovodevado::app {

class AppHandle;

// The reply of auth_status: {"signedIn":..,"account":{..}|null,"offline":..}.
struct AuthStatus {
  bool signed_in = false;
  std::optional<account::AccountInfo> account;
  bool offline = false;
  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};
void write(json::Writer& w, const AuthStatus& v);

struct AuthNeighbours {
  // The library files waiting for the next chat message.
  std::function<std::shared_ptr<attach::LockedAttachmentList>()> attach;
  std::function<void()> stop_dictation;
  // Hosting of this computer: turned off at sign-out; checked against the new account after a
  // sign-in and when signed out.
  std::function<platform::Task<void>()> turn_host_off;
  std::function<platform::Task<void>()> ensure_host_account;
  // The link to another computer, closed so the agents return to this computer.
  std::function<void()> close_remote_link;
  // Removes the pinned keys recorded under a sign-in's identity ("accountId|deviceId").
  std::function<platform::Task<void>(std::string identity)> remove_account_pins;
  std::function<void()> clear_computers_cache;
  // Asks the running engine to sign out of its own account (called only while one runs).
  std::function<platform::Task<void>()> engine_logout;
  std::function<platform::Task<void>()> cancel_pending_chatgpt_login;
  // Forgets the engine's remembered source and remote-control state.
  std::function<void()> forget_engine_memory;
  // The engine's own remote-control sign-out with its shipped program and home folder.
  std::function<platform::Task<void>()> remote_control_sign_out;
};

// Registers auth_start, auth_verify, auth_status and auth_sign_out. The handle must outlive the
// dispatcher. False when a name was refused by the dispatcher.
bool register_auth_commands(shell::Dispatcher& dispatcher, AppHandle& handle,
                            std::shared_ptr<const AuthNeighbours> neighbours);

}  // namespace zovodevado::app
