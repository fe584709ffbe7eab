// profile and set_bio. Profiles are not stored: the page asks whenever it shows one.

#include "core/client/profiles.hpp"
#include "core/json/command.hpp"
#include "core/records/chat_requests.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/service_calls.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using client::HttpMethod;
using runtime::awaitable;

awaitable<Result<std::string>> profile(CommandEnv& env) {
  auto id = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "id"));
  Result<client::ChatClientRef> chat = co_await require_client(env.desktop);
  if (!chat) co_return std::unexpected(std::move(chat).error());
  Result<records::Profile> fetched = co_await client::get_profile((*chat)->api, id);
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  co_return records::encode_profile_reply(*fetched);
}

awaitable<Result<std::string>> set_bio(CommandEnv& env) {
  auto bio = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "bio"));
  std::string body = records::bio_update_to_json(records::BioUpdate{std::move(bio)});
  co_return co_await call_for_null_reply(env.desktop, HttpMethod::Put, "/v1/profiles/me/bio", std::move(body));
}

constexpr CommandSpec kCommands[] = {
    {"profile", nullptr, profile},
    {"set_bio", nullptr, set_bio},
};

}  // namespace

void add_profile_commands(Dispatcher& dispatcher) { dispatcher.add(kCommands); }

}  // namespace pelnix::desktop
