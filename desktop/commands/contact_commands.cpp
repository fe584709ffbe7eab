// find_user and the contact commands: one request each to the service, which keeps the contact
// state; the stored directory follows with the next sync pass.

#include "core/client/service_api.hpp"
#include "core/json/command.hpp"
#include "core/records/command_args.hpp"
#include "core/records/handles.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

// The client is required before the handle is judged, so a call made without one gets that error
// even when the handle is malformed too.
awaitable<Result<std::string>> find_user(CommandEnv& env) {
  auto handle = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "handle"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  // Normalizing comes before the check so that the text that is checked is exactly the text that
  // is sent; a handle that fails ends here, without a request.
  std::string normalized = records::normalize_handle(handle);
  if (!records::is_valid_handle(normalized)) co_return fail("Enter a valid account handle");
  PELNIX_CO_TRY_ASSIGN(user, co_await client::fetch_user(chat->api, normalized));
  co_return records::encode_find_user_reply(user);
}

// Both arguments are read before the first wait, so a malformed call fails without reaching the
// service. The greeting is not checked in this body; the empty reply says only that the request
// succeeded.
awaitable<Result<std::string>> add_contact(CommandEnv& env) {
  auto user = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "userId"));
  auto greeting = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "greeting"));
  const records::ContactRequest request{user, std::move(greeting)};
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_VOID(co_await client::post_contact(chat->api, request));
  co_return json::encode_reply();
}

// Accepting and declining take the same path: the flag travels in the decision, so a refusal with
// no request id is sent as {false, none}. The user is passed beside the decision, not inside it.
awaitable<Result<std::string>> respond_contact(CommandEnv& env) {
  auto user = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "userId"));
  auto accept = PELNIX_CO_TRY(json::take_arg<bool>(env.args, "accept"));
  auto request_id = PELNIX_CO_TRY(json::take_arg<std::optional<Uuid>>(env.args, "requestId"));
  const records::ContactResponse decision{accept, request_id};
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_VOID(co_await client::post_contact_decision(chat->api, user, decision));
  co_return json::encode_reply();
}

awaitable<Result<std::string>> remove_contact(CommandEnv& env) {
  auto user = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "userId"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_VOID(co_await client::delete_contact(chat->api, user));
  co_return json::encode_reply();
}

// The user arrives here as "id", not as "userId" like in the other contact commands, so the two
// names cannot be swapped without changing the caller.
awaitable<Result<std::string>> set_contact_notes(CommandEnv& env) {
  auto user = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "id"));
  auto notes = PELNIX_CO_TRY(records::contact_notes_from_command_arg(env.args));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_VOID(co_await client::put_contact_notes(chat->api, user, notes));
  co_return json::encode_reply();
}

// The handlers here are coroutines and fill the third slot; the second, null here, is the one that
// synchronous commands use.
constexpr CommandSpec kCommands[] = {
    {"find_user", nullptr, find_user},
    {"add_contact", nullptr, add_contact},
    {"respond_contact", nullptr, respond_contact},
    {"remove_contact", nullptr, remove_contact},
    {"set_contact_notes", nullptr, set_contact_notes},
};

}  // namespace

void add_contact_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
