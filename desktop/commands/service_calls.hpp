#pragma once

// The steps most chat commands share: the signed-in client, one request built on it, and the
// answer turned into the page's reply.

#include <optional>
#include <string>
#include <string_view>

#include "core/client/api_client.hpp"
#include "core/session/chat_client.hpp"
#include "core/util/error.hpp"

namespace pelnix::desktop {

// A request for `route` on the client's service, with its bearer token.
inline http::HttpRequest service_request(const session::ChatClient& chat, http::HttpMethod method,
                                         std::string_view route) {
  return client::build_api_request(chat.api, method, route);
}

class Desktop;

// Sends the request; any 2xx answer is success, its body unread. The reply is JSON null.
runtime::awaitable<Result<std::string>> send_for_null_reply(http::HttpRequest request);

// The whole of a command that changes one thing on the service: the signed-in client, one
// request for `route` (with `json_body` when given) and JSON null on any 2xx answer. The caller
// reads its arguments first, so that bad arguments fail before the session is looked at.
runtime::awaitable<Result<std::string>> call_for_null_reply(
    Desktop& desktop, http::HttpMethod method, std::string route,
    std::optional<std::string> json_body = std::nullopt);

}  // namespace pelnix::desktop
