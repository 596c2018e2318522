/*
 * State created once and reached through every copy of one AccountClient. It holds the runtime,
 * secret store, HTTP client, clock and data directory given at construction, plus the mutable
 * session state that all copies must see alike.
 */
#pragma once
// What every copy of one AccountClient shares. Internal to the account module.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/account/account_client.h"

namespace zovodevado::account {

struct AccountClient::Shared {
  Shared(platform::Runtime& rt, std::shared_ptr<base::SecretStore> store,
         platform::net::HttpClient client, std::shared_ptr<platform::Clock> clk,
         std::filesystem::path dir)
      : runtime(&rt),
        secrets(std::move(store)),
        http(std::move(client)),
        clock(std::move(clk)),
        data_dir(std::move(dir)) {}

  // runtime is a plain pointer, so the Runtime passed to the constructor must outlive every copy
  // of the client.
  platform::Runtime* runtime;
  std::shared_ptr<base::SecretStore> secrets;
  platform::net::HttpClient http;
  std::shared_ptr<platform::Clock> clock;
  std::filesystem::path data_dir;

  platform::AsyncMutex refresh_lock;
  std::shared_ptr<ResendLimiterCell> resend = std::make_shared<ResendLimiterCell>();
  std::atomic<std::uint64_t> session_generation{0};
  mutable std::mutex pending_mu;
  std::optional<PendingDeviceSignIn> pending_device_sign_in;
  std::atomic<std::uint8_t> ui_language{0};
};

}  // namespace zovodevado::account
