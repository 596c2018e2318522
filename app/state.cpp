#include "app/state.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "app/logging.h"
#include "core/account/cloud_chat_request.h"
#include "core/attach/photos.h"
#include "core/base/files.h"
#include "core/base/json/reader.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/platform/process.h"
#include "core/platform/race.h"

namespace zovodevado::app {

namespace {

constexpr std::chrono::seconds CLOUD_REUSE{60};
constexpr std::chrono::seconds IMAGE_IDLE{180};
constexpr std::size_t MAX_CATALOG_FILE = 256 * 1024;
constexpr std::string_view IMAGE_FIGURES_MODEL = "vuvuza-ruve";

account::UiLanguage to_account(base::UiLanguage l) {
  return l == base::UiLanguage::Spanish ? account::UiLanguage::Spanish
                                        : account::UiLanguage::English;
}

}  // namespace

// ---- Running things ---------------------------------------------------------------------------

RunningChild::RunningChild(std::unique_ptr<platform::Child> child, std::chrono::milliseconds grace)
    : child_(std::move(child)), grace_(grace) {}

// A child still running when its owner goes away is killed and reaped by Child itself.
RunningChild::~RunningChild() = default;

platform::Task<void> RunningChild::stop() {
  if (!child_) co_return;
  co_await child_->stop(platform::system_clock(), grace_);
}

platform::Task<void> ImageService::set_engine(std::unique_ptr<ImageEngine> engine) {
  platform::AsyncMutex::Guard guard = co_await lock_.lock();
  if (!guard) co_return;
  engine_ = std::move(engine);
}

platform::Task<void> ImageService::stop_engine() {
  std::unique_ptr<ImageEngine> engine;
  {
    platform::AsyncMutex::Guard guard = co_await lock_.lock();
    if (!guard) co_return;
    engine = std::move(engine_);
  }
  if (engine) co_await engine->stop();
}

bool ImageService::has_engine() {
  platform::AsyncMutex::Guard guard = lock_.try_lock();
  return !guard || engine_ != nullptr;
}

// ---- Agent state ------------------------------------------------------------------------------

void AgentState::set_account(account::AccountClient client) {
  std::lock_guard lock(account_lock_);
  account_ = std::move(client);
}

std::optional<account::AccountClient> AgentState::account() const {
  std::lock_guard lock(account_lock_);
  return account_;
}

void AgentState::set_dropped_files(std::vector<std::string> paths) {
  std::lock_guard lock(drop_lock_);
  dropped_.paths = std::move(paths);
  dropped_.at = std::chrono::steady_clock::now();
}

std::vector<std::string> AgentState::take_dropped_files() {
  std::lock_guard lock(drop_lock_);
  return attach::take_recent_drop(dropped_);
}

void AgentState::set_local_gateway(std::shared_ptr<Gateway> gateway,
                                   std::vector<std::string> sessions) {
  std::lock_guard lock(gateway_lock_);
  gateway_ = std::move(gateway);
  sessions_ = std::move(sessions);
}

bool AgentState::has_local_gateway() const {
  std::lock_guard lock(gateway_lock_);
  return gateway_ != nullptr || !sessions_.empty();
}

void AgentState::clear_local_gateway() {
  std::shared_ptr<Gateway> gateway;
  std::vector<std::string> sessions;
  {
    std::lock_guard lock(gateway_lock_);
    gateway = std::move(gateway_);
    sessions = std::move(sessions_);
    gateway_.reset();
    sessions_.clear();
  }
  {
    std::lock_guard lock(drop_lock_);
    dropped_ = {};
  }
  // The client and the sessions are let go here, outside the locks.
}

// ---- Clients ------------------------------------------------------------------------------------

Result<DeliveryConfig> DeliveryConfig::from_env(std::shared_ptr<base::SecretStore> secrets,
                                                fs::path models_dir) {
  return DeliveryConfig{std::move(secrets), std::move(models_dir)};
}

Result<std::shared_ptr<CloudClient>> build_cloud_client(account::AccountClient account,
                                                        std::chrono::seconds reuse,
                                                        platform::Executor executor) {
  auto client = std::make_shared<CloudClient>(CloudClient{std::move(account), reuse});
  client->chat_http.emplace(std::move(executor), account::cloud_chat_client_options());
  return client;
}

// ---- The state ---------------------------------------------------------------------------------

base::UiLanguage AppState::ui_language() const {
  if (account_client && account_client->ui_language() == account::UiLanguage::Spanish) {
    return base::UiLanguage::Spanish;
  }
  return base::UiLanguage::English;
}

void AppState::set_ui_language(base::UiLanguage language) {
  if (account_client) account_client->set_ui_language(to_account(language));
}

ShutdownHooks& shutdown_hooks() {
  static ShutdownHooks hooks;
  return hooks;
}

platform::Task<void> AppState::shutdown(AppHandle& handle) {
  // Voice typing is a process-wide record and needs no state.
  if (const auto& stop = shutdown_hooks().stop_dictation) stop();

  const std::shared_ptr<AppState> state = handle.state();
  if (!state) co_return;

  // Each slot is emptied under its lock; what was in it is stopped after the lock is released.
  std::optional<LocalRuntime> runtime;
  {
    platform::AsyncRwLock::WriteGuard guard = co_await state->local_runtime_lock.write();
    if (guard) runtime = std::exchange(state->local_runtime, std::nullopt);
  }
  if (runtime) co_await runtime->stop();

  state->agent_state.clear_local_gateway();

  if (const auto& cancel = shutdown_hooks().cancel_pending_chatgpt_login) co_await cancel();

  std::optional<EngineProcess> engine;
  {
    platform::AsyncMutex::Guard guard = co_await state->engine_lock.lock();
    if (guard) engine = std::exchange(state->engine_process, std::nullopt);
  }
  if (engine) {
    for (auto& process : engine->processes) {
      if (process) co_await process->stop();
    }
  }

  {
    platform::AsyncMutex::Guard guard = co_await state->image_feature.mcp_lock.lock();
    // Dropped while the lock is held: its listener task is aborted.
    if (guard) state->image_feature.mcp.reset();
  }

  if (state->image_feature.service) co_await state->image_feature.service->stop_engine();
}

void stop_chat_turn(AppState& state) {
  std::lock_guard lock(state.chat_stop_lock);
  if (state.chat_stop_signal) state.chat_stop_signal->send(true);
}

platform::Task<bool> shutdown_within(AppHandle& handle, platform::Clock& clock,
                                     platform::Clock::Duration deadline) {
  platform::Task<void> work = AppState::shutdown(handle);
  const bool finished = co_await platform::with_timeout(clock, deadline, std::move(work));
  co_return finished;
}

namespace {

platform::Task<void> bounded_shutdown(AppHandle* handle, platform::Clock::Duration deadline,
                                      std::shared_ptr<std::atomic<bool>> finished) {
  const bool in_time = co_await shutdown_within(*handle, platform::system_clock(), deadline);
  finished->store(in_time);
  if (!in_time) logger("zovodevado::state")->warn("shutdown did not finish in time; exiting");
}

}  // namespace

void on_main_window_destroyed(AppHandle& handle, std::chrono::milliseconds deadline) {
  // The answer being written and any picture run end first, so nothing new is started or saved
  // while the rest is taken down.
  if (const std::shared_ptr<AppState> state = handle.state()) stop_chat_turn(*state);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  platform::TaskHandle task =
      handle.runtime().spawn("shutdown", bounded_shutdown(&handle, deadline, finished));
  // The task honours the deadline itself; the wait here has a little slack for the abandoned
  // step to unwind and never waits longer than that.
  task.wait_for(deadline + std::chrono::seconds(1));
}

void on_files_dropped(AppHandle& handle, std::vector<std::string> paths) {
  if (const std::shared_ptr<AppState> state = handle.state()) {
    state->agent_state.set_dropped_files(std::move(paths));
  }
}

// ---- Setup ------------------------------------------------------------------------------------

std::optional<fs::path> runtime_dir(const AppHandle& handle) {
  if (const char* raw = std::getenv("ZOVODEVADO_RUNTIME_DIR")) {
    const std::string_view value(raw);
    std::error_code ec;
    if (!value.empty() && base::is_valid_utf8(value) && fs::exists(fs::path(value), ec)) {
      return fs::path(value);
    }
  }
  const auto resources = handle.resource_dir();
  if (!resources) return std::nullopt;
  const fs::path bundled = *resources / "runtime";
  std::error_code ec;
  if (fs::exists(bundled, ec)) return bundled;
  return std::nullopt;
}

ImageFigures image_figures(const catalog::Catalog& catalog) {
  for (const catalog::CatalogModel& model : catalog.models) {
    if (model.id != IMAGE_FIGURES_MODEL || model.variants.empty()) continue;
    const catalog::Variant& v = model.variants.front();
    const double extra = v.min_memory_gb - v.size_gb;
    return ImageFigures{v.size_gb, extra > 0.0 ? extra : 0.0};
  }
  return ImageFigures{};
}

catalog::Catalog load_model_catalog(const fs::path& data_dir) {
  const fs::path file = data_dir / "model-catalog.json";
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec && size <= MAX_CATALOG_FILE) {
    if (auto text = base::read_whole_file(file)) {
      if (auto parsed = catalog::parse_catalog(*text)) return std::move(*parsed);
    }
  }
  // The catalog the program carries is not part of this build yet: an empty one with the
  // default policy stands in for it.
  return catalog::Catalog{};
}

namespace {

std::optional<catalog::ScanRecord> load_scan_record(const fs::path& file) {
  auto text = base::read_whole_file(file);
  if (!text) return std::nullopt;
  auto parsed = catalog::parse_scan_record(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Marks, once, that credentials now live in the file store, and whether the user must be told
// that an earlier sign-in was not carried over.
void mark_credentials_in_file(base::AppSettings& settings, bool had_earlier_data,
                              const account::AccountClient& client, const fs::path& file) {
  if (settings.credentials_in_file) return;
  settings.credentials_in_file = true;
  bool no_credentials = true;
  if (had_earlier_data) {
    auto stored = client.load_credentials();
    no_credentials = !stored || !stored->has_value();
  }
  settings.earlier_sign_in_notice = had_earlier_data && no_credentials;
  // A failed write is not fatal: the marking stays in memory and the next save writes it.
  (void)base::save_settings(settings, file);
}

}  // namespace

Result<std::shared_ptr<AppState>> build_app_state(AppHandle& handle) {
  auto state = std::make_shared<AppState>();
  AppState& s = *state;

  s.data_dir = base::data_dir();
  const fs::path& dir = s.data_dir;
  const bool had_earlier_data = base::has_app_data(dir);

  s.secrets = base::open_secret_store();

  ZV_TRY(account::AccountClient client,
         account::AccountClient::create(handle.runtime(), s.secrets, std::nullopt));
  s.account_client.emplace(std::move(client));

  const auto detected = base::detect_ui_language();
  s.set_ui_language(detected.value_or(base::UiLanguage::English));

  ZV_TRY(DeliveryConfig delivery, DeliveryConfig::from_env(s.secrets, dir / "Models"));
  s.delivery_client.emplace(std::move(delivery));

  ZV_TRY(s.cloud_client,
         build_cloud_client(*s.account_client, CLOUD_REUSE, handle.runtime().executor()));

  const fs::path settings_file = dir / "app-settings.json";
  s.settings = base::load_settings(settings_file);
  mark_credentials_in_file(s.settings, had_earlier_data, *s.account_client, settings_file);

  s.conversations = chat::load_conversations(dir / "conversations.json");

  s.persona = base::load_persona(dir / "agent.json");

  s.runtime_folder = runtime_dir(handle);

  s.trusted_computers = TrustedComputers::load(dir / "trusted-computers.json");

  s.scan_record = load_scan_record(dir / "hardware-scan.json");

  const std::optional<fs::path> runtime = runtime_dir(handle);
  const catalog::Catalog model_catalog = load_model_catalog(dir);
  const ImageFigures figures = image_figures(model_catalog);

  ImageServiceConfig image;
  image.policy = model_catalog.policy;
  image.settings_file = dir / "image-settings.json";
  image.models_dir = dir / "Models" / "image";
  image.pictures_dir = dir / "images";
  if (runtime) image.server_program = (*runtime / "image" / "tovira-image").string();
  image.idle = IMAGE_IDLE;
  image.chat_model_gb = figures.chat_model_gb;
  image.chat_extra_gb = figures.chat_extra_gb;
  s.image_feature.service = std::make_shared<ImageService>(std::move(image));

  s.server_registry.file = dir / "model-servers.json";

  s.agent_state.set_account(*s.account_client);

  prune_unreferenced_photos(s);
  return state;
}

void prune_unreferenced_photos(AppState& state) {
  std::vector<chat::Conversation> conversations;
  {
    std::lock_guard lock(state.conversations_lock);
    conversations = state.conversations.conversations;
  }
  const std::size_t removed = attach::remove_unreferenced_photos(
      state.data_dir / "photos", conversations, attach::PHOTO_SWEEP_AGE);
  if (removed > 0) {
    logger("zovodevado::velka_attach")
        ->info("removed unreferenced Velka photos removed={}", removed);
  }
}

platform::Task<void> reconcile_host_on_start(AppHandle& handle) {
  const std::shared_ptr<AppState> state = handle.state();
  if (!state) co_return;
  // Hosting this computer is not part of this build, so no host can be switched on and there is
  // nothing to bring in line with the sign-in.
  co_return;
}

namespace {

// The update checks are not part of this build; the hook stays in its place in the start-up.
void start_update_checks(AppHandle&) {}

}  // namespace

Status setup_app(AppHandle& handle) {
  ZV_TRY(std::shared_ptr<AppState> state, build_app_state(handle));
  handle.manage_state(state);
  handle.runtime().spawn("reconcile_host_on_start", reconcile_host_on_start(handle));
  handle.manage_attach(std::make_shared<VelkaAttach>());
  start_update_checks(handle);
  // The page's language is asked for afresh: the page is told only a language that was found.
  ZV_CHECK(handle.open_main_window(base::detect_ui_language()));
  return {};
}

}  // namespace zovodevado::app
