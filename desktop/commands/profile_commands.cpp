// profile, set_bio and set_profile_image. Profiles are not stored: the page asks whenever it
// shows one.

#include <cstdio>
#include <memory>

#include "core/client/profiles.hpp"
#include "core/client/service_api.hpp"
#include "core/images/image_job.hpp"
#include "core/images/profile_image.hpp"
#include "core/json/command.hpp"
#include "core/records/chat_requests.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/image_body.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

awaitable<Result<std::string>> profile(CommandEnv& env) {
  auto id = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "id"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_ASSIGN(fetched, co_await client::get_profile((chat)->api, id));
  co_return records::encode_profile_reply(fetched);
}

awaitable<Result<std::string>> set_bio(CommandEnv& env) {
  auto bio = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "bio"));
  const records::BioUpdate update{std::move(bio)};
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_VOID(co_await client::put_bio(chat->api, update));
  co_return json::encode_reply();
}

// Saves the new avatar's thumbnail with the sign-in, but only while the uploading client is still
// the signed-in one: after a sign-out (or a sign-out and a new sign-in) the saved sign-in is not
// this command's to write, and a removed one must stay removed. The uploader is held weakly: a
// sign-in waiting in the slot for the profile that a strong reference kept open would wait on us
// while we wait on it.
runtime::awaitable<void> update_saved_avatar(Desktop& desktop,
                                             std::weak_ptr<session::ChatClient> uploader,
                                             std::vector<std::uint8_t> thumbnail) {
  auto slot = co_await desktop.session.lock();
  const session::ChatClientRef& current = *slot;
  if (!holds_client(current, uploader)) co_return;
  if (!remember_sign_in(desktop, *current, std::move(thumbnail)))
    std::fputs("Could not update the saved account avatar.\n", stderr);
}

awaitable<Result<std::string>> set_profile_image(CommandEnv& env) {
  // Exactly one of the two words, as sent: no trimming, no case folding.
  const std::string* word = env.raw != nullptr ? env.raw->header("pelnix-profile-image") : nullptr;
  if (word == nullptr || (*word != "avatar" && *word != "cover"))
    co_return fail("Choose an avatar or cover image");
  const bool is_cover = *word == "cover";

  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));

  if (auto body = user_image_body(env.raw); !body)
    co_return std::unexpected(std::move(body).error());

  auto job = [data = env.raw->bytes, is_cover] {
    return images::prepare_profile_image(data, is_cover);
  };
  PELNIX_CO_TRY_ASSIGN(prepared,
                       co_await images::run_image_job(env.rt.blocking_pool(), std::move(job)));
  if (prepared.png.size() > images::kMaxProfileImageBytes)
    co_return fail("Profile images can be up to 2 MiB");

  const auto slot = is_cover ? client::ProfileImageSlot::Cover : client::ProfileImageSlot::Avatar;
  std::string png(prepared.png.begin(), prepared.png.end());
  prepared.png = {};
  PELNIX_CO_TRY_VOID(co_await client::put_profile_image(chat->api, slot, std::move(png)));

  std::weak_ptr<session::ChatClient> uploader = chat;
  chat.reset();
  if (prepared.thumbnail) {
    std::vector<std::uint8_t> thumbnail = std::move(*prepared.thumbnail);
    co_await update_saved_avatar(env.desktop, std::move(uploader), std::move(thumbnail));
  }
  co_return json::encode_reply();
}

constexpr CommandSpec kCommands[] = {
    {"profile", nullptr, profile},
    {"set_bio", nullptr, set_bio},
    {"set_profile_image", nullptr, set_profile_image},
};

}  // namespace

void add_profile_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
