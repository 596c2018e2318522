#pragma once
// The signed-in account as the page sees it (AccountInfo) and the profile fetch (GET "/v1/me").
//
// fetch_me makes at most two attempts: after a first 401 it forces a token refresh under the
// refresh lock; after a second 401 it signs this computer out locally (unless the session changed
// meanwhile) and answers "signed_out", or the secret store's error when that sign-out fails.
// Members of the profile that are missing or not texts fall back to the stored sign-in.
//
// Threads: any task on the client's runtime. Errors: PublicError codes of account_errors.h.

#include <string>

#include "core/account/account_client.h"
#include "core/base/json/writer.h"

namespace zovodevado::account {

struct AccountInfo {
  std::string email;
  std::string device_name;
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

// {"email":..,"deviceName":..}
void write(json::Writer& w, const AccountInfo& v);

// The profile from an already parsed "/v1/me" reply, falling back to the stored sign-in for each
// member that is not a text where it is expected.
AccountInfo account_info_from_profile(const nlohmann::json& reply, const Credentials& stored);

platform::Task<Result<AccountInfo>> fetch_me(AccountClient client);

}  // namespace zovodevado::account
