/*
 * Handles the two settings commands. register_settings_commands binds them to the dispatcher
 * through a raw handle pointer, and each handler finds the state through the handle, answering an
 * internal error when none is managed yet. settings_set decodes the patch again, applies and saves
 * it under the settings lock, then replies with a copy taken under that same lock.
 */
#include "app/settings_cmds.h"

#include <memory>
#include <mutex>
#include <string>

#include "app/shell/dispatcher.h"
#include "app/shell/replies.h"
#include "app/state.h"
#include "core/base/json/reader.h"
#include "core/base/settings.h"

namespace zovodevado::app {

// Only the fields present in the patch are written, so an empty patch changes nothing.
void apply_settings_patch(base::AppSettings& s, const base::SettingsPatch& p) {
  if (p.developer_tools) s.developer_tools = *p.developer_tools;
  if (p.creative_dismissed) s.creative_dismissed = *p.creative_dismissed;
  if (p.discovery_opt_in) s.discovery_opt_in = *p.discovery_opt_in;
  if (p.cloud_chat) s.cloud_chat = *p.cloud_chat;
  if (p.cloud_consent) s.cloud_consent = *p.cloud_consent;
  if (p.remote_control) s.remote_control = *p.remote_control;
  if (p.web_search_off) s.web_search_off = *p.web_search_off;
}

namespace {

Result<std::shared_ptr<AppState>> state_of(const AppHandle& handle) {
  std::shared_ptr<AppState> state = handle.state();
  if (!state) return unexpected(shell::internal_error());
  return state;
}

// The reply is built from the copy after the lock is released, so serializing never holds the
// lock.
Result<std::string> settings_get(AppHandle& handle) {
  ZV_TRY(auto state, state_of(handle));
  base::AppSettings copy;
  {
    std::lock_guard lock(state->settings_lock);
    copy = state->settings;
  }
  return shell::reply_record(copy);
}

Result<std::string> settings_set(AppHandle& handle, const std::string& patch_json) {
  ZV_TRY(auto state, state_of(handle));
  // The dispatcher has checked the patch with this same reader; a failure here cannot happen.
  json::Reader reader(patch_json, false);
  base::SettingsPatch patch;
  if (!json::read_into(reader, patch)) return unexpected(shell::internal_error());
  base::AppSettings copy;
  {
    std::lock_guard lock(state->settings_lock);
    apply_settings_patch(state->settings, patch);
    (void)base::save_settings(state->settings, state->data_dir / "app-settings.json");
    copy = state->settings;
  }
  return shell::reply_record(copy);
}

}  // namespace

void register_settings_commands(shell::Dispatcher& d, AppHandle& handle) {
  // The handlers keep only this pointer, so they must not run after the handle is gone.
  AppHandle* h = &handle;
  d.on_sync("settings_get", [h](shell::Args&) { return settings_get(*h); });
  d.on_sync("settings_set", [h](shell::Args& a) { return settings_set(*h, a.json_text(0)); });
}

}  // namespace zovodevado::app
