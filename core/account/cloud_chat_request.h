#pragma once
// The streamed cloud chat request: POST "/v1/agents/chat" as the signed-in user, answered with
// the response head and its body still unread, so the chat turn can show the answer as it
// arrives. The stop signal is raced against the whole request (token, refresh, connect, head);
// a stop wins whenever both are ready, and a stop already set sends nothing at all.
//
// The request goes through an HTTP client of its own, made for long streams: 15 seconds to
// connect, 120 seconds of silence at most (before the head and between body pieces), no total
// limit. Token handling follows the authorised send: one resend after a 401 with a renewed token,
// a local sign-out after a second 401.
//
// Threads: a task on the account client's runtime (on a strand). Errors: Failed carries the
// account client's PublicErrors ("signed_out", "network", token errors).

#include <chrono>
#include <string>
#include <variant>

#include "core/account/account_client.h"
#include "core/platform/net/http_client.h"
#include "core/platform/watch.h"

namespace zovodevado::account {

inline constexpr std::chrono::seconds kCloudChatConnectTimeout{15};
inline constexpr std::chrono::seconds kCloudChatIdleTimeout{120};

// The options of the cloud-chat HTTP client (user agent, connect and idle limits, no total).
platform::net::ClientOptions cloud_chat_client_options();

struct CloudChatStopped {};
// Stopped, the service's response of any status but 401 (body unread), or a failure.
using CloudChatOutcome = std::variant<CloudChatStopped, platform::net::Response, PublicError>;

platform::Task<CloudChatOutcome> post_event_stream(AccountClient account,
                                                   platform::net::HttpClient http, std::string body,
                                                   platform::WatchReceiver<bool> stop);

}  // namespace zovodevado::account
