#pragma once
// Ending this computer's sign-in: tell the account service (POST "/v1/auth/logout" with the
// stored access token as it is, never refreshed first), then remove the stored sign-in and the
// device key. The service's answer, or its silence, never stops the local sign-out.
//
// Holds the refresh lock throughout, so a refresh or a sign-in completion waits and then finds
// the sign-in gone. Threads: a task on the client's runtime. Errors: only the secret store's,
// when the stored sign-in cannot be read (nothing removed) or cannot be deleted.

#include "core/account/account_client.h"

namespace zovodevado::account {

platform::Task<Status> sign_out(AccountClient client);

}  // namespace zovodevado::account
