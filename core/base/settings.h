#pragma once
// AppSettings: the user's settings record and its file "app-settings.json" in the data folder,
// with the two records nested in it (ChosenModel, VelkaServer) and the partial record the
// settings command accepts (SettingsPatch).
//
// The application keeps the one AppSettings behind a plain lock; every change saves the whole
// record at once. Loading never fails: a missing, unreadable or invalid file gives the defaults
// as a whole (nothing of a bad file survives). A file that exists but could not be read is
// remembered as damaged and kept aside as "app-settings.json.bad" right before the first save
// replaces it; load_settings_checked tells the caller that this happened.
//
// The functions keep no state of their own; callers serialise saves of one file (the settings
// lock), and the writer serialises writes to one target within the process anyway.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/files.h"
#include "core/base/json/reader.h"

namespace zovodevado::json {
class Writer;
}

namespace zovodevado::base {

// The local model's file as the model catalog describes it. Every member is required on reading.
struct ChosenModel {
  std::string variant_id;
  std::string model_id;
  std::string name;
  std::string repo;
  std::string revision;
  std::string file;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string url;
  friend bool operator==(const ChosenModel&, const ChosenModel&) = default;
};

// The model server chosen to answer chat turns; a missing member reads as empty text.
struct VelkaServer {
  std::string device;
  std::string model;
  friend bool operator==(const VelkaServer&, const VelkaServer&) = default;
};

// The fourteen settings in file order. A default-constructed record is the defaults.
struct AppSettings {
  bool developer_tools = false;
  bool creative_dismissed = false;
  bool discovery_opt_in = false;
  bool cloud_chat = false;
  bool cloud_consent = false;
  bool credentials_in_file = false;
  bool earlier_sign_in_notice = false;
  std::optional<bool> remote_control;
  std::optional<bool> ask_before_running;
  std::optional<std::string> local_variant;
  std::optional<ChosenModel> local_model;
  std::optional<VelkaServer> velka_server;
  std::optional<std::string> agent_workspace;
  bool web_search_off = false;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The switches the page may change; each absent, true or false. Keys holding null are absent.
struct SettingsPatch {
  std::optional<bool> developer_tools;
  std::optional<bool> creative_dismissed;
  std::optional<bool> discovery_opt_in;
  std::optional<bool> cloud_chat;
  std::optional<bool> cloud_consent;
  std::optional<bool> remote_control;
  std::optional<bool> web_search_off;
  std::optional<bool> ask_before_running;
  friend bool operator==(const SettingsPatch&, const SettingsPatch&) = default;
};

json::Status read(json::Reader& r, ChosenModel& v);
json::Status read(json::Reader& r, VelkaServer& v);
json::Status read(json::Reader& r, AppSettings& v);
json::Status read(json::Reader& r, SettingsPatch& v);
// Absent values are written as null.
void write(json::Writer& w, const ChosenModel& v);
void write(json::Writer& w, const VelkaServer& v);
void write(json::Writer& w, const AppSettings& v);
void write(json::Writer& w, const SettingsPatch& v);

// The data folder joined with "app-settings.json".
std::filesystem::path settings_path();

struct SettingsLoad {
  AppSettings settings;
  // The file existed but could not be read or parsed; it reads as the defaults and is kept
  // aside before the next save.
  bool damaged = false;
};
SettingsLoad load_settings_checked(const std::filesystem::path& path);
// The settings of the file, or the defaults on any failure.
AppSettings load_settings(const std::filesystem::path& path);

// Writes the record in the pretty form through the atomic writer (temporary file
// "app-settings.json.tmp" beside it). Returns the system's error that stopped it.
[[nodiscard]] IoStatus save_settings(const AppSettings& settings,
                                     const std::filesystem::path& path);

// True when the folder already holds data of an earlier run: "Models", "conversations.json",
// "app-settings.json" or "vezero-redo" exists in it (links followed).
bool has_app_data(const std::filesystem::path& dir);

}  // namespace zovodevado::base
