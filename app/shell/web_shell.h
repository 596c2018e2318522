#pragma once
// The desktop window: window "main" holding web view "ui", which shows the embedded page from the
// app's own scheme ("zovodevado://localhost/index.html") under its security policy.
//
// What it does for the page:
//   - serves every request of the app origin from the asset table (serve_asset);
//   - runs, before the page's own scripts and in the top frame only, the language script, any
//     extra scripts (the self-test globals of self-test builds) and the bridge, which holds this
//     launch's random key; page messages go through a script message handler with reply and reach
//     the dispatcher only from a page of the app origin carrying that key (caller label "ui");
//   - answers the shell's own built-in calls ("plugin:event|listen" and "unlisten") by the grant;
//   - pushes events by evaluating script on the main thread (EventSink, any thread);
//   - refuses navigations off the app origin and every new window; http(s) links the user follows
//     go to the system browser;
//   - hands dropped files to on_files_dropped and, when the window is destroyed, runs on_destroyed
//     (the shutdown, which blocks the main thread until it ends) and leaves the main loop.
//
// Threads: open(), run_main_loop() and the callbacks run on the main (GTK) thread. emit_to,
// emit_all and close() are safe on any thread; they hop to the main thread. Replies of
// asynchronous commands may come from any thread and hop the same way.
//
// Errors: open() fails when the window or web view cannot be made; events sent to a label other
// than "ui", or after the window is gone, are dropped without an error.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/assets.h"
#include "app/shell/dispatcher.h"
#include "app/shell/events.h"
#include "app/shell/page_policy.h"
#include "core/base/locale.h"
#include "core/base/result.h"

namespace zovodevado::shell {

struct ShellOptions {
  const AssetTable* assets = nullptr;        // served under the app origin; must outlive the shell
  Dispatcher* dispatcher = nullptr;          // receives the page's commands; must outlive the shell
  std::optional<base::UiLanguage> language;  // for window.__TOVIRA_LANG__; none: not set
  std::vector<std::string> extra_scripts;    // run before the page's scripts, top frame only
  // Where the web view keeps the page's local storage; none keeps it in memory only.
  std::optional<std::filesystem::path> web_data_dir;
  std::function<void(std::vector<std::string>)> on_files_dropped;
  std::function<void()> on_destroyed;
  std::function<void(const std::string&)> open_in_browser;
};

// Prepares GTK; false when no display can be opened. Main thread, once.
bool init_gtk();
// Runs the main loop until the window has been destroyed (or quit_main_loop). Main thread.
void run_main_loop();
// Any thread: ends the main loop.
void quit_main_loop();

class WebShell final : public EventSink {
 public:
  // Creates window "main" (sized for the primary monitor, centred) with web view "ui" on the
  // page and shows it. Main thread, after init_gtk().
  static Result<std::shared_ptr<WebShell>> open(ShellOptions options);
  ~WebShell() override;

  Status emit_to(std::string_view label, std::string name, std::string payload) override;
  Status emit_all(std::string name, std::string payload) override;

  // Any thread: destroys the window, which runs on_destroyed and ends the main loop.
  void close();
  // The size the window was given.
  WindowSize size() const;

  struct State;

 private:
  explicit WebShell(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Opens an http or https address in the desktop's browser; other schemes are refused. Any thread.
Status open_url_in_browser(const std::string& url);

}  // namespace zovodevado::shell
