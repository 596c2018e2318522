#pragma once
// The rule that decides whether the stored access token may still be sent, kept apart so it can
// be checked to the nanosecond. The token operations themselves are members of AccountClient
// (account_client.h). Pure; safe on any thread.

#include "core/platform/time.h"

namespace zovodevado::account {

// True while `expires_at` lies more than the margin (120 s) after `now`; at exactly the margin,
// within it or in the past the token is refreshed instead.
bool token_outside_margin(platform::UtcTime expires_at, platform::UtcTime now);

}  // namespace zovodevado::account
