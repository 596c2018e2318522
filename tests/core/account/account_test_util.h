#pragma once
// Shared pieces of the account client tests: a runtime, a fresh data folder with a real secret
// store (optionally made to fail), a manual clock, the fake account service and a client wired
// to all of them, plus running a coroutine from the test thread with a deadline.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "core/account/account_client.h"
#include "core/account/credentials.h"
#include "core/base/secrets.h"
#include "core/platform/clock.h"
#include "core/platform/runtime.h"
#include "tests/fakes/account_service/fake_account_service.h"
#include "tests/support/test_support.h"

namespace zovodevado::account::test {

// Runs `task` on a strand of the runtime and waits for its value (the test fails on a timeout).
template <class T>
std::optional<T> run_on(platform::Runtime& rt, platform::Task<T> task,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(rt.make_strand(), std::move(task),
                        [promise](std::exception_ptr e, T value) {
                          if (e) {
                            promise->set_exception(e);
                          } else {
                            promise->set_value(std::move(value));
                          }
                        });
  if (future.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not end within the deadline";
    return std::nullopt;
  }
  return future.get();
}

// A real file store whose operations can be made to fail one kind at a time.
class SwitchableStore final : public base::SecretStore {
 public:
  explicit SwitchableStore(std::filesystem::path path) : inner_(std::move(path)) {}
  std::atomic<bool> fail_get{false};
  std::atomic<bool> fail_set{false};
  // Fails only the removal of this key (empty: none).
  std::string fail_remove_key;

  Result<std::optional<std::string>> get(std::string_view service, std::string_view key) override {
    if (fail_get) return unexpected(base::credential_store_error());
    return inner_.get(service, key);
  }
  Status set(std::string_view service, std::string_view key, std::string_view secret) override {
    if (fail_set) return unexpected(base::credential_store_error());
    return inner_.set(service, key, secret);
  }
  Status remove(std::string_view service, std::string_view key) override {
    if (!fail_remove_key.empty() && key == fail_remove_key) {
      return unexpected(base::credential_store_error());
    }
    return inner_.remove(service, key);
  }

 private:
  base::FileSecretStore inner_;
};

inline Credentials sample_credentials(platform::UtcTime expires_at) {
  Credentials c;
  c.refresh_token = "refresh-0";
  c.access_token = "access-0";
  c.access_expires_at = expires_at;
  c.account_id = "acct-1";
  c.email = "ana@example.com";
  c.device_id = "dev-1";
  c.device_name = "desk (Linux)";
  return c;
}

// A token reply as the service sends it.
inline std::string token_reply(std::string_view refresh, std::string_view access,
                               std::string_view expires_at) {
  return std::string(R"({"refresh_token":")") + std::string(refresh) + R"(","access_token":")" +
         std::string(access) + R"(","expires_at":")" + std::string(expires_at) + R"("})";
}

class AccountFixture : public ::testing::Test {
 protected:
  AccountFixture()
      : runtime_(platform::Runtime::Options{2, 2}),
        store_(std::make_shared<SwitchableStore>(dir_ / "secrets.json")),
        clock_(std::make_shared<platform::ManualClock>()) {}

  ~AccountFixture() override { runtime_.shutdown(); }

  AccountClient make_client(std::optional<std::string> base = std::nullopt) {
    AccountClientOptions options;
    options.clock = clock_;
    options.data_dir = dir_.path();
    auto client = AccountClient::create(runtime_, store_, base ? *base : fake_.base_url(), options);
    EXPECT_TRUE(client.has_value());
    return *client;
  }

  // Stores a sign-in whose access token expires `ahead` after the clock's now.
  Credentials sign_in(AccountClient& client, std::chrono::nanoseconds ahead) {
    Credentials c = sample_credentials(clock_->utc_now() + ahead);
    EXPECT_TRUE(client.save_credentials(c).has_value());
    return c;
  }

  std::optional<Credentials> stored(const AccountClient& client) {
    auto loaded = client.load_credentials();
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : std::nullopt;
  }

  std::optional<std::string> stored_device_key(const AccountClient& client) {
    auto got = store_->get(client.service_name(), "device-key");
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }

  testing::TempDir dir_;
  platform::Runtime runtime_;
  std::shared_ptr<SwitchableStore> store_;
  std::shared_ptr<platform::ManualClock> clock_;
  testing::FakeAccountService fake_;
};

}  // namespace zovodevado::account::test
