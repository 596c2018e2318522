/*
 * Keeps this computer's device key: a mutex for the process's threads and an flock on the data
 * folder's lock file for other processes make load_or_create_device_key one step, which reads the
 * base64 key from the secret store or stores a fresh random one. signed_in_device_key checks under
 * the refresh lock that the caller's session snapshot still matches and that a sign-in is stored.
 * It then loads the key through the runtime's run_blocking and pairs it with that sign-in.
 */
#include "core/account/device_key.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>

#include "core/account/account_client.h"
#include "core/account/account_errors.h"
#include "core/account/client_shared.h"
#include "core/base/files.h"
#include "core/base/text.h"
#include "core/platform/ids.h"

namespace zovodevado::account {

// Any lock this object already holds is released before it takes over the other's descriptor; the
// source is left at -1, so its destructor does nothing.
DeviceKeyFileLock& DeviceKeyFileLock::operator=(DeviceKeyFileLock&& o) noexcept {
  if (this != &o) {
    unlock();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void DeviceKeyFileLock::unlock() {
  // A descriptor of -1 means "not held", so a second unlock, or the destructor after unlock, is a
  // no-op.
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

DeviceKeyFileLock lock_device_key_file(const std::filesystem::path& data_dir) {
  (void)base::create_private_dirs(data_dir);
  const std::filesystem::path path = data_dir / kDeviceKeyLockName;
  int fd = -1;
  // A signal may interrupt the open or the wait; both are retried a bounded number of times.
  for (int attempt = 0; attempt < 1000 && fd < 0; ++attempt) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Only EINTR is retried; any other open error gives up at once with an unheld lock.
    if (fd < 0 && errno != EINTR) return {};
  }
  if (fd < 0) return {};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // On success the descriptor's ownership moves into the returned lock, which closes it on
    // release; every failure path closes it here instead.
    if (::flock(fd, LOCK_EX) == 0) return DeviceKeyFileLock(fd);
    if (errno != EINTR) break;
  }
  ::close(fd);
  return {};
}

std::optional<DeviceKey> decode_device_key(std::string_view stored) {
  const auto bytes =
      platform::from_base64(base::trim_unicode_space(stored), platform::Base64::Standard);
  // Bad base64 and any length other than 32 bytes both give nullopt; 32 bytes are 44 base64
  // characters ending in one "=".
  if (!bytes || bytes->size() != DeviceKey{}.size()) return std::nullopt;
  DeviceKey key{};
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

std::string encode_device_key(const DeviceKey& key) {
  return platform::to_base64(std::span<const std::uint8_t>(key.data(), key.size()),
                             platform::Base64::Standard);
}

namespace {
// Orders the threads of this process; the lock file orders the processes.
std::mutex& device_key_process_lock() {
  static std::mutex mu;
  return mu;
}
constexpr std::string_view kDeviceKeyKey = "device-key";
}  // namespace

Result<DeviceKey> AccountClient::load_or_create_device_key() const {
  // The mutex first, then the file lock, both held until return; an unheld file lock does not stop
  // the call.
  std::lock_guard process_lock(device_key_process_lock());
  DeviceKeyFileLock file_lock = lock_device_key_file(shared_->data_dir);
  // A secret-store read error returns before anything is written, so an unreadable store never
  // gets a new key.
  ZV_TRY(std::optional<std::string> stored, shared_->secrets->get(service_name_, kDeviceKeyKey));
  if (stored) {
    if (auto key = decode_device_key(*stored)) return *key;
  }
  // None, or a malformed one: a fresh key replaces it and is stored before it is used.
  DeviceKey key{};
  platform::fill_random(std::span<std::uint8_t>(key.data(), key.size()));
  ZV_CHECK(shared_->secrets->set(service_name_, kDeviceKeyKey, encode_device_key(key)));
  return key;
}

platform::Task<Result<DeviceIdentity>> AccountClient::signed_in_device_key(
    SessionSnapshot snapshot) const {
  RefreshGuard guard = co_await lock_refresh();
  if (session_snapshot() != snapshot) co_return unexpected(signed_out_error());
  auto loaded = load_credentials();
  if (!loaded) co_return unexpected(std::move(loaded).error());
  if (!*loaded) co_return unexpected(signed_out_error());
  // The key may wait for another process's lock file: off the runtime threads.
  const AccountClient self = *this;
  std::function<Result<DeviceKey>()> job = [self] { return self.load_or_create_device_key(); };
  // The refresh guard stays held across this wait.
  Result<DeviceKey> key = co_await shared_->runtime->run_blocking(std::move(job));
  if (!key) co_return unexpected(std::move(key).error());
  co_return DeviceIdentity{std::move(**loaded), *key};
}

}  // namespace zovodevado::account
