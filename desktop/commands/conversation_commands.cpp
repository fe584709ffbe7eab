// create_conversation and the group invites. The service decides everything about them; a new
// or joined conversation reaches the directory with the next sync pass.

#include "core/json/command.hpp"
#include "core/records/command_args.hpp"
#include "core/records/profiles.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/service_calls.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using http::HttpMethod;
using runtime::awaitable;

// The new or joined conversation's id, as a bare JSON string.
awaitable<Result<std::string>> conversation_id_reply(http::HttpRequest request) {
  PELNIX_CO_TRY_ASSIGN(created, co_await client::request_json(
                                    std::move(request), records::conversation_created_from_json));
  co_return json::encode_reply(created.id);
}

awaitable<Result<std::string>> create_conversation(CommandEnv& env) {
  auto wanted = PELNIX_CO_TRY(records::conversation_request_from_command_arg(env.args));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  auto request = service_request(*chat, HttpMethod::Post, "/v1/conversations");
  request.json_body(records::conversation_request_to_json(wanted));
  co_return co_await conversation_id_reply(std::move(request));
}

awaitable<Result<std::string>> group_invite(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  auto request = service_request(*chat, HttpMethod::Post,
                                 "/v1/conversations/" + conversation.to_string() + "/invite");
  PELNIX_CO_TRY_ASSIGN(
      invite, co_await client::request_json(std::move(request), records::group_invite_from_json));
  co_return records::encode_group_invite_reply(invite);
}

awaitable<Result<std::string>> group_preview(CommandEnv& env) {
  auto code = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "code"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  auto request = service_request(*chat, HttpMethod::Post, "/v1/group-invites/preview");
  request.json_body(records::group_code_to_json(records::GroupCode{code}));
  PELNIX_CO_TRY_ASSIGN(preview, co_await client::request_json(
                                    std::move(request), records::group_invite_preview_from_json));
  co_return records::encode_group_preview_reply(preview);
}

awaitable<Result<std::string>> group_join(CommandEnv& env) {
  auto code = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "code"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  auto request = service_request(*chat, HttpMethod::Post, "/v1/group-invites/join");
  request.json_body(records::group_code_to_json(records::GroupCode{code}));
  co_return co_await conversation_id_reply(std::move(request));
}

constexpr CommandSpec kCommands[] = {
    {"create_conversation", nullptr, create_conversation},
    {"group_invite", nullptr, group_invite},
    {"group_preview", nullptr, group_preview},
    {"group_join", nullptr, group_join},
};

}  // namespace

void add_conversation_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
