#pragma once
// The rules of the window and its page that need no GTK: the app's origin, which navigations the
// web view follows, which page messages reach the dispatcher (main frame of our origin with the
// per-launch key only), the grant of the shell's own built-in calls, the window's size, the
// scripts put into the page before its own, and which dragged files count as dropped.
//
// Pure functions and small value types; safe on any thread. DropTracker is used on the main
// thread only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/locale.h"

namespace zovodevado::shell {

// The page is served under this scheme and host; its origin is "zovodevado://localhost".
inline constexpr std::string_view APP_SCHEME = "zovodevado";
inline constexpr std::string_view APP_HOST = "localhost";
inline constexpr std::string_view APP_START_URL = "zovodevado://localhost/index.html";
// The name under which the page posts its messages (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view MESSAGE_HANDLER = "zovodevado";

inline constexpr std::string_view WINDOW_LABEL = "main";
inline constexpr std::string_view WEBVIEW_LABEL = "ui";
inline constexpr std::string_view WINDOW_TITLE = "ZovodeVado";

// Whether the URI's scheme and host are the app's own (any path, query or fragment).
bool is_app_origin(std::string_view uri);
// The path of an app URI, without query and fragment, still percent-encoded ("/" when empty).
std::string app_uri_path(std::string_view uri);

enum class NavigationVerdict : std::uint8_t { Allow, OpenInBrowser, Deny };

struct NavigationRequest {
  std::string_view uri;
  bool new_window = false;    // window.open, target="_blank"
  bool user_gesture = false;  // a click or key press started it
};

// Navigations stay on the app's origin (about:blank and about:srcdoc frames included); an http or
// https link the user followed goes to the system browser; everything else, and every new window,
// is refused.
NavigationVerdict decide_navigation(const NavigationRequest& request);

// 32 random bytes as 64 lower-case hexadecimal characters: the key only the top frame receives.
std::string new_launch_key();

// A page message as the bridge posts it: {"key": text, "cmd": text, "args": JSON text or null,
// "bytes": bool}. None when it has another shape.
struct PageMessage {
  std::string key;
  std::string cmd;
  std::string args = "{}";  // the argument object's JSON text
  bool bytes = false;       // the page sent raw bytes
};
std::optional<PageMessage> parse_page_message(std::string_view json);

// Whether a message may reach the dispatcher: the web view shows a page of the app's origin and
// the message carries this launch's key (compared in constant time).
bool accept_page_message(std::string_view page_uri, std::string_view sent_key,
                         std::string_view launch_key);

// The shell's own built-in calls are named "plugin:<module>|<command>".
inline constexpr std::string_view BUILTIN_PREFIX = "plugin:";
// The granted built-in calls, sorted by key.
std::span<const std::string_view> command_grant();
// Whether the built-in call is granted to that window and web view (labels compared exactly).
bool is_granted(std::string_view command, std::string_view window_label,
                std::string_view webview_label);
// The refusal text of a built-in call that is not granted.
std::string not_allowed_text(std::string_view command);

// ---- Window size ----

struct MonitorSize {
  std::int64_t width = 0;   // physical pixels
  std::int64_t height = 0;  // physical pixels
  double scale = 1.0;
};
struct WindowSize {
  int width = 0;  // logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
// 0.94 of the monitor's logical width and its height less 140, clamped to 640..1180 by 440..780;
// 1180 by 780 without a monitor. The minimum is capped at 860 by 560.
WindowSize window_size_for(std::optional<MonitorSize> primary);

// ---- Scripts run before the page's own ----

// "window.__TOVIRA_LANG__ = 'es';" (or 'en'); none when no language was found.
std::optional<std::string> language_script(std::optional<base::UiLanguage> language);

// The self-test globals from the values of ZOVODEVADO_E2E (the phase) and ZOVODEVADO_E2E_SCALE;
// none when the phase is unset or blank. Only self-test builds use it.
std::optional<std::string> self_test_script(const char* phase, const char* scale);

// The bridge: window.__ZOVODEVADO__ = { core: { invoke }, event: { listen } } with the key in a
// closure, installed only in a top-level document of the app's origin.
std::string bridge_script(std::string_view launch_key);
// The script that hands one event to the page's listeners; the payload is JSON text.
std::string event_script(std::string_view event_name, std::string_view payload_json);

// ---- Dropped files ----

// The file paths of a text/uri-list (file: URIs only; comments and other schemes skipped).
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// Tells a drop from a drag that only passes over: the web view asks for the dragged data while
// it moves as well, so the data is kept per drag and handed on only when the drop comes.
class DropTracker {
 public:
  // The dragged data arrived for drag `drag_id`. Answers the paths when it completes a drop.
  std::optional<std::vector<std::string>> data_received(std::uintptr_t drag_id,
                                                        std::vector<std::string> paths);
  // The drag `drag_id` was dropped. Answers the paths when its data is already here.
  std::optional<std::vector<std::string>> dropped(std::uintptr_t drag_id);

 private:
  std::uintptr_t drag_ = 0;
  std::optional<std::vector<std::string>> paths_;
  bool drop_pending_ = false;
};

}  // namespace zovodevado::shell
