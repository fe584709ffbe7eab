// check_pasted_image and paste_image: an image pasted into the message box, sent by the page as
// the raw body of the call. Each decodes the whole image once, under the image gate, before
// anything else is done with it.

#include "core/images/image_job.hpp"
#include "core/images/user_image.hpp"
#include "core/json/command.hpp"
#include "core/json/uuid_text.hpp"
#include "core/records/transfers.hpp"
#include "core/session/chat_client.hpp"
#include "core/transfer/pasted_image.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/image_body.hpp"
#include "desktop/media/media_answers.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

awaitable<Result<std::string>> check_pasted_image(CommandEnv& env) {
  auto body = PELNIX_CO_TRY(user_image_body(env.raw));
  auto job =
      [data = std::vector<std::uint8_t>(body.begin(), body.end())]() -> Result<std::string_view> {
    auto decoded = images::decode_user_image(data);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return images::mime_type(decoded->format);
  };
  PELNIX_CO_TRY_ASSIGN(type,
                       co_await images::run_image_job(env.rt.blocking_pool(), std::move(job)));
  co_return json::encode_reply(std::string(type));
}

// The conversation the page had open, as the header it sent along.
std::optional<Uuid> pasted_into(const RawBody* raw) {
  const std::string* value = raw != nullptr ? raw->header("pelnix-conversation") : nullptr;
  if (value == nullptr || !is_visible_ascii(*value)) return std::nullopt;
  return json::parse_uuid_text(*value);
}

awaitable<Result<std::string>> paste_image(CommandEnv& env) {
  const std::optional<Uuid> conversation = pasted_into(env.raw);
  if (!conversation) co_return fail("Open a normal chat before pasting an image");
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  auto body = PELNIX_CO_TRY(user_image_body(env.raw));

  // A damaged image is refused here, before any transfer lock is taken; the permit is given
  // back as soon as the decoding is over.
  auto job = [data = std::vector<std::uint8_t>(
                  body.begin(), body.end())]() mutable -> Result<std::vector<std::uint8_t>> {
    auto decoded = images::decode_user_image(data);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return std::move(data);
  };
  PELNIX_CO_TRY_ASSIGN(checked,
                       co_await images::run_image_job(env.rt.blocking_pool(), std::move(job)));

  PELNIX_CO_TRY_ASSIGN(shared, co_await transfer::share_pasted_image(
                                   env.rt, session::shared_transfers(std::move(chat)),
                                   *conversation, std::move(checked)));
  co_return records::encode_transfer_reply(shared);
}

constexpr CommandSpec kCommands[] = {
    {"check_pasted_image", nullptr, check_pasted_image},
    {"paste_image", nullptr, paste_image},
};

}  // namespace

void add_paste_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
