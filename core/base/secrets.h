#pragma once
// The secret store: every secret the program must remember (sign-in, device key, installation
// identity, model-server keys), by service name and key, in one private file "secrets.json".
//
// SecretStore is the interface all code uses; FileSecretStore is its one implementation. It keeps
// nothing in memory: every operation reads the file, every change rewrites it whole (pretty JSON,
// both levels in byte order, mode 0600, through the atomic writer). All handles on one file in
// the process share one lock, held for the whole of each operation, so each read-modify-write is
// atomic with respect to the others. Operations block on file work; callable from any thread.
//
// Errors: every failure is the PublicError "credential_store". A file that does not parse reads
// as the empty store without an error; it is remembered as damaged and kept aside as
// "secrets.json.bad" before the next change replaces or removes it. Secret values are never
// logged.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace zovodevado::base {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret, or none when the service or key is absent.
  [[nodiscard]] virtual Result<std::optional<std::string>> get(std::string_view service,
                                                               std::string_view key) = 0;
  // Stores the secret, replacing an earlier one.
  [[nodiscard]] virtual Status set(std::string_view service, std::string_view key,
                                   std::string_view secret) = 0;
  // Removes the key (and every service left without keys); succeeds when nothing was there.
  [[nodiscard]] virtual Status remove(std::string_view service, std::string_view key) = 0;
};

// Service name -> key -> secret, ordered by bytes.
using SecretMap = std::map<std::string, std::map<std::string, std::string>>;

class FileSecretStore final : public SecretStore {
 public:
  // `shared_between_processes`: another process may write the same file (the hosted computer's
  // own store), so each write uses a unique temporary name beside it; that owner sweeps stale
  // ones with sweep_stale_temps at start.
  explicit FileSecretStore(std::filesystem::path path, bool shared_between_processes = false);

  const std::filesystem::path& path() const { return path_; }

  Result<std::optional<std::string>> get(std::string_view service, std::string_view key) override;
  Status set(std::string_view service, std::string_view key, std::string_view secret) override;
  Status remove(std::string_view service, std::string_view key) override;

  // The whole file as a map (missing, blank or damaged: empty). Call with the lock held when the
  // result feeds a write; `damaged` tells whether the file failed to parse.
  Result<SecretMap> read_all(bool* damaged = nullptr) const;
  // Stores the whole map; removes the file when no service holds a key.
  Status write_all(const SecretMap& map) const;

  // The lock every handle on this file shares.
  std::mutex& lock() const { return *lock_; }

 private:
  std::filesystem::path path_;
  bool unique_temp_;
  std::shared_ptr<std::mutex> lock_;
};

// The error every failure of the store turns into.
PublicError credential_store_error();

// A handle over "secrets.json" in the data folder. Never fails; the file is not touched yet.
std::shared_ptr<SecretStore> open_secret_store();

}  // namespace zovodevado::base
