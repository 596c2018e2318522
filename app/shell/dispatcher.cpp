#include "app/shell/dispatcher.h"

#include <exception>
#include <utility>

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"
#include "core/base/settings.h"

namespace zovodevado::shell {

namespace {

// Runs `f`, turning anything it throws into the internal failure: an exception from a library
// must not unwind into the shell's message loop or a runtime thread.
template <class F>
Result<std::string> guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return unexpected(internal_error());
  }
}

// The settings command's patch, read the way the settings record reads it. The value came from
// the page as a general value, so its errors carry no position.
std::optional<std::string> check_settings_patch(std::string_view compact_json) {
  json::Reader r(compact_json, false);
  base::SettingsPatch patch;
  if (auto st = json::read_into(r, patch); !st) return std::move(st.error().text);
  return std::nullopt;
}

}  // namespace

PublicError forbidden_error() {
  return PublicError("forbidden", "Not allowed.");
}

PublicError not_available_error() {
  return PublicError("not_available", "This feature is not available in this version yet.");
}

PublicError internal_error() {
  return PublicError("internal", "Something went wrong inside ZovodeVado.");
}

std::string not_found_text(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not found");
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

Status ensure_ui_caller(std::string_view caller) {
  if (caller == UI_LABEL) return {};
  return unexpected(forbidden_error());
}

Reply to_reply(Result<std::string> result) {
  if (result) return Reply{true, std::move(*result)};
  return Reply{false, result.error().to_json()};
}

Completion& Completion::operator=(Completion&& other) noexcept {
  if (this != &other) {
    if (responder_) responder_(to_reply(unexpected(internal_error())));
    responder_ = std::move(other.responder_);
  }
  return *this;
}

Completion::~Completion() {
  if (responder_) {
    try {
      responder_(to_reply(unexpected(internal_error())));
    } catch (...) {
      // A responder that throws while the completion is being dropped has nobody left to tell.
    }
  }
}

void Completion::operator()(Result<std::string> result) {
  send(to_reply(std::move(result)));
}

void Completion::send(Reply reply) {
  if (!responder_) return;  // answered already: a reply goes out once
  Responder r = std::move(responder_);
  responder_ = nullptr;
  r(std::move(reply));
}

Dispatcher::Dispatcher(Post post)
    : post_(std::move(post)), entries_(COMMAND_COUNT), check_patch_(&check_settings_patch) {
  // The self-test's agent replay hook is refused to every caller, "ui" included.
  on_sync("agent_e2e_replay",
          [](Args&) -> Result<std::string> { return unexpected(forbidden_error()); });
}

bool Dispatcher::on_sync(std::string_view name, SyncHandler handler) {
  auto i = find_command(name);
  if (!i || command_table()[*i].mode != Mode::Sync) return false;
  entries_[*i].sync = std::move(handler);
  return true;
}

bool Dispatcher::on_async(std::string_view name, AsyncHandler handler) {
  auto i = find_command(name);
  if (!i || command_table()[*i].mode != Mode::Async) return false;
  entries_[*i].async = std::move(handler);
  return true;
}

std::optional<std::string> Dispatcher::missing_shared(const CommandSpec& spec) const {
  auto text = [&](std::string_view field) {
    std::string out = "state not managed for field `";
    out.append(field).append("` on command `").append(spec.name).append("`");
    return out;
  };
  if ((spec.uses & USES_APP_STATE) != 0 && (managed_ & USES_APP_STATE) == 0) {
    return text("state");
  }
  if ((spec.uses & USES_VELKA_ATTACH) != 0 && (managed_ & USES_VELKA_ATTACH) == 0) {
    return text(spec.name == "auth_sign_out" ? "velkaFiles" : "files");
  }
  return std::nullopt;
}

Reply Dispatcher::run_sync(const CommandSpec& spec, const Entry& entry, std::string_view caller,
                           const Body& body) const {
  if (auto missing = missing_shared(spec)) return Reply{false, json_string(*missing)};
  Args args;
  if (auto decoded = decode_args(spec, body, args, check_patch_); !decoded) {
    return Reply{false, json_string(decoded.error())};
  }
  if (auto guard = ensure_ui_caller(caller); !guard) return to_reply(unexpected(guard.error()));
  if (!entry.sync) return to_reply(unexpected(not_available_error()));
  return to_reply(guarded([&] { return entry.sync(args); }));
}

void Dispatcher::run_async(const CommandSpec& spec, const Entry& entry, std::string_view caller,
                           const Body& body, Completion done) const {
  if (auto missing = missing_shared(spec)) {
    done.send(Reply{false, json_string(*missing)});
    return;
  }
  Args args;
  if (auto decoded = decode_args(spec, body, args, check_patch_); !decoded) {
    done.send(Reply{false, json_string(decoded.error())});
    return;
  }
  if (auto guard = ensure_ui_caller(caller); !guard) {
    done(unexpected(guard.error()));
    return;
  }
  if (!entry.async) {
    done(unexpected(not_available_error()));
    return;
  }
  try {
    entry.async(std::move(args), std::move(done));
  } catch (...) {
    // The handler threw before handing its completion on; if it had, the completion answers
    // INTERNAL when it is dropped.
    done(unexpected(internal_error()));
  }
}

bool Dispatcher::invoke(const Request& request, Responder& responder) {
  auto index = find_command(request.name);
  if (!index) return false;
  const CommandSpec& spec = command_table()[*index];
  const Entry& entry = entries_[*index];
  if (spec.mode == Mode::Sync) {
    Reply reply = run_sync(spec, entry, request.caller, request.body);
    Responder r = std::move(responder);
    r(std::move(reply));
    return true;
  }
  // The task owns copies of what it needs; the request's views end with this call.
  post_([this, &spec, &entry, caller = std::string(request.caller), kind = request.body.kind,
         text = std::string(request.body.json), done = Completion(std::move(responder))]() mutable {
    const Body body{kind, text};
    run_async(spec, entry, caller, body, std::move(done));
  });
  return true;
}

void Dispatcher::dispatch(const Request& request, Responder responder) {
  if (invoke(request, responder)) return;
  responder(Reply{false, json_string(not_found_text(request.name))});
}

}  // namespace zovodevado::shell
