// create_conversation and the group invites. The service decides everything about them; a new
// or joined conversation reaches the directory with the next sync pass.

#include "core/client/service_api.hpp"
#include "core/json/command.hpp"
#include "core/records/command_args.hpp"
#include "core/records/profiles.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

// The arguments are decoded as a whole before the client is looked up, and of the service's answer
// only the new id goes back.
awaitable<Result<std::string>> create_conversation(CommandEnv& env) {
  auto wanted = PELNIX_CO_TRY(records::conversation_request_from_command_arg(env.args));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_ASSIGN(created, co_await client::post_conversation(chat->api, wanted));
  co_return json::encode_reply(created.id);
}

awaitable<Result<std::string>> group_invite(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_ASSIGN(invite, co_await client::post_group_invite(chat->api, conversation));
  co_return records::encode_group_invite_reply(invite);
}

// The code must parse as a Uuid, so other text fails before the service is asked. Nothing is
// remembered from a preview: group_join reads the same "code" argument again and does not depend
// on an earlier preview.
awaitable<Result<std::string>> group_preview(CommandEnv& env) {
  const records::GroupCode invite{PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "code"))};
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_ASSIGN(preview, co_await client::post_invite_preview(chat->api, invite));
  co_return records::encode_group_preview_reply(preview);
}

// The joined group's id, as a bare JSON string (as create_conversation answers).
awaitable<Result<std::string>> group_join(CommandEnv& env) {
  const records::GroupCode invite{PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "code"))};
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  // A failed join returns its error here, so an id in the reply always comes from a join that
  // succeeded.
  PELNIX_CO_TRY_ASSIGN(joined, co_await client::post_invite_join(chat->api, invite));
  co_return json::encode_reply(joined.id);
}

constexpr CommandSpec kCommands[] = {
    {"create_conversation", nullptr, create_conversation},
    {"group_invite", nullptr, group_invite},
    {"group_preview", nullptr, group_preview},
    {"group_join", nullptr, group_join},
};

}  // namespace

// The table is local to this source, which is why other command sources can also call theirs
// kCommands; this function is how its entries reach the dispatcher.
void add_conversation_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
