#pragma once
// The command dispatcher: the one function the shell hands every page request to. It finds the
// command by name in the command table, decodes the arguments, applies the "ui" guard and runs the
// command's handler, synchronously on the calling thread or as a task on the shared runtime, and
// answers through the request's responder exactly once.
//
// Order of checks for a command (a wrong argument is reported before a wrong caller):
//   shared objects handed to the shell? -> arguments decoded in declared order -> caller is "ui"
//   -> the handler (or the fixed "not available" failure while no handler is registered).
//
// Handlers are registered by name by the subsystems that own the commands, before the page is
// served; the mode of a handler must be the table's. A command without a handler still exists:
// it decodes, guards and then answers NOT_AVAILABLE, so the page always sees the whole surface.
//
// Threads: register handlers and call set_managed before the first request; afterwards invoke()
// may be called from the thread that delivers the page's requests. Synchronous handlers run on
// that thread; asynchronous ones on whatever the runtime poster runs them on, and may complete
// from any thread. Exceptions thrown by handlers stop here and become INTERNAL failures.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/args.h"
#include "app/shell/command_table.h"
#include "core/base/error.h"

namespace zovodevado::shell {

// The label of the only web view that may call commands.
inline constexpr std::string_view UI_LABEL = "ui";

// One request as the shell delivers it. The views need to live only for the invoke() call.
struct Request {
  std::string_view caller;  // the calling web view's label
  std::string_view name;    // the command name, as sent
  Body body;
};

// The one answer to a request: success with the reply's JSON text, or failure with a JSON value
// (a PublicError object, or a JSON string for argument and shell failures).
struct Reply {
  bool ok = true;
  std::string json;
  friend bool operator==(const Reply&, const Reply&) = default;
};

using Responder = std::move_only_function<void(Reply)>;

// Answers an asynchronous command exactly once, from any thread. Dropping it unanswered answers
// INTERNAL, so the page's call never hangs.
class Completion {
 public:
  Completion() = default;
  explicit Completion(Responder responder) : responder_(std::move(responder)) {}
  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&& other) noexcept;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion();

  // A success carrying the reply's JSON text (see replies.h), or the command's failure.
  void operator()(Result<std::string> result);
  void fail(const PublicError& e) { (*this)(unexpected(e)); }
  // Hands over a reply as it stands (the dispatcher's own failures are JSON strings).
  void send(Reply reply);
  bool answered() const { return !responder_; }

 private:
  Responder responder_;
};

using SyncHandler = std::function<Result<std::string>(Args&)>;
using AsyncHandler = std::function<void(Args&&, Completion)>;
// Runs a task on the shared asynchronous runtime.
using Post = std::function<void(std::move_only_function<void()>)>;

// The failure of the guard, of a command without a handler, and of an escaped exception.
PublicError forbidden_error();      // {"forbidden", "Not allowed."}
PublicError not_available_error();  // {"not_available", ...}
PublicError internal_error();       // {"internal", ...}

// The not-found text the page receives for an unknown name: "Command {name} not found".
std::string not_found_text(std::string_view name);
// A plain text as the JSON string of a failure reply.
std::string json_string(std::string_view text);

// The "ui" guard: nothing when the caller is the web view "ui", else the forbidden failure.
Status ensure_ui_caller(std::string_view caller);

class Dispatcher {
 public:
  explicit Dispatcher(Post post);

  // Registers the work of a command. False when the name is not a command or its mode differs.
  bool on_sync(std::string_view name, SyncHandler handler);
  bool on_async(std::string_view name, AsyncHandler handler);
  // Marks shared objects (USES_APP_STATE, USES_VELKA_ATTACH) as handed to the shell; commands
  // that use one before that fail with the shell's not-managed text.
  void set_managed(std::uint8_t uses) { managed_ |= uses; }
  // How a SettingsPatch argument is checked while decoding; the settings record's reader unless
  // replaced.
  void set_patch_check(PatchCheck check) { check_patch_ = check; }

  // True when the name is a command: the responder then gets (or, for an asynchronous command,
  // will get) exactly one reply. False, with the responder untouched, when it is not.
  bool invoke(const Request& request, Responder& responder);
  // invoke(), answering an unknown name with the not-found text, as the shell does.
  void dispatch(const Request& request, Responder responder);

 private:
  struct Entry {
    SyncHandler sync;
    AsyncHandler async;
  };
  // The shared-object check of the wrapper: the failure text when one is missing.
  std::optional<std::string> missing_shared(const CommandSpec& spec) const;
  Reply run_sync(const CommandSpec& spec, const Entry& entry, std::string_view caller,
                 const Body& body) const;
  void run_async(const CommandSpec& spec, const Entry& entry, std::string_view caller,
                 const Body& body, Completion done) const;

  Post post_;
  std::vector<Entry> entries_;
  std::uint8_t managed_ = 0;
  PatchCheck check_patch_ = nullptr;
};

// Turns a command's result into its reply: the JSON text, or the PublicError's JSON object.
Reply to_reply(Result<std::string> result);

}  // namespace zovodevado::shell
