#include "desktop/commands/service_calls.hpp"

#include "core/json/command.hpp"

namespace pelnix::desktop {

runtime::awaitable<Result<std::string>> send_for_null_reply(client::HttpRequest request) {
  Result<client::HttpResponse> sent = co_await client::send_checked(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return json::encode_reply();
}

}  // namespace pelnix::desktop
