/*
 * Opens the app's single GTK window around a WebKit view, serves the page's assets through the
 * app's own URI scheme, and connects page messages to the command dispatcher. Every GTK or WebKit
 * callback gets its own heap-held weak pointer to the shared State, so a callback that fires after
 * the WebShell is gone finds nothing and falls back to an error or refusal. A page message must
 * pass the launch-key check. Built-in listen/unlisten messages keep a per-event counter that
 * deliver_event reads; all other commands go to the dispatcher, and its answer travels back
 * through PendingReply. emit_to, close and quit_main_loop queue their work with on_main instead of
 * touching GTK where they are called.
 */
#include "app/shell/web_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/logging.h"

namespace zovodevado::shell {

namespace {

// Fetches the named logger from app::logger on every call rather than holding it.
std::shared_ptr<spdlog::logger> log() {
  return app::logger("zovodevado::shell");
}

using MainTask = std::move_only_function<void()>;

// GSourceFunc half of on_main. It runs the boxed task once and catches any exception, since none
// may cross back into GLib's C code. G_SOURCE_REMOVE keeps the task from repeating; freeing the
// box is left to delete_main_task.
gboolean run_main_task(gpointer data) noexcept {
  auto* task = static_cast<MainTask*>(data);
  try {
    (*task)();
  } catch (...) {
    log()->error("a task on the window thread failed");
  }
  return G_SOURCE_REMOVE;
}

// Destroy notify paired with run_main_task: GLib calls it once it is done with the source, so each
// boxed task is deleted exactly once.
void delete_main_task(gpointer data) noexcept {
  delete static_cast<MainTask*>(data);
}

// Runs `task` on the main thread: at once when called there, else queued on its context.
void on_main(MainTask task) {
  // A null context means the global default context. The task is moved into a heap box because
  // GLib carries only a gpointer.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_main_task,
                             new MainTask(std::move(task)), &delete_main_task);
}

// The reply object of one page message and the script context its answer is made in. Answered
// and released on the main thread only.
class PendingReply {
 public:
  // Takes its own reference on both the reply and the script context, so they stay valid after the
  // signal handler returns and while a command runs elsewhere.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The moved-from object is left with null pointers and its destructor does nothing; this is how
  // the reply is handed into the dispatcher's callback without being answered twice.
  PendingReply(PendingReply&& o) noexcept
      : reply_(std::exchange(o.reply_, nullptr)), context_(std::exchange(o.context_, nullptr)) {}
  PendingReply& operator=(PendingReply&&) = delete;
  PendingReply(const PendingReply&) = delete;
  ~PendingReply() {
    // answer() and moving both null reply_, so only an object that was never answered or moved
    // gets past this check.
    if (reply_ == nullptr) return;
    // Never answered (a lost responder): release on the main thread with a failure.
    on_main(
        [r = Owned{std::exchange(reply_, nullptr), std::exchange(context_, nullptr)}]() mutable {
          // The same envelope shape answer() builds, so the page's promise settles with ok false
          // instead of staying pending.
          r.finish("{\"ok\":false,\"value\":\"internal\"}");
        });
  }

  // Any thread: resolves the page's promise with {ok, value}.
  void answer(bool ok, std::string_view value_json) {
    // value_json must already be JSON text and is pasted in unchanged. For example, answer(true,
    // "42") gives {"ok":true,"value":42}, and answer(false, "") gives {"ok":false,"value":null}.
    std::string envelope = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
    envelope.append(value_json.empty() ? std::string_view("null") : value_json).append("}");
    // Ownership moves into Owned before the task is queued, so this object's destructor later sees
    // null and sends no second failure.
    on_main([r = Owned{std::exchange(reply_, nullptr), std::exchange(context_, nullptr)},
             text = std::move(envelope)]() mutable { r.finish(text); });
  }

 private:
  // The pair of references carried into the main-thread task. It is move-only, so just one copy
  // holds them, and its destructor drops whatever finish did not.
  struct Owned {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    Owned(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
    Owned(Owned&& o) noexcept
        : reply(std::exchange(o.reply, nullptr)), context(std::exchange(o.context, nullptr)) {}
    Owned& operator=(Owned&&) = delete;
    // These releases happen only when finish never ran, for example if the queued task is
    // destroyed without being called.
    ~Owned() {
      if (reply != nullptr) webkit_script_message_reply_unref(reply);
      if (context != nullptr) g_object_unref(context);
    }
    // Parses the envelope text as JSON in the page's own script context. If parsing fails, the
    // page receives the error "internal" instead. Both references are then dropped and nulled, so
    // the destructor does not release them a second time.
    void finish(const std::string& text) {
      if (reply == nullptr) return;
      JSCValue* value = jsc_value_new_from_json(context, text.c_str());
      if (value != nullptr) {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, "internal");
      }
      webkit_script_message_reply_unref(std::exchange(reply, nullptr));
      g_object_unref(std::exchange(context, nullptr));
    }
  };

  // Null once answered or moved from.
  WebKitScriptMessageReply* reply_ = nullptr;
  JSCContext* context_ = nullptr;
};

}  // namespace

// Shared by the WebShell, which owns it, and by every registered callback, which holds it only
// weakly.
struct WebShell::State {
  ShellOptions options;
  // Made fresh on each open; it is passed to bridge_script and compared against each page
  // message's key.
  std::string launch_key;
  // Computed once from the primary monitor when the window is opened.
  WindowSize size;
  // Main thread only.
  GtkWidget* window = nullptr;
  // Nulled by destroyed(), after which deliver_event does nothing and handle_message passes an
  // empty page URI.
  WebKitWebView* view = nullptr;
  // Maps each event name to the page's listen calls minus its unlisten calls. An entry is erased
  // when its count reaches zero, and the whole map is cleared on each new page commit and on
  // destroy. std::less<> allows lookup without building a key string.
  std::map<std::string, int, std::less<>> listening;
  // Keyed by the drag context's address, so the data-received and drop signals of one drag meet in
  // the same entry.
  DropTracker drops;
  // Set by the first accepted message; it is used only for a debug log.
  bool page_connected = false;

  void serve(WebKitURISchemeRequest* request);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_builtin(const PageMessage& message, PendingReply pending);
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void deliver_event(const std::string& name, const std::string& payload);
  void destroyed();
};

namespace {

using Weak = std::weak_ptr<WebShell::State>;

// Each registration gets its own heap weak pointer, freed by the matching destroy notify:
// delete_weak for the scheme handler, delete_weak_closure for signal closures. Because it is weak,
// a lingering callback does not keep State alive.
Weak* new_weak(const std::shared_ptr<WebShell::State>& s) {
  return new Weak(s);
}
void delete_weak(gpointer data) noexcept {
  delete static_cast<Weak*>(data);
}
// Same as delete_weak, with the GClosureNotify signature that g_signal_connect_data requires.
void delete_weak_closure(gpointer data, GClosure*) noexcept {
  delete static_cast<Weak*>(data);
}
// Returns null once the State has been released.
std::shared_ptr<WebShell::State> lock(gpointer data) {
  return static_cast<Weak*>(data)->lock();
}

// Every path finishes the request. A closed window gives G_IO_ERROR_CLOSED, and an exception gives
// G_IO_ERROR_FAILED.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  try {
    auto state = lock(data);
    if (!state) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The window is closed.");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    state->serve(request);
  } catch (...) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

// Returns FALSE, reporting the message unhandled, only when State is gone. Otherwise the reply has
// been taken.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) noexcept {
  auto state = lock(data);
  if (!state) return FALSE;
  try {
    state->handle_message(value, reply);
  } catch (...) {
    log()->error("a page message could not be handled");
    webkit_script_message_reply_return_error_message(reply, "internal");
  }
  return TRUE;
}

// When State is gone or decide throws, control falls through to the refusal below.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) noexcept {
  auto state = lock(data);
  try {
    if (state) return state->decide(decision, type);
  } catch (...) {
    // Fall through to refusing: a navigation we could not judge is not followed.
  }
  // Response decisions keep WebKit's default handling; only navigation-type decisions are ignored.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept {
  return nullptr;  // no second window, ever
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept {
  auto state = lock(data);
  if (!state) return;
  // A new document has no listeners yet; the old page's subscriptions are gone with it.
  if (event == WEBKIT_LOAD_COMMITTED) state->listening.clear();
  if (event == WEBKIT_LOAD_FINISHED) log()->debug("page loaded");
}

// Joins the dropped URIs into newline-terminated text for paths_from_uri_list, then hands the
// paths to drops under this drag's key. Only a present, non-empty result from drops reaches
// on_files_dropped.
void on_drag_data(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data, guint,
                  guint, gpointer user) noexcept {
  auto state = lock(user);
  if (!state) return;
  try {
    std::string list;
    // Each URI is followed by "\n", so two URIs u1 and u2 become "u1\nu2\n". The array is freed
    // with g_strfreev.
    if (gchar** uris = gtk_selection_data_get_uris(data); uris != nullptr) {
      for (gchar** u = uris; *u != nullptr; ++u)
        list.append(*u).append("\n");
      g_strfreev(uris);
    }
    auto dropped = state->drops.data_received(reinterpret_cast<std::uintptr_t>(drag),
                                              paths_from_uri_list(list));
    if (dropped && !dropped->empty() && state->options.on_files_dropped) {
      state->options.on_files_dropped(std::move(*dropped));
    }
  } catch (...) {
    log()->warn("dropped files could not be taken");
  }
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer user) noexcept {
  auto state = lock(user);
  if (!state) return FALSE;
  try {
    // Uses the same key as on_drag_data, so the paths gathered for this drag can be released here.
    auto dropped = state->drops.dropped(reinterpret_cast<std::uintptr_t>(drag));
    if (dropped && !dropped->empty() && state->options.on_files_dropped) {
      state->options.on_files_dropped(std::move(*dropped));
    }
  } catch (...) {
    log()->warn("dropped files could not be taken");
  }
  return FALSE;  // the web view handles the drop for the page as well
}

// Even when State is already gone, this still quits the main loop, so the process is not left
// running with no window.
void on_window_destroy(GtkWidget*, gpointer data) noexcept {
  auto state = lock(data);
  if (!state) {
    gtk_main_quit();
    return;
  }
  state->destroyed();
}

}  // namespace

// Looks up only URIs of the app origin. Any other origin, or a path serve_asset does not know,
// ends in a NOT_FOUND error.
void WebShell::State::serve(WebKitURISchemeRequest* request) {
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  const std::string_view uri = uri_text != nullptr ? uri_text : "";
  std::optional<ServedAsset> served;
  if (is_app_origin(uri)) served = serve_asset(*options.assets, app_uri_path(uri));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found.");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto length = static_cast<gint64>(served->bytes.size());
  // g_bytes_new copies the data, so `served` may go out of scope. The memory stream holds its own
  // reference, which is why the GBytes is released at once.
  GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                served->security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops our reference after handing the response to the request.
  g_object_unref(response);
}

void WebShell::State::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Built first, so the reply is held by a reference before any parsing. A path that neither
  // answers nor moves it still settles the promise through the destructor.
  PendingReply pending(reply, jsc_value_get_context(value));
  std::optional<PageMessage> message;
  // Serializes the JS value with no indentation. A null result leaves `message` empty, and the
  // message is then refused.
  if (char* json = jsc_value_to_json(value, 0); json != nullptr) {
    message = parse_page_message(json);
    g_free(json);
  }
  // Passes an empty page URI to accept_page_message when the view is gone or has no URI.
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (!message || !accept_page_message(page != nullptr ? page : "", message->key, launch_key)) {
    // A subframe, a page of another origin or a message without this launch's key.
    log()->warn("refused a page message that did not come from the app's page");
    pending.answer(false, forbidden_error().to_json());
    return;
  }
  if (!page_connected) {
    page_connected = true;
    log()->debug("first page message");
  }
  // Commands with BUILTIN_PREFIX are handled here on the main thread; all others go to the
  // dispatcher.
  if (message->cmd.starts_with(BUILTIN_PREFIX)) {
    handle_builtin(*message, std::move(pending));
    return;
  }
  // A message flagged as bytes gets Body::bytes() and its args are not passed on.
  const Request request{WEBVIEW_LABEL, message->cmd,
                        message->bytes ? Body::bytes() : Body::from_json(message->args)};
  // The callback owns the pending reply. If the dispatcher calls it, answer queues the envelope to
  // the main thread; if the dispatcher drops it uncalled, the destructor sends the failure.
  options.dispatcher->dispatch(
      request, [p = std::move(pending)](Reply r) mutable { p.answer(r.ok, r.json); });
}

// Only plugin:event|listen and plugin:event|unlisten are served, and only after is_granted allows
// them for this window and view. Example: listen "x" twice, then unlisten once, leaves a count of
// 1, so events still arrive; a second unlisten erases the entry. Unlisten of a name with no entry
// still answers ok.
void WebShell::State::handle_builtin(const PageMessage& message, PendingReply pending) {
  if (!is_granted(message.cmd, WINDOW_LABEL, WEBVIEW_LABEL)) {
    pending.answer(false, json_string(not_allowed_text(message.cmd)));
    return;
  }
  const bool listen = message.cmd == "plugin:event|listen";
  const bool unlisten = message.cmd == "plugin:event|unlisten";
  if (!listen && !unlisten) {
    std::string text = message.cmd;
    text.append(" is not available");
    pending.answer(false, json_string(text));
    return;
  }
  // Parses with no callback and exceptions off. Malformed JSON yields a discarded value, which is
  // not an object, so it ends in the invalid-args answer.
  nlohmann::json args = nlohmann::json::parse(message.args, nullptr, false);
  const auto event = args.is_object() ? args.find("event") : args.end();
  if (!args.is_object() || event == args.end() || !event->is_string()) {
    pending.answer(false, json_string("invalid args `event` for command `" + message.cmd + "`"));
    return;
  }
  const std::string name = event->get<std::string>();
  if (listen) {
    listening[name] += 1;
  } else if (auto it = listening.find(name); it != listening.end() && --it->second <= 0) {
    listening.erase(it);
  }
  pending.answer(true, "null");
}

// Judges only navigation and new-window actions, through decide_navigation. OpenInBrowser keeps
// the view where it is and passes the URI to open_in_browser when that callback is set.
gboolean WebShell::State::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const NavigationRequest nav{uri != nullptr ? uri : "",
                              type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                              webkit_navigation_action_is_user_gesture(action) != FALSE};
  const NavigationVerdict verdict = decide_navigation(nav);
  // Logs the verdict as its number, never the URI.
  log()->debug("navigation: new window {}, user gesture {}, verdict {}", nav.new_window,
               nav.user_gesture, static_cast<int>(verdict));
  switch (verdict) {
    case NavigationVerdict::Allow:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::OpenInBrowser:
      webkit_policy_decision_ignore(decision);
      if (options.open_in_browser) options.open_in_browser(std::string(nav.uri));
      return TRUE;
    case NavigationVerdict::Deny:
      break;
  }
  log()->warn("refused a navigation away from the app's page");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Runs on the main thread, queued by emit_to. An event is dropped when the page has no listener
// for it. The script is evaluated with no callback, so its result and any script error are
// ignored.
void WebShell::State::deliver_event(const std::string& name, const std::string& payload) {
  if (view == nullptr) return;
  auto it = listening.find(name);
  if (it == listening.end() || it->second <= 0) return;
  const std::string script = event_script(name, payload);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Clears the pointers first, so tasks still queued (deliver_event, close) find nothing to act on.
// Exceptions from on_destroyed are caught so that gtk_main_quit still runs.
void WebShell::State::destroyed() {
  window = nullptr;
  view = nullptr;
  listening.clear();
  if (options.on_destroyed) {
    try {
      options.on_destroyed();
    } catch (...) {
      log()->error("the shutdown failed");
    }
  }
  gtk_main_quit();
}

bool init_gtk() {
  // With null argc and argv, GTK parses no command-line options; this returns false when GTK
  // cannot start, for example with no display.
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

void run_main_loop() {
  // Blocks until gtk_main_quit is called, normally from destroyed().
  gtk_main();
}

void quit_main_loop() {
  // Queued, so it can be called from any thread. The level check means gtk_main_quit is not called
  // when no loop is running.
  on_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// Requires both assets and dispatcher, and refuses without them. Every object is built and
// connected before the first page load.
Result<std::shared_ptr<WebShell>> WebShell::open(ShellOptions options) {
  if (options.assets == nullptr || options.dispatcher == nullptr) {
    return unexpected(PublicError("window", "The window could not be opened."));
  }
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->launch_key = new_launch_key();

  std::optional<MonitorSize> monitor;
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display); primary != nullptr) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(primary, &area);  // logical pixels
      // Geometry is in logical pixels, so it is scaled up, with a scale of at least 1. Example:
      // 1920x1080 at scale 2 gives a MonitorSize of 3840x2160 with scale 2.0.
      const int scale = std::max(1, gdk_monitor_get_scale_factor(primary));
      monitor =
          MonitorSize{static_cast<std::int64_t>(area.width) * scale,
                      static_cast<std::int64_t>(area.height) * scale, static_cast<double>(scale)};
    }
  }
  state->size = window_size_for(monitor);

  // The web context: the app scheme (secure, CORS-enabled) and where local storage lives.
  WebKitWebsiteDataManager* data = nullptr;
  // With a data folder, storage persists there and the cache goes under its "cache" subfolder.
  // Without one, the data manager is ephemeral.
  if (state->options.web_data_dir) {
    const std::string base = state->options.web_data_dir->string();
    const std::string cache = (*state->options.web_data_dir / "cache").string();
    data = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr));
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(APP_SCHEME);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_scheme_request,
                                         new_weak(state), &delete_weak);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // Scripts before the page's own, top frame only: the language, the extras, then the bridge.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::vector<std::string> scripts;
  if (auto lang = language_script(state->options.language)) scripts.push_back(std::move(*lang));
  for (const auto& extra : state->options.extra_scripts)
    scripts.push_back(extra);
  // The bridge script receives this launch's key, and accept_page_message later checks it on every
  // message.
  scripts.push_back(bridge_script(state->launch_key));
  for (const auto& source : scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  const std::string handler(MESSAGE_HANDLER);
  // A null world name registers the handler in the default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  // The detailed signal name makes only this handler's messages reach on_script_message.
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(&on_script_message), new_weak(state),
                        &delete_weak_closure, GConnectFlags{});

  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                   "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  if (view_widget == nullptr) {
    return unexpected(PublicError("window", "The window could not be opened."));
  }
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  gtk_widget_set_name(view_widget, std::string(WEBVIEW_LABEL).c_str());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Pages may not open windows from script, and the inspector is turned off.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  g_signal_connect_data(view, "decide-policy", G_CALLBACK(&on_decide_policy), new_weak(state),
                        &delete_weak_closure, GConnectFlags{});
  // The create handler needs no State, so it is connected plainly with no data.
  g_signal_connect(view, "create", G_CALLBACK(&on_create), nullptr);
  g_signal_connect_data(view, "load-changed", G_CALLBACK(&on_load_changed), new_weak(state),
                        &delete_weak_closure, GConnectFlags{});
  g_signal_connect_data(view, "drag-data-received", G_CALLBACK(&on_drag_data), new_weak(state),
                        &delete_weak_closure, GConnectFlags{});
  g_signal_connect_data(view, "drag-drop", G_CALLBACK(&on_drag_drop), new_weak(state),
                        &delete_weak_closure, GConnectFlags{});

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) {
    // The view was never added to a container, so it is sunk and then released, which destroys it.
    g_object_ref_sink(view_widget);
    g_object_unref(view_widget);
    return unexpected(PublicError("window", "The window could not be opened."));
  }
  gtk_widget_set_name(window, std::string(WINDOW_LABEL).c_str());
  gtk_window_set_role(GTK_WINDOW(window), std::string(WINDOW_LABEL).c_str());
  gtk_window_set_title(GTK_WINDOW(window), std::string(WINDOW_TITLE).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), state->size.width, state->size.height);
  GdkGeometry hints{};
  hints.min_width = state->size.min_width;
  hints.min_height = state->size.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  g_signal_connect_data(window, "destroy", G_CALLBACK(&on_window_destroy), new_weak(state),
                        &delete_weak_closure, GConnectFlags{});

  // Stored only once the window is fully built; destroyed() nulls them again.
  state->window = window;
  state->view = view;
  const std::string start(APP_START_URL);
  // The load starts before the window is shown; its load-committed event clears `listening`.
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  return std::shared_ptr<WebShell>(new WebShell(std::move(state)));
}

WebShell::~WebShell() = default;

// Labels other than the web view succeed without sending anything. The weak capture makes events
// for a closed shell vanish.
Status WebShell::emit_to(std::string_view label, std::string name, std::string payload) {
  if (label != WEBVIEW_LABEL) return {};
  on_main([weak = Weak(state_), name = std::move(name), payload = std::move(payload)] {
    if (auto s = weak.lock()) s->deliver_event(name, payload);
  });
  return {};
}

Status WebShell::emit_all(std::string name, std::string payload) {
  return emit_to(WEBVIEW_LABEL, std::move(name), std::move(payload));
}

void WebShell::close() {
  // Queued to the main thread. Destroying the window leads to on_window_destroy, then destroyed(),
  // which quits the main loop.
  on_main([weak = Weak(state_)] {
    auto s = weak.lock();
    if (s && s->window != nullptr) gtk_widget_destroy(s->window);
  });
}

WindowSize WebShell::size() const {
  // The size chosen at open; it does not follow later resizes by the user.
  return state_->size;
}

Status open_url_in_browser(const std::string& url) {
  const std::string_view u = url;
  const bool web = u.starts_with("http://") || u.starts_with("https://") ||
                   u.starts_with("HTTP://") || u.starts_with("HTTPS://");
  if (!web) return unexpected(PublicError("open_failed", "The page could not be opened."));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) == FALSE) {
    if (error != nullptr) g_error_free(error);
    return unexpected(PublicError("open_failed", "The page could not be opened."));
  }
  return {};
}

}  // namespace zovodevado::shell
