/*
 * Sends authorised requests to the account service and reads its model list. send_authorized gets
 * a token and sends the request built from it; after a 401 it gets a renewed token and sends once
 * more. After every await it compares the session snapshot taken at the start, so a sign-in or
 * sign-out during the request ends in signed_out. get_json hands back any status with the body as
 * JSON or null. get_data_list maps a non-success status to an error and keeps only well-formed
 * model rows.
 */
#include "core/account/authorized.h"

#include <nlohmann/json.hpp>

#include "core/account/account_errors.h"
#include "core/account/client_shared.h"
#include "core/base/json/reader.h"
#include "core/base/text.h"

namespace zovodevado::account {

namespace {

constexpr std::string_view kModelsPath = "/v1/agents/models";

// The body as one JSON value; null when it could not be read in full or is not JSON.
nlohmann::json value_or_null(const platform::net::HttpResult<std::string>& body) {
  if (!body) return nullptr;
  auto parsed = json::parse_value(*body);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

std::uint16_t status_u16(int status) {
  // Same clamp as in error_from_response: a status outside 0..65535 becomes 0.
  return static_cast<std::uint16_t>(status < 0 || status > 0xffff ? 0 : status);
}

}  // namespace

std::optional<AccountModel> read_display_model(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  const auto& id_text = id->get_ref<const std::string&>();
  // An empty id rejects the element, while a blank name falls back to the id. For example,
  // {"id":"m1","display_name":"  "} gives the name "m1".
  if (id_text.empty()) return std::nullopt;
  AccountModel model{id_text, id_text};
  const auto name = value.find("display_name");
  if (name != value.end() && name->is_string()) {
    const auto& name_text = name->get_ref<const std::string&>();
    if (!base::is_blank(name_text)) model.display_name = name_text;
  }
  return model;
}

std::vector<AccountModel> collect_id_display_names(const nlohmann::json& elements) {
  std::vector<AccountModel> rows;
  // Anything but an array gives an empty list; malformed elements are skipped rather than failing
  // the whole list.
  if (!elements.is_array()) return rows;
  for (const auto& element : elements) {
    if (auto model = read_display_model(element)) rows.push_back(std::move(*model));
  }
  return rows;
}

platform::Task<Result<platform::net::Response>> AccountClient::send_authorized(
    SessionSnapshot snapshot, RequestBuilder build) const {
  Result<std::string> first = co_await access_token(snapshot);
  if (!first) co_return unexpected(std::move(first).error());
  // The token await can span a sign-in or sign-out by another task, so the snapshot is compared
  // again before the token is used.
  if (session_snapshot() != snapshot) co_return unexpected(signed_out_error());
  std::string token = std::move(*first);
  bool resent = false;
  // At most two sends: the first, and one more after a 401 with a renewed token.
  for (int round = 0; round < 2; ++round) {
    platform::net::Request request = build(token);
    auto sent = co_await shared_->http.send(std::move(request));
    // A failed send is reported as network_error only while the session is unchanged; otherwise
    // the caller sees signed_out.
    if (!sent) co_return unexpected(ensure_same_session(snapshot, network_error()));
    if (session_snapshot() != snapshot) co_return unexpected(signed_out_error());
    // Any status but 401, success or failure, goes back to the caller with its body unread.
    if (sent->status() != 401) co_return std::move(*sent);
    // A second 401 in a row leaves the loop and falls through to the local sign-out below.
    if (resent) break;
    resent = true;
    {
      // The rejected reply is dropped before the wait for a new token.
      platform::net::Response rejected = std::move(*sent);
    }
    Result<std::string> again = co_await access_token_after_rejection(snapshot, token);
    if (!again) co_return unexpected(std::move(again).error());
    token = std::move(*again);
    if (session_snapshot() != snapshot) co_return unexpected(signed_out_error());
  }
  // The renewed token was refused too: the local sign-in ends, unless another task has signed
  // in or out meanwhile (compared again under the lock so a fresh sign-in is never deleted).
  RefreshGuard guard = co_await lock_refresh();
  if (session_snapshot() == snapshot) (void)clear_credentials();
  guard.unlock();
  co_return unexpected(signed_out_error());
}

platform::Task<Result<JsonReply>> AccountClient::get_json(std::string path) const {
  const SessionSnapshot snapshot = session_snapshot();
  // The builder keeps its own copies of the client and the path, and it is called once per send,
  // so at most twice.
  const AccountClient self = *this;
  RequestBuilder build = [self, path](std::string_view token) {
    return self.authorized_request("GET", path, token);
  };
  auto sent = co_await send_authorized(snapshot, std::move(build));
  if (!sent) co_return unexpected(std::move(sent).error());
  // The status is captured before the body is read.
  const std::uint16_t status = status_u16(sent->status());
  auto body = co_await sent->read_all(kMaxReplyBody);
  // A non-success status is not an error here: the caller gets the status and the body, which is
  // null when unreadable or not JSON.
  nlohmann::json value = value_or_null(body);
  // A session change during the body read discards the reply, even a successful one.
  if (session_snapshot() != snapshot) co_return unexpected(signed_out_error());
  co_return JsonReply{status, std::move(value)};
}

platform::Task<Result<std::vector<AccountModel>>> AccountClient::get_data_list() const {
  const SessionSnapshot snapshot = session_snapshot();
  const AccountClient self = *this;
  RequestBuilder build = [self](std::string_view token) {
    return self.authorized_request("GET", kModelsPath, token);
  };
  auto sent = co_await send_authorized(snapshot, std::move(build));
  if (!sent) co_return unexpected(std::move(sent).error());
  // Any status outside 200..299 is mapped from the reply. The session is checked again after that
  // read, so an error from a session that has since ended becomes signed_out.
  if (!is_success(sent->status())) {
    PublicError mapped = co_await error_from_response(std::move(*sent));
    if (session_snapshot() != snapshot) co_return unexpected(signed_out_error());
    co_return unexpected(std::move(mapped));
  }
  auto body = co_await sent->read_all(kMaxReplyBody);
  std::optional<nlohmann::json> value;
  if (body) {
    if (auto parsed = json::parse_value(*body)) value = std::move(*parsed);
  }
  if (session_snapshot() != snapshot) co_return unexpected(signed_out_error());
  // Only an unreadable or non-JSON success body is a protocol error. Valid JSON without a "data"
  // array, such as {} or {"data":{}}, gives an empty list.
  if (!value) co_return unexpected(protocol_error());
  std::vector<AccountModel> rows;
  if (value->is_object()) {
    const auto data = value->find("data");
    if (data != value->end() && data->is_array()) rows = collect_id_display_names(*data);
  }
  co_return rows;
}

}  // namespace zovodevado::account
