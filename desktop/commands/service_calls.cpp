/*
 * Turns a request that changes something on the service into a command reply. call_for_null_reply
 * finds the signed-in client, builds the request and passes it to send_for_null_reply, which
 * answers JSON null. A missing client or a failed send ends the chain with its error.
 */
#include "desktop/commands/service_calls.hpp"

#include "core/json/command.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

runtime::awaitable<Result<std::string>> send_for_null_reply(http::HttpRequest request) {
  PELNIX_CO_TRY_VOID(co_await client::send_checked(std::move(request)));
  co_return json::encode_reply();
}

runtime::awaitable<Result<std::string>> call_for_null_reply(Desktop& desktop,
                                                            http::HttpMethod method,
                                                            std::string route,
                                                            std::optional<std::string> json_body) {
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(desktop));
  auto request = service_request(*chat, method, route);
  if (json_body) request.json_body(std::move(*json_body));
  co_return co_await send_for_null_reply(std::move(request));
}

}  // namespace pelnix::desktop
