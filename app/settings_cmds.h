#pragma once
// The page's two settings commands: settings_get answers a copy of the settings record and
// settings_set applies the switches the page owns (SettingsPatch) and saves the whole record.
//
// Both run on the thread that delivers the page's requests; the dispatcher has already decoded
// the patch and applied the "ui" guard. settings_set holds the settings lock for the change and
// the save, like every writer of the record. A failed save is dropped on purpose: the change
// stays in memory and the next successful save writes the whole record. Neither fails past the
// dispatcher's checks.

#include <string_view>

#include "core/base/error.h"

namespace zovodevado::base {
struct AppSettings;
struct SettingsPatch;
}  // namespace zovodevado::base

namespace zovodevado::shell {
class Dispatcher;
}

namespace zovodevado::app {

class AppHandle;

// Applies the page's switches to the record. "askBeforeRunning" is decoded with the others but
// is stored only by its own command; "remoteControl" can be made present but never absent again.
void apply_settings_patch(base::AppSettings& settings, const base::SettingsPatch& patch);

// Registers the handlers of settings_get and settings_set. The handle must outlive the
// dispatcher.
void register_settings_commands(shell::Dispatcher& dispatcher, AppHandle& handle);

}  // namespace zovodevado::app
