/*
 * Reads and writes the settings records as JSON, and loads, saves and probes the settings file.
 * Each read function gives json::read_record a table of member names and a callback that gets the
 * index of the member found and reads it into the matching field. Each write function emits the
 * same members. load_settings_checked parses the whole file as AppSettings, save_settings
 * serialises the whole record before handing it to the atomic writer, and has_app_data only tests
 * whether known names exist in a folder.
 */
#include "core/base/settings.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "core/base/json/writer.h"
#include "core/base/paths.h"

namespace zovodevado::base {

namespace fs = std::filesystem;

// The case numbers follow the order of kFields, with the last member reached through default. A
// new member therefore needs its name in the table and a case at the same position. Unlike the
// other records, no entry here is marked json::Default.
json::Status read(json::Reader& r, ChosenModel& v) {
  static constexpr json::Field kFields[] = {{"variantId"}, {"modelId"},  {"name"},
                                            {"repo"},      {"revision"}, {"file"},
                                            {"sizeBytes"}, {"sha256"},   {"url"}};
  return json::read_record(r, "ChosenModel", kFields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.variant_id);
      case 1:
        return json::read_into(r, v.model_id);
      case 2:
        return json::read_into(r, v.name);
      case 3:
        return json::read_into(r, v.repo);
      case 4:
        return json::read_into(r, v.revision);
      case 5:
        return json::read_into(r, v.file);
      case 6:
        return json::read_into(r, v.size_bytes);
      case 7:
        return json::read_into(r, v.sha256);
      default:
        return json::read_into(r, v.url);
    }
  });
}

void write(json::Writer& w, const ChosenModel& v) {
  w.begin_object()
      .member("variantId", v.variant_id)
      .member("modelId", v.model_id)
      .member("name", v.name)
      .member("repo", v.repo)
      .member("revision", v.revision)
      .member("file", v.file)
      .member("sizeBytes", v.size_bytes)
      .member("sha256", v.sha256)
      .member("url", v.url)
      .end_object();
}

// Both members are marked json::Default. Index 0 is device and any other index is model.
json::Status read(json::Reader& r, VelkaServer& v) {
  static constexpr json::Field kFields[] = {{"device", json::Default}, {"model", json::Default}};
  return json::read_record(r, "VelkaServer", kFields, [&](std::size_t i) -> json::Status {
    if (i == 0) return json::read_into(r, v.device);
    return json::read_into(r, v.model);
  });
}

void write(json::Writer& w, const VelkaServer& v) {
  w.begin_object().member("device", v.device).member("model", v.model).end_object();
}

// The fourteen table entries and cases 0 to 12, plus default for webSearchOff, must stay aligned
// when a setting is added.
json::Status read(json::Reader& r, AppSettings& v) {
  static constexpr json::Field kFields[] = {
      {"developerTools", json::Default},      {"creativeDismissed", json::Default},
      {"discoveryOptIn", json::Default},      {"cloudChat", json::Default},
      {"cloudConsent", json::Default},        {"credentialsInFile", json::Default},
      {"earlierSignInNotice", json::Default}, {"remoteControl", json::Default},
      {"askBeforeRunning", json::Default},    {"localVariant", json::Default},
      {"localModel", json::Default},          {"velkaServer", json::Default},
      {"agentWorkspace", json::Default},      {"webSearchOff", json::Default}};
  return json::read_record(r, "AppSettings", kFields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.developer_tools);
      case 1:
        return json::read_into(r, v.creative_dismissed);
      case 2:
        return json::read_into(r, v.discovery_opt_in);
      case 3:
        return json::read_into(r, v.cloud_chat);
      case 4:
        return json::read_into(r, v.cloud_consent);
      case 5:
        return json::read_into(r, v.credentials_in_file);
      case 6:
        return json::read_into(r, v.earlier_sign_in_notice);
      case 7:
        return json::read_into(r, v.remote_control);
      case 8:
        return json::read_into(r, v.ask_before_running);
      case 9:
        return json::read_into(r, v.local_variant);
      case 10:
        return json::read_into(r, v.local_model);
      case 11:
        return json::read_into(r, v.velka_server);
      case 12:
        return json::read_into(r, v.agent_workspace);
      default:
        return json::read_into(r, v.web_search_off);
    }
  });
}

// Every member is written, including credentialsInFile and earlierSignInNotice, which
// SettingsPatch cannot change.
void write(json::Writer& w, const AppSettings& v) {
  w.begin_object()
      .member("developerTools", v.developer_tools)
      .member("creativeDismissed", v.creative_dismissed)
      .member("discoveryOptIn", v.discovery_opt_in)
      .member("cloudChat", v.cloud_chat)
      .member("cloudConsent", v.cloud_consent)
      .member("credentialsInFile", v.credentials_in_file)
      .member("earlierSignInNotice", v.earlier_sign_in_notice)
      .member("remoteControl", v.remote_control)
      .member("askBeforeRunning", v.ask_before_running)
      .member("localVariant", v.local_variant)
      .member("localModel", v.local_model)
      .member("velkaServer", v.velka_server)
      .member("agentWorkspace", v.agent_workspace)
      .member("webSearchOff", v.web_search_off)
      .end_object();
}

// This table's order differs from AppSettings: remoteControl, webSearchOff and askBeforeRunning
// come last. The cases here follow this table, not the settings record.
json::Status read(json::Reader& r, SettingsPatch& v) {
  static constexpr json::Field kFields[] = {
      {"developerTools", json::Default}, {"creativeDismissed", json::Default},
      {"discoveryOptIn", json::Default}, {"cloudChat", json::Default},
      {"cloudConsent", json::Default},   {"remoteControl", json::Default},
      {"webSearchOff", json::Default},   {"askBeforeRunning", json::Default}};
  return json::read_record(r, "SettingsPatch", kFields, [&](std::size_t i) -> json::Status {
    switch (i) {
      case 0:
        return json::read_into(r, v.developer_tools);
      case 1:
        return json::read_into(r, v.creative_dismissed);
      case 2:
        return json::read_into(r, v.discovery_opt_in);
      case 3:
        return json::read_into(r, v.cloud_chat);
      case 4:
        return json::read_into(r, v.cloud_consent);
      case 5:
        return json::read_into(r, v.remote_control);
      case 6:
        return json::read_into(r, v.web_search_off);
      default:
        return json::read_into(r, v.ask_before_running);
    }
  });
}

void write(json::Writer& w, const SettingsPatch& v) {
  w.begin_object()
      .member("developerTools", v.developer_tools)
      .member("creativeDismissed", v.creative_dismissed)
      .member("discoveryOptIn", v.discovery_opt_in)
      .member("cloudChat", v.cloud_chat)
      .member("cloudConsent", v.cloud_consent)
      .member("remoteControl", v.remote_control)
      .member("webSearchOff", v.web_search_off)
      .member("askBeforeRunning", v.ask_before_running)
      .end_object();
}

fs::path settings_path() {
  return data_dir() / "app-settings.json";
}

// There are three outcomes. A missing file gives the defaults with damaged false. A file that
// exists but cannot be read, for example because permission is denied, gives the defaults with
// damaged true after mark_damaged. A file that does not parse gives the same result.
SettingsLoad load_settings_checked(const fs::path& path) {
  IoResult<std::string> bytes = read_whole_file(path);
  if (!bytes) {
    // Only a missing file counts as a clean first run; every other read error is treated as
    // damage.
    if (bytes.error() == std::errc::no_such_file_or_directory) return {};
    mark_damaged(path);
    return {AppSettings{}, true};
  }
  // A failed parse gives the defaults as a whole, never a mix of members read from the file and
  // default members.
  json::Read<AppSettings> parsed = json::parse_record<AppSettings>(*bytes);
  if (!parsed) {
    mark_damaged(path);
    return {AppSettings{}, true};
  }
  return {std::move(*parsed), false};
}

AppSettings load_settings(const fs::path& path) {
  return load_settings_checked(path).settings;
}

// The record is fully serialised in memory before write_file_atomic touches the disk, and that
// call's error is returned unchanged.
IoStatus save_settings(const AppSettings& settings, const fs::path& path) {
  json::Writer w(json::Style::Pretty);
  write(w, settings);
  return write_file_atomic(path, w.str());
}

// This uses stat, so a link counts only when its target exists. Any stat failure, including a
// denied permission, counts as absent. The first name found ends the search.
bool has_app_data(const fs::path& dir) {
  static constexpr std::array<const char*, 4> kNames = {"Models", "conversations.json",
                                                        "app-settings.json", "vezero-redo"};
  for (const char* name : kNames) {
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace zovodevado::base
