#pragma once
// AppState: the application state built once by setup_app and shared by every command and task
// until the process ends, with the start-up steps that build it and the shutdown that ends what
// it runs.
//
// AppState is never locked as a whole: each part carries its own lock (plain mutexes for small
// values, async locks for the slots of running things that shutdown takes out). A slot holding
// something running is emptied by moving the value out under the slot's lock; the value is
// stopped after the lock is released.
//
// setup_app builds the state in a fixed order (data folder and the earlier-data test, secret
// store, account client, UI language, model delivery, cloud chat, settings with the one-time
// sign-in marking, conversations, persona, runtime folder, trusted computers, scan cache, model
// catalog figures, image service, saved model servers, agent state, photo sweep), hands it to the
// shell, starts the start-up tasks and opens the window. Only the three clients and the window
// can end start-up; every file loader falls back to its default.
//
// Shutdown ends, in this order: voice typing, the on-device runtime, the local agent gateway and
// its sessions, a waiting ChatGPT sign-in, the agent engine, the picture tool for agents and the
// image engine. When the window closes, the running chat turn (or picture run) is stopped first
// and the whole shutdown is bounded by ten seconds, so a hanging child never keeps the program
// alive. A second run finds every slot empty.
//
// Threads: setup_app runs on the main thread. Everything else is safe from any thread; the
// shutdown runs as a task on the shared runtime (the window path blocks the main thread until it
// ends or its deadline passes).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/account/account_client.h"
#include "core/attach/attachments.h"
#include "core/base/error.h"
#include "core/base/locale.h"
#include "core/base/persona.h"
#include "core/base/secrets.h"
#include "core/base/settings.h"
#include "core/catalog/catalog.h"
#include "core/catalog/hardware_records.h"
#include "core/chat/conversations.h"
#include "core/chat/model_status.h"
#include "core/chat/velka_cloud.h"
#include "core/llama/runtime.h"
#include "core/platform/net/http_client.h"
#include "core/platform/clock.h"
#include "core/platform/runtime.h"
#include "core/platform/sync.h"
#include "core/platform/watch.h"

namespace zovodevado::shell {
class EventSink;
}

namespace zovodevado::platform {
class Child;
}

namespace zovodevado::app {

namespace fs = std::filesystem;

struct AppState;

// The library files waiting to go with the next chat message: a locked list with its generation.
using VelkaAttach = attach::LockedAttachmentList;

// ---- The shell as the state sees it -------------------------------------------------------

// The application handle: what setup, the shutdown and the commands that need the application
// reach through the shell. The window shell implements it; tests use a small fake.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The shared async runtime the shell owns.
  virtual platform::Runtime& runtime() = 0;
  // The application's resource folder; none when it cannot be resolved.
  virtual std::optional<fs::path> resource_dir() const = 0;
  // The state manager: one value of each kind, set once.
  virtual void manage_state(std::shared_ptr<AppState> state) = 0;
  virtual std::shared_ptr<AppState> state() const = 0;
  virtual void manage_attach(std::shared_ptr<VelkaAttach> attach) = 0;
  // Opens window "main" with web view "ui" on "index.html", with the page's language in its
  // initialization script (none: no script), and attaches the window handlers
  // (on_files_dropped, on_main_window_destroyed). Its failure ends start-up.
  virtual Status open_main_window(std::optional<base::UiLanguage> language) = 0;
  // Asks the event loop to end so the process exits with `status`; false when the request could
  // not be delivered.
  virtual bool request_exit(int status) = 0;
};

// ---- Running things and their slots ---------------------------------------------------------

// Something the program runs that the shutdown ends: stop() ends it and waits until it is gone
// (a child process is killed and reaped). It never fails; it relies on its own deadlines.
class Running {
 public:
  virtual ~Running() = default;
  virtual platform::Task<void> stop() = 0;
};

// A child process as a Running: a polite stop (SIGTERM to its group, `grace` to exit), then
// SIGKILL, always reaped.
class RunningChild final : public Running {
 public:
  explicit RunningChild(std::unique_ptr<platform::Child> child,
                        std::chrono::milliseconds grace = std::chrono::seconds(3));
  ~RunningChild() override;
  platform::Task<void> stop() override;
  platform::Child& child() { return *child_; }

 private:
  std::unique_ptr<platform::Child> child_;
  std::chrono::milliseconds grace_;
};

// The running on-device text runtime: its process, loopback port, key, HTTP client and whether it
// runs with its picture projector.
using LocalRuntime = llama::LocalRuntime;

// The running agent engine: its app-server and gateway processes.
struct EngineProcess {
  std::vector<std::unique_ptr<Running>> processes;
};

// The running loopback picture tool for agents. Dropping it aborts its listener task, so the tool
// stops accepting connections.
struct ImageMcpServer {
  std::string token;
  platform::TaskHandle listener;
  std::uint16_t port = 0;
  ImageMcpServer() = default;
  ImageMcpServer(ImageMcpServer&&) noexcept = default;
  ImageMcpServer& operator=(ImageMcpServer&&) noexcept = default;
  ~ImageMcpServer() { listener.abort(); }
};

// A loaded image engine.
class ImageEngine {
 public:
  virtual ~ImageEngine() = default;
  virtual std::string name() const = 0;
  // Ends the image server process.
  virtual platform::Task<void> stop() = 0;
};

// What the image service is built from at setup.
struct ImageServiceConfig {
  catalog::Policy policy;
  fs::path settings_file;  // "image-settings.json"
  fs::path models_dir;     // "Models/image"
  fs::path pictures_dir;   // "images"
  std::optional<std::string> server_program;
  std::chrono::seconds idle{180};
  double chat_model_gb = 1.9;
  double chat_extra_gb = 1.0;
};

// The image service: its configuration and the engine that is loaded, if any.
class ImageService {
 public:
  explicit ImageService(ImageServiceConfig config) : config_(std::move(config)) {}
  const ImageServiceConfig& config() const { return config_; }
  // Puts a loaded engine in place (replacing none).
  platform::Task<void> set_engine(std::unique_ptr<ImageEngine> engine);
  // Takes the loaded engine out under the service's lock, then awaits its stop without the lock.
  platform::Task<void> stop_engine();
  bool has_engine();

 private:
  ImageServiceConfig config_;
  platform::AsyncMutex lock_;
  std::unique_ptr<ImageEngine> engine_;
};

struct ImageFeature {
  std::shared_ptr<ImageService> service;
  std::atomic<bool> flag{false};
  std::mutex sender_lock;
  std::optional<platform::WatchSender<bool>> sender;
  platform::AsyncMutex mcp_lock;
  std::optional<ImageMcpServer> mcp;
};

// The agents' part of the state; each part has its own lock.
class AgentState {
 public:
  // The local gateway client as the shutdown sees it.
  struct Gateway {
    virtual ~Gateway() = default;
  };

  void set_account(account::AccountClient client);
  std::optional<account::AccountClient> account() const;
  // The paths of a drag-and-drop on the window, with the time of the drop.
  void set_dropped_files(std::vector<std::string> paths);
  // The last drop when it is at most a minute old; forgotten either way.
  std::vector<std::string> take_dropped_files();
  void set_local_gateway(std::shared_ptr<Gateway> gateway, std::vector<std::string> sessions);
  bool has_local_gateway() const;
  // Lets go of the local gateway client, the open sessions and the dropped files.
  void clear_local_gateway();

 private:
  mutable std::mutex account_lock_;
  std::optional<account::AccountClient> account_;
  mutable std::mutex gateway_lock_;
  std::shared_ptr<Gateway> gateway_;
  std::vector<std::string> sessions_;
  std::mutex drop_lock_;
  attach::DroppedFiles dropped_;
};

// The model-delivery client: where models are stored and what it signs in with.
struct DeliveryConfig {
  std::shared_ptr<base::SecretStore> secrets;
  fs::path models_dir;
  static Result<DeliveryConfig> from_env(std::shared_ptr<base::SecretStore> secrets,
                                         fs::path models_dir);
};

// The cloud-chat client: a copy of the account client, how long an access answer is reused, and
// the HTTP client for the long streamed cloud replies (made once at setup; when absent, a turn
// makes one with the same options).
struct CloudClient {
  account::AccountClient account;
  std::chrono::seconds reuse;
  // The last definite access answer, shared by copies of the client.
  std::shared_ptr<chat::CloudAccessCache> access = std::make_shared<chat::CloudAccessCache>();
  std::optional<platform::net::HttpClient> chat_http = std::nullopt;
};
Result<std::shared_ptr<CloudClient>> build_cloud_client(account::AccountClient account,
                                                        std::chrono::seconds reuse,
                                                        platform::Executor executor);

struct TrustedComputers {
  fs::path file;  // "trusted-computers.json"
  static TrustedComputers load(fs::path file) { return {std::move(file)}; }
};

struct ServerRegistry {
  std::mutex lock;
  fs::path file;  // "model-servers.json"
};

// The stop signal of the running chat turn or picture task.
using StopSender = platform::WatchSender<bool>;

struct DictationSlot {
  std::uint64_t number = 0;
  bool listening = false;
};

// ---- The state -------------------------------------------------------------------------------

struct AppState {
  // The data folder the state was built from; every file of the state lives in it.
  fs::path data_dir;
  std::shared_ptr<base::SecretStore> secrets;

  std::optional<account::AccountClient> account_client;
  std::optional<DeliveryConfig> delivery_client;
  std::shared_ptr<CloudClient> cloud_client;

  std::mutex settings_lock;
  base::AppSettings settings;

  std::mutex conversations_lock;
  chat::ConversationStore conversations;

  platform::AsyncRwLock local_runtime_lock;
  std::optional<LocalRuntime> local_runtime;

  std::mutex chat_stop_lock;
  std::optional<StopSender> chat_stop_signal;
  // Which send installed chat_stop_signal, so a finishing task empties the slot only when it
  // still holds its own sender.
  std::uint64_t chat_stop_owner = 0;

  chat::ModelStatusCell chat_model_status;

  platform::AsyncMutex engine_lock;
  std::optional<EngineProcess> engine_process;

  AgentState agent_state;

  std::mutex dictation_lock;
  DictationSlot dictation_slot;

  std::mutex persona_lock;
  base::Persona persona;
  // Serialises the saves of "agent.json", so two saves never share its temporary file at once.
  std::mutex persona_save_lock;

  std::optional<fs::path> runtime_folder;

  platform::AsyncMutex trusted_lock;
  TrustedComputers trusted_computers;

  std::mutex scan_lock;
  std::optional<catalog::ScanRecord> scan_record;
  std::optional<catalog::HardwareSnapshot> snapshot;

  ImageFeature image_feature;

  ServerRegistry server_registry;

  // The UI language lives in the account client (shared by its copies); this is how commands set
  // and read it.
  base::UiLanguage ui_language() const;
  void set_ui_language(base::UiLanguage language);

  // Runs the shutdown steps; finds the state through the handle (only voice typing is stopped
  // when no state is managed). Never fails, logs nothing.
  static platform::Task<void> shutdown(AppHandle& handle);
};

// ---- Neighbours reached by the shutdown ---------------------------------------------------

// The two shutdown steps that act on process-wide records of other modules (voice typing and a
// waiting ChatGPT sign-in). Those modules install their operations here; unset steps are skipped.
struct ShutdownHooks {
  std::function<void()> stop_dictation;
  std::function<platform::Task<void>()> cancel_pending_chatgpt_login;
};
ShutdownHooks& shutdown_hooks();

// ---- Setup -------------------------------------------------------------------------------

// The runtime folder: ZOVODEVADO_RUNTIME_DIR when it is valid UTF-8, not empty and names an
// existing entry; else the resource folder's "runtime" when that exists; else none.
std::optional<fs::path> runtime_dir(const AppHandle& handle);

// The two figures the image feature gets from the chat model "vuvuza-ruve": its file size and the
// memory it needs beyond that (never below 0); 1.9 and 1.0 when the model or its variant is
// missing.
struct ImageFigures {
  double chat_model_gb = 1.9;
  double chat_extra_gb = 1.0;
  friend bool operator==(const ImageFigures&, const ImageFigures&) = default;
};
ImageFigures image_figures(const catalog::Catalog& catalog);

// The model catalog of the data folder ("model-catalog.json", at most 256 KiB and readable),
// else the catalog the program carries.
catalog::Catalog load_model_catalog(const fs::path& data_dir);

// Builds the state from the data folder and the environment (steps up to the photo sweep). Fails
// only when a client cannot be built.
Result<std::shared_ptr<AppState>> build_app_state(AppHandle& handle);

// Deletes stored photos no message refers to that are at least a day old; logs the count.
void prune_unreferenced_photos(AppState& state);

// The start-up task that switches hosting off when it no longer belongs to the stored sign-in;
// it does nothing while hosting is off.
platform::Task<void> reconcile_host_on_start(AppHandle& handle);

// The setup hook: builds the state, hands it and an empty VelkaAttach to the shell, starts the
// start-up tasks and opens the window. Its failure ends the program with the error's message.
Status setup_app(AppHandle& handle);

// What the window does with files dropped onto the web view: they replace the agent state's
// dropped-file list. Nothing happens before the state is managed.
void on_files_dropped(AppHandle& handle, std::vector<std::string> paths);

// ---- Shutdown entry points ----------------------------------------------------------------

inline constexpr std::chrono::seconds WINDOW_SHUTDOWN_DEADLINE{10};
inline constexpr std::chrono::seconds UPDATE_SHUTDOWN_DEADLINE{5};

// Sends stop to the running chat turn or picture task, if any.
void stop_chat_turn(AppState& state);

// The shutdown under a deadline: after `deadline` the step it has reached is abandoned and the
// later steps do not run. True when it finished in time.
platform::Task<bool> shutdown_within(AppHandle& handle, platform::Clock& clock,
                                     platform::Clock::Duration deadline);

// What the window does when "main" has been destroyed: stop the chat turn, then run the shutdown
// on the runtime, bounded by `deadline`, and block the calling thread until it has ended.
void on_main_window_destroyed(AppHandle& handle,
                              std::chrono::milliseconds deadline = WINDOW_SHUTDOWN_DEADLINE);

}  // namespace zovodevado::app
