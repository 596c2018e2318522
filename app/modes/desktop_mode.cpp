/*
 * Runs the desktop mode: run_desktop prepares the embedded page's assets on a large-stack thread,
 * opens GTK, creates one DesktopApp and registers the app, settings, chat, mic and auth commands
 * on its dispatcher before setup opens the window. DesktopApp is both the application handle and
 * the event sink, and its dispatcher posts every command task onto the shared runtime's executor.
 * One mutex guards the state, attach and window pointers: each reader copies the shared pointer
 * under the lock and uses the copy outside it. Once the main loop returns, the runtime is shut
 * down and the process exits with the stored status.
 */
#include "app/modes/desktop_mode.h"

#include <sys/stat.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "app/auth_cmds.h"
#include "app/chat_context.h"
#include "app/chat_turn.h"
#include "app/commands.h"
#include "app/mic.h"
#include "app/modes/entry.h"
#include "app/settings_cmds.h"
#include "app/shell/assets.h"
#include "app/shell/choosers.h"
#include "app/shell/dispatcher.h"
#include "app/shell/web_shell.h"
#include "app/state.h"
#include "core/base/paths.h"

namespace zovodevado::app {

namespace {

// The application handle of the desktop mode: the shared runtime, the state manager, the window
// and the event sink that reaches it (events sent before the window exists are dropped).
class DesktopApp final : public AppHandle, public shell::EventSink {
 public:
  // runtime_ is declared before dispatcher_, so it is already constructed when the dispatcher
  // takes this lambda, and the lambda reaches it through this only when a task is posted.
  DesktopApp()
      : dispatcher_([this](std::move_only_function<void()> task) {
          boost::asio::post(runtime_.executor(), std::move(task));
        }) {}

  shell::Dispatcher& dispatcher() { return dispatcher_; }
  shell::FileChoosers& choosers() { return choosers_; }
  int exit_status() const { return exit_status_.load(); }

  platform::Runtime& runtime() override { return runtime_; }

  // The folder of the running executable, read from the /proc/self/exe link; none when the link
  // cannot be read or has no parent.
  std::optional<fs::path> resource_dir() const override {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path()) return std::nullopt;
    return self.parent_path();
  }

  // The dispatcher is marked as managing USES_APP_STATE under the same lock that stores the
  // pointer.
  void manage_state(std::shared_ptr<AppState> state) override {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
    dispatcher_.set_managed(shell::USES_APP_STATE);
  }
  std::shared_ptr<AppState> state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::shared_ptr<VelkaAttach> attach() const {
    std::lock_guard lock(mutex_);
    return attach_;
  }
  void manage_attach(std::shared_ptr<VelkaAttach> attach) override {
    std::lock_guard lock(mutex_);
    attach_ = std::move(attach);
    dispatcher_.set_managed(shell::USES_VELKA_ATTACH);
  }

  // shell_ is stored only after the window opened, so until then emit_to and emit_all find no
  // window and do nothing.
  Status open_main_window(std::optional<base::UiLanguage> language) override {
    shell::ShellOptions options;
    options.assets = &shell::ui_assets();
    options.dispatcher = &dispatcher_;
    options.language = language;
#ifdef ZOVODEVADO_E2E
    // Self-test builds only: the phase to run comes from the environment.
    if (auto script = shell::self_test_script(std::getenv("ZOVODEVADO_E2E"),
                                              std::getenv("ZOVODEVADO_E2E_SCALE"))) {
      options.extra_scripts.push_back(std::move(*script));
    }
#endif
    options.web_data_dir = web_data_dir();
    options.on_files_dropped = [this](std::vector<std::string> paths) {
      on_files_dropped(*this, std::move(paths));
    };
    // The file choosers are closed before the window's own shutdown hook runs.
    options.on_destroyed = [this] {
      choosers_.close();
      on_main_window_destroyed(*this);
    };
    options.open_in_browser = [](const std::string& url) { (void)shell::open_url_in_browser(url); };
    auto opened = shell::WebShell::open(std::move(options));
    if (!opened) return unexpected(opened.error());
    std::lock_guard lock(mutex_);
    shell_ = std::move(*opened);
    return {};
  }

  // The status is stored before the window closes, so exit_status(), read after the main loop
  // returns, sees it; with no window yet the loop is ended directly.
  bool request_exit(int status) override {
    exit_status_.store(status);
    std::shared_ptr<shell::WebShell> shell;
    {
      std::lock_guard lock(mutex_);
      shell = shell_;
    }
    // Closing the window runs the window's shutdown (finding nothing left) and ends the loop.
    if (shell) {
      shell->close();
    } else {
      shell::quit_main_loop();
    }
    return true;
  }

  // With no window this answers success, which is how events sent before the window exists are
  // dropped rather than reported as failures.
  Status emit_to(std::string_view label, std::string name, std::string payload) override {
    auto shell = current_shell();
    if (!shell) return {};
    return shell->emit_to(label, std::move(name), std::move(payload));
  }
  Status emit_all(std::string name, std::string payload) override {
    auto shell = current_shell();
    if (!shell) return {};
    return shell->emit_all(std::move(name), std::move(payload));
  }

  void shutdown_runtime() {
    runtime_.shutdown();
  }

 private:
  std::shared_ptr<shell::WebShell> current_shell() const {
    std::lock_guard lock(mutex_);
    return shell_;
  }

  // The page's local storage (language choice and the like) lives in the data folder, private.
  static std::optional<fs::path> web_data_dir() {
    const fs::path dir = base::data_dir() / "webview";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return dir;
  }

  platform::Runtime runtime_;
  shell::Dispatcher dispatcher_;
  shell::GtkChoosers choosers_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<VelkaAttach> attach_;
  std::shared_ptr<shell::WebShell> shell_;
  std::atomic<int> exit_status_{0};
};

}  // namespace

void run_desktop() {
  // The context (the embedded page and its policy hashes) is laid out off the main thread's
  // stack, as the entry always has.
  if (auto built = run_on_big_stack([] { shell::ui_assets().setup(); }); !built) {
    fatal(built.error());
  }
  if (!shell::init_gtk()) fatal("ZovodeVado failed to start: the display could not be opened");

  // Raw pointers to app go to the chat, mic and auth contexts; they stay valid because app is
  // never destroyed (see the exit below).
  auto app = std::make_unique<DesktopApp>();
  register_app_commands(app->dispatcher(), *app);
  register_settings_commands(app->dispatcher(), *app);
  auto chat = std::make_shared<ChatContext>();
  chat->handle = app.get();
  chat->sink = app.get();
  // The attach is read through the app on every call, so one stored later by manage_attach is
  // still seen.
  chat->attach = [desktop = app.get()] { return desktop->attach(); };
  chat->choosers = &app->choosers();
  // Each turn runs as its own task on the shared runtime.
  chat->neighbours.run_chat_turn = chat_turn_starter(chat);
  register_chat_commands(app->dispatcher(), std::move(chat));
  register_mic_commands(app->dispatcher(), mic_context(*app, app.get()));
  auto auth = std::make_shared<AuthNeighbours>();
  auth->attach = [desktop = app.get()] { return desktop->attach(); };
  auth->stop_dictation = [] { stop_dictation(); };
  register_auth_commands(app->dispatcher(), *app, std::move(auth));
  if (auto setup = setup_app(*app); !setup) {
    fatal("ZovodeVado failed to start: " + setup.error().message());
  }
  shell::run_main_loop();
  // The status is read only after the loop has ended, and the runtime is shut down before the
  // process exits.
  const int status = app->exit_status();
  app->shutdown_runtime();
  // std::exit does not unwind this frame, so app's destructor never runs and the pointers handed
  // out above outlive every handler.
  std::exit(status);
}

}  // namespace zovodevado::app
