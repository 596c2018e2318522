/*
 * Keeps secrets in one JSON file as an object of services, each holding key-to-secret pairs. Every
 * public operation takes the file's shared mutex, reads the whole file, changes the map and writes
 * it all back. read_all and write_all are called only from those operations, under that lock.
 * Failures are logged with their cause and reach the caller only as credential_store_error.
 */
#include "core/base/secrets.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/files.h"
#include "core/base/json/reader.h"
#include "core/base/json/writer.h"
#include "core/base/paths.h"
#include "core/base/text.h"

namespace zovodevado::base {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("zovodevado::secrets");
  return l ? l : spdlog::default_logger();
}

// One lock per file, shared by every handle on it; entries of files nobody holds any more are
// dropped as new handles are made, so the registry stays as small as the set of open files.
std::shared_ptr<std::mutex> shared_lock_for(const fs::path& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // The key is the absolute, normalised path, so "secrets.json" and "./secrets.json" share one
  // lock. When absolute fails, the given path is normalised instead.
  std::string key = (ec ? path : abs).lexically_normal().string();
  std::lock_guard lock(registry_mu);
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  // operator[] inserts an empty weak pointer for a new key; lock then gives null, and the fresh
  // mutex replaces that entry.
  if (auto existing = registry[key].lock()) return existing;
  auto made = std::make_shared<std::mutex>();
  registry[key] = made;
  return made;
}

// An empty string counts as blank, so a zero-byte file reads as the empty store.
bool ascii_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// The cause goes only to the log; the caller sees the generic error.
Status fail(std::string_view what, std::error_code ec) {
  log()->warn("secret store: {} failed: {}", what, ec.message());
  return unexpected(credential_store_error());
}

}  // namespace

PublicError credential_store_error() {
  return PublicError("credential_store",
                     "ZovodeVado could not save your sign-in on this computer. Check that its "
                     "data folder can be written, then try again.");
}

FileSecretStore::FileSecretStore(fs::path path, bool shared_between_processes)
    : path_(std::move(path)),
      unique_temp_(shared_between_processes),
      lock_(shared_lock_for(path_)) {}

Result<SecretMap> FileSecretStore::read_all(bool* damaged) const {
  if (damaged != nullptr) *damaged = false;
  IoResult<std::string> bytes = read_whole_file(path_);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return SecretMap{};
    log()->warn("secret store: reading failed: {}", bytes.error().message());
    return unexpected(credential_store_error());
  }
  // Bytes that are not UTF-8 are an error, not damage, so the file is neither marked nor replaced.
  if (!is_valid_utf8(*bytes)) {
    log()->warn("secret store: the file is not UTF-8 text");
    return unexpected(credential_store_error());
  }
  if (ascii_blank(*bytes)) return SecretMap{};
  json::Read<SecretMap> parsed = json::parse_record<SecretMap>(*bytes);
  if (!parsed) {
    // A damaged file reads as the empty store; it is kept aside before it is replaced.
    mark_damaged(path_);
    if (damaged != nullptr) *damaged = true;
    return SecretMap{};
  }
  return std::move(*parsed);
}

Status FileSecretStore::write_all(const SecretMap& map) const {
  bool any_key = false;
  for (const auto& [service, keys] : map)
    any_key = any_key || !keys.empty();
  // When no service holds a key, the file is removed instead of written, and set_aside_if_damaged
  // runs first. A file that is already absent counts as success.
  if (!any_key) {
    set_aside_if_damaged(path_);
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return fail("removing the file", {errno, std::generic_category()});
    }
    return {};
  }
  // A bare file name with no folder part is refused.
  if (path_.parent_path().empty()) {
    return fail("finding the folder", std::make_error_code(std::errc::invalid_argument));
  }
  json::Writer w(json::Style::Pretty);
  w.begin_object();
  for (const auto& [service, keys] : map) {
    // Each service becomes a nested object, written in the map's order.
    w.key(service).begin_object();
    for (const auto& [key, secret] : keys)
      w.member(key, secret);
    w.end_object();
  }
  w.end_object();
  AtomicWriteOptions options;
  // 0600 gives read and write access to the file's owner only.
  options.mode = 0600;
  options.unique_temp = unique_temp_;
  if (auto st = write_file_atomic(path_, w.str(), options); !st) {
    return fail("writing the file", st.error());
  }
  return {};
}

Result<std::optional<std::string>> FileSecretStore::get(std::string_view service,
                                                        std::string_view key) {
  std::lock_guard lock(*lock_);
  // An unreadable or non-UTF-8 file stops the call here, so nothing is written over it.
  ZV_TRY(SecretMap map, read_all());
  auto s = map.find(std::string(service));
  if (s == map.end()) return std::optional<std::string>();
  auto k = s->second.find(std::string(key));
  if (k == s->second.end()) return std::optional<std::string>();
  return std::optional<std::string>(k->second);
}

Status FileSecretStore::set(std::string_view service, std::string_view key,
                            std::string_view secret) {
  std::lock_guard lock(*lock_);
  ZV_TRY(SecretMap map, read_all());
  // insert_or_assign replaces an existing secret for the same service and key.
  map[std::string(service)].insert_or_assign(std::string(key), std::string(secret));
  return write_all(map);
}

Status FileSecretStore::remove(std::string_view service, std::string_view key) {
  std::lock_guard lock(*lock_);
  ZV_TRY(SecretMap map, read_all());
  if (auto s = map.find(std::string(service)); s != map.end()) s->second.erase(std::string(key));
  // Services left without keys are dropped, so removing the last key makes write_all delete the
  // file.
  std::erase_if(map, [](const auto& entry) { return entry.second.empty(); });
  return write_all(map);
}

std::shared_ptr<SecretStore> open_secret_store() {
  return std::make_shared<FileSecretStore>(secrets_path());
}

}  // namespace zovodevado::base
