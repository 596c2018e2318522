/*
 * Implements the shell's page rules without GTK: origin checks on URIs, the navigation verdict,
 * the launch key and the checks on messages the page posts, the sorted grant of built-in calls,
 * window sizing from the primary monitor, and the text of the scripts injected before the page's
 * own. The launch key links three steps: new_launch_key makes it, bridge_script bakes it into the
 * page's closure, and each posted message is parsed by parse_page_message and then compared
 * against it by accept_page_message. DropTracker keeps per-drag state so that dropped paths come
 * out once, whichever of the data or the drop arrives first.
 */
#include "app/shell/page_policy.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/base/json/writer.h"

namespace zovodevado::shell {

namespace {

// "zovodevado://localhost" followed by the end, "/", "?" or "#".
bool has_prefix_then_boundary(std::string_view uri, std::string_view prefix) {
  if (!uri.starts_with(prefix)) return false;
  if (uri.size() == prefix.size()) return true;
  const char next = uri[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string app_origin() {
  std::string out(APP_SCHEME);
  out.append("://").append(APP_HOST);
  return out;
}

// Only A to Z are folded; every other byte, non-ASCII included, passes through unchanged, so the
// result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The grant: the default sets of the shell's nine core modules. The page itself uses only the
// event module's listen and unlisten; the others are granted but this shell does not offer them.
constexpr std::string_view GRANT[] = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// The @SCHEME@, @HOST@, @HANDLER@ and @KEY@ markers are filled in by bridge_script. The script
// returns early outside the top window, off the app's origin, or without the message handler, so
// frames and other pages never receive the key. invoke resolves with reply.value only when
// reply.ok is true. listen registers with the host first and stores the handler only after the
// host agrees; its unlisten calls the host only when the handler was still stored, so a second
// call does nothing. emit copies the listeners before calling them and logs a handler's exception
// without stopping the rest.
constexpr std::string_view BRIDGE_TEMPLATE = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  if (location.protocol !== '@SCHEME@:' || location.host !== '@HOST@') return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.@HANDLER@;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var KEY = '@KEY@';
  var listeners = new Map();
  var nextId = 1;

  function invoke(cmd, args) {
    var message = { key: KEY, cmd: String(cmd), args: null, bytes: false };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message.bytes = true;
    } else {
      var text = stringify(args === undefined ? {} : args);
      message.args = typeof text === 'string' ? text : '{}';
    }
    return post(message).then(function (reply) {
      if (reply && reply.ok === true) return reply.value;
      throw reply ? reply.value : { code: 'internal', message: '' };
    });
  }

  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return Promise.reject({ code: '', message: 'The event handler is not a function.' });
    }
    var name = String(event);
    var id = nextId++;
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      var set = listeners.get(name);
      if (!set) {
        set = new Map();
        listeners.set(name, set);
      }
      set.set(id, handler);
      return function unlisten() {
        var current = listeners.get(name);
        if (!current || !current.delete(id)) return;
        invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(function () {});
      };
    });
  }

  Object.defineProperty(window, '__ZOVODEVADO_EMIT__', { value: emit });
  Object.defineProperty(window, '__ZOVODEVADO__', {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen }),
    }),
    enumerable: true,
  });
})();
)JS";

// Searching resumes after the inserted text, so a replacement that contains the marker is not
// expanded again: replacing "@K@" with "x@K@" in "a@K@" gives "ax@K@" and stops.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Wraps the text as a JSON string literal through the shared writer, so quotes, backslashes and
// control characters are escaped before the result is placed into a generated script.
std::string js_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

}  // namespace

bool is_app_origin(std::string_view uri) {
  return has_prefix_then_boundary(uri, app_origin());
}

std::string app_uri_path(std::string_view uri) {
  if (!is_app_origin(uri)) return "/";
  std::string_view rest = uri.substr(app_origin().size());
  const auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.empty()) return "/";
  return std::string(rest);
}

NavigationVerdict decide_navigation(const NavigationRequest& request) {
  const std::string_view uri = request.uri;
  const std::string scheme = lower_ascii(uri.substr(0, uri.find(':')));
  const bool web =
      uri.find(':') != std::string_view::npos && (scheme == "http" || scheme == "https");
  // New windows are decided first, so even an app-origin URI opened in a new window is denied;
  // only a web link the user started goes to the browser.
  if (request.new_window) {
    return web && request.user_gesture ? NavigationVerdict::OpenInBrowser : NavigationVerdict::Deny;
  }
  if (is_app_origin(uri) || uri == "about:blank" || uri == "about:srcdoc") {
    return NavigationVerdict::Allow;
  }
  // A web navigation the user did not start, such as a script redirect, is denied rather than
  // opened, as is any other scheme such as file: or mailto:.
  if (web && request.user_gesture) return NavigationVerdict::OpenInBrowser;
  return NavigationVerdict::Deny;
}

std::string new_launch_key() {
  unsigned char bytes[32];
  // sodium_bin2hex writes 64 hex digits plus a terminating NUL, hence the 65-byte buffer; the
  // string keeps only the 64 digits.
  randombytes_buf(bytes, sizeof bytes);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, 64);
}

std::optional<PageMessage> parse_page_message(std::string_view json_text) {
  // With exceptions disabled, malformed text yields a discarded value instead of throwing; valid
  // JSON that is not an object, such as an array, is refused too.
  nlohmann::json v = nlohmann::json::parse(json_text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto key = v.find("key");
  auto cmd = v.find("cmd");
  if (key == v.end() || !key->is_string() || cmd == v.end() || !cmd->is_string()) {
    return std::nullopt;
  }
  PageMessage m;
  m.key = key->get<std::string>();
  m.cmd = cmd->get<std::string>();
  // A missing or non-boolean bytes field leaves bytes false.
  if (auto bytes = v.find("bytes"); bytes != v.end() && bytes->is_boolean()) {
    m.bytes = bytes->get<bool>();
  }
  // An args field that is not a string, including the null the bridge sends with raw bytes, leaves
  // the text "{}".
  if (auto args = v.find("args"); args != v.end() && args->is_string()) {
    m.args = args->get<std::string>();
  } else if (!m.bytes) {
    m.args = "{}";
  }
  return m;
}

bool accept_page_message(std::string_view page_uri, std::string_view sent_key,
                         std::string_view launch_key) {
  if (!is_app_origin(page_uri)) return false;
  // An empty launch key would match an empty sent key, so it is refused outright; lengths are
  // compared first because sodium_memcmp compares a fixed count of bytes and returns 0 only when
  // all of them are equal.
  if (launch_key.empty() || sent_key.size() != launch_key.size()) return false;
  return sodium_memcmp(sent_key.data(), launch_key.data(), launch_key.size()) == 0;
}

std::span<const std::string_view> command_grant() {
  return GRANT;
}

// Labels must equal WINDOW_LABEL and WEBVIEW_LABEL exactly, so no other window or web view is
// granted anything. std::binary_search needs GRANT kept sorted in byte order; an entry inserted
// out of order may not be found.
bool is_granted(std::string_view command, std::string_view window_label,
                std::string_view webview_label) {
  if (window_label != WINDOW_LABEL || webview_label != WEBVIEW_LABEL) return false;
  return std::binary_search(std::begin(GRANT), std::end(GRANT), command);
}

// For example, "plugin:menu|new" gives "plugin:menu|new not allowed".
std::string not_allowed_text(std::string_view command) {
  std::string out(command);
  out.append(" not allowed");
  return out;
}

WindowSize window_size_for(std::optional<MonitorSize> primary) {
  WindowSize size{1180, 780, 0, 0};
  // A missing monitor, or a scale that is zero, negative, NaN or infinite, keeps 1180 by 780.
  if (primary && primary->scale > 0 && std::isfinite(primary->scale)) {
    const double w = static_cast<double>(primary->width) / primary->scale;
    const double h = static_cast<double>(primary->height) / primary->scale;
    // A 1280 by 800 monitor at scale 1.25 is 1024 by 640 logical, giving width floor(962.56) = 962
    // and height 640 - 140 = 500, both inside their ranges.
    const double width = std::clamp(std::floor(0.94 * w), 640.0, 1180.0);
    const double height = std::clamp(std::floor(h - 140.0), 440.0, 780.0);
    size.width = static_cast<int>(width);
    size.height = static_cast<int>(height);
  }
  // The minimum never exceeds the window itself: in that example it is 860 by 500, not 860 by 560.
  size.min_width = std::min(size.width, 860);
  size.min_height = std::min(size.height, 560);
  return size;
}

std::optional<std::string> language_script(std::optional<base::UiLanguage> language) {
  if (!language) return std::nullopt;
  std::string out = "window.__TOVIRA_LANG__ = '";
  // Any value other than Spanish yields 'en'.
  out.append(*language == base::UiLanguage::Spanish ? "es" : "en").append("';");
  return out;
}

std::optional<std::string> self_test_script(const char* phase, const char* scale) {
  if (phase == nullptr) return std::nullopt;
  const std::string_view p = phase;
  // An empty or whitespace-only phase gives none, the same as an unset variable.
  if (p.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  // The phase is escaped as a JSON string literal, so quotes or newlines in it keep the script
  // valid.
  std::string out = "window.__TOVIRA_E2E__ = " + js_string(p) + ";";
  if (scale != nullptr) {
    char* end = nullptr;
    const double factor = std::strtod(scale, &end);
    // The scale is added only when the whole text parses as a finite positive number: "1.5" is
    // kept, while "1.5x", "0", "-2" and "inf" are dropped without notice. std::to_string prints
    // six decimals, so 1.5 is written as 1.500000.
    if (end != scale && *end == '\0' && std::isfinite(factor) && factor > 0) {
      out.append(" window.__TOVIRA_E2E_SCALE__ = ").append(std::to_string(factor)).append(";");
    }
  }
  return out;
}

std::string bridge_script(std::string_view launch_key) {
  std::string out(BRIDGE_TEMPLATE);
  // None of the substituted values contains a marker, so the order of these replacements does not
  // change the result.
  replace_all(out, "@SCHEME@", APP_SCHEME);
  replace_all(out, "@HOST@", APP_HOST);
  replace_all(out, "@HANDLER@", MESSAGE_HANDLER);
  // The key is hexadecimal, so it needs no escaping inside the quotes.
  replace_all(out, "@KEY@", launch_key);
  return out;
}

std::string event_script(std::string_view event_name, std::string_view payload_json) {
  // The guard makes the script do nothing where the bridge did not install itself. payload_json is
  // inserted as it stands, so the caller must pass valid JSON text; only the event name is
  // escaped.
  std::string out = "window.__ZOVODEVADO_EMIT__ && window.__ZOVODEVADO_EMIT__(";
  out.append(js_string(event_name)).append(", ").append(payload_json).append(");");
  return out;
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Lines are split on LF with a trailing CR removed, so both CRLF and bare LF line ends are read.
  while (start < uri_list.size()) {
    auto end = uri_list.find('\n', start);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string_view line = uri_list.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (!line.starts_with("file://")) continue;
    std::string_view rest = line.substr(7);
    // "file:///path" or "file://localhost/path"; another host names no local file.
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    if (!rest.starts_with('/')) continue;
    std::string path;
    path.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      // A valid %XX escape is decoded, so "/home/a%20b" gives "/home/a b"; a malformed or cut-off
      // escape such as "%zz" or a final "%2" is kept literally.
      if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
        path.push_back(static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
        i += 2;
      } else {
        path.push_back(rest[i]);
      }
    }
    // A NUL byte names no file.
    if (path.find('\0') != std::string::npos) continue;
    out.push_back(std::move(path));
  }
  return out;
}

// Data for another drag forgets a drop still waiting for an earlier drag. When this drag's drop
// came first, the paths are returned at once and none are kept; otherwise they are stored,
// replacing data from earlier hovers of the same drag, to wait for dropped.
std::optional<std::vector<std::string>> DropTracker::data_received(std::uintptr_t drag_id,
                                                                   std::vector<std::string> paths) {
  if (drag_id != drag_) drop_pending_ = false;
  drag_ = drag_id;
  if (drop_pending_) {
    drop_pending_ = false;
    paths_.reset();
    return paths;
  }
  paths_ = std::move(paths);
  return std::nullopt;
}

// When this drag's data is already stored it is handed out once and cleared, so a repeated drop
// returns nothing. Otherwise the drop is marked pending for this drag and data of any older drag
// is discarded. Trace: dropped(7) then data_received(7, p) returns p there; data_received(7, p)
// then dropped(7) returns p here.
std::optional<std::vector<std::string>> DropTracker::dropped(std::uintptr_t drag_id) {
  if (drag_id == drag_ && paths_) {
    auto out = std::move(paths_);
    paths_.reset();
    drop_pending_ = false;
    return out;
  }
  drag_ = drag_id;
  paths_.reset();
  drop_pending_ = true;
  return std::nullopt;
}

}  // namespace zovodevado::shell
