#pragma once
// This computer's device key at rest and the cross-process lock that guards its creation.
//
// The key is 32 random bytes kept in the secret store as standard base64 with padding. The lock
// is an exclusive flock on "device-key.lock" in the data folder (created 0600, close-on-exec,
// never written), so two processes sharing a data folder never both create a key. Opening or
// locking may fail; callers then go on without the inter-process lock. Blocking calls; any
// thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/account/credentials.h"

namespace zovodevado::account {

inline constexpr std::string_view kDeviceKeyLockName = "device-key.lock";

// An open, exclusively locked lock file; closing it (destruction or unlock) releases the lock.
class DeviceKeyFileLock {
 public:
  DeviceKeyFileLock() = default;
  explicit DeviceKeyFileLock(int fd) : fd_(fd) {}
  DeviceKeyFileLock(DeviceKeyFileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DeviceKeyFileLock& operator=(DeviceKeyFileLock&& o) noexcept;
  DeviceKeyFileLock(const DeviceKeyFileLock&) = delete;
  DeviceKeyFileLock& operator=(const DeviceKeyFileLock&) = delete;
  ~DeviceKeyFileLock() { unlock(); }

  bool held() const { return fd_ >= 0; }
  void unlock();

 private:
  int fd_ = -1;
};

// Creates the data folder when missing (0700), opens "device-key.lock" in it (0600,
// O_CLOEXEC, not truncated) and waits for the exclusive lock. Not held when either step failed.
DeviceKeyFileLock lock_device_key_file(const std::filesystem::path& data_dir);

// The stored text as a key: surrounding white space removed, strict standard base64 with padding,
// exactly 32 bytes. Anything else is no key.
std::optional<DeviceKey> decode_device_key(std::string_view stored);
std::string encode_device_key(const DeviceKey& key);

}  // namespace zovodevado::account
