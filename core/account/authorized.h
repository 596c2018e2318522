#pragma once
// Reading one element of the account's cloud-model list. The authorised send and the reads built
// on it are members of AccountClient (account_client.h); this header holds the pure part. Safe on
// any thread.

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "core/account/account_client.h"

namespace zovodevado::account {

// A model when the value is an object whose "id" is a text of at least one byte (not trimmed);
// the name is "display_name" when that is a text with something other than white space, else
// the id.
std::optional<AccountModel> read_display_model(const nlohmann::json& value);

}  // namespace zovodevado::account
