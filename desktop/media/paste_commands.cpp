// check_pasted_image and paste_image: an image pasted into the message box, sent by the page as
// the raw body of the call. Each decodes the whole image once, under the image gate, before
// anything else is done with it.

#include "core/json/command.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/image_body.hpp"
#include "desktop/images/image_job.hpp"
#include "desktop/images/user_image.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

awaitable<Result<std::string>> check_pasted_image(CommandEnv& env) {
  auto body = PELNIX_CO_TRY(user_image_body(env.raw));
  auto job = [data = std::vector<std::uint8_t>(body.begin(), body.end())]() -> Result<std::string_view> {
    auto decoded = decode_user_image(data);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return mime_type(decoded->format);
  };
  Result<std::string_view> type = co_await run_image_job(env.rt.blocking_pool(), std::move(job));
  if (!type) co_return std::unexpected(std::move(type).error());
  co_return json::encode_reply(std::string(*type));
}

constexpr CommandSpec kCommands[] = {
    {"check_pasted_image", nullptr, check_pasted_image},
};

}  // namespace

void add_paste_commands(Dispatcher& dispatcher) { dispatcher.add(kCommands); }

}  // namespace pelnix::desktop
