// find_user and the contact commands: one request each to the service, which keeps the contact
// state; the stored directory follows with the next sync pass.

#include "core/json/command.hpp"
#include "core/records/command_args.hpp"
#include "core/records/handles.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/service_calls.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using http::HttpMethod;
using runtime::awaitable;

std::string contact_route(const Uuid& user) {
  return "/v1/contacts/" + user.to_string();
}

awaitable<Result<std::string>> find_user(CommandEnv& env) {
  auto handle = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "handle"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  std::string normalized = records::normalize_handle(handle);
  if (!records::is_valid_handle(normalized)) co_return fail("Enter a valid account handle");
  auto request = service_request(*chat, HttpMethod::Get, "/v1/users/" + normalized);
  PELNIX_CO_TRY_ASSIGN(user, co_await client::request_json(std::move(request),
                                                           [](std::span<const std::uint8_t> body) {
                                                             return records::parse_user(body);
                                                           }));
  co_return records::encode_find_user_reply(user);
}

awaitable<Result<std::string>> add_contact(CommandEnv& env) {
  auto user = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "userId"));
  auto greeting = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "greeting"));
  std::string body =
      records::contact_request_to_json(records::ContactRequest{user, std::move(greeting)});
  co_return co_await call_for_null_reply(env.desktop, HttpMethod::Post, "/v1/contacts",
                                         std::move(body));
}

awaitable<Result<std::string>> respond_contact(CommandEnv& env) {
  auto user = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "userId"));
  auto accept = PELNIX_CO_TRY(json::take_arg<bool>(env.args, "accept"));
  auto request_id = PELNIX_CO_TRY(json::take_arg<std::optional<Uuid>>(env.args, "requestId"));
  std::string route = contact_route(user) + "/decision";
  std::string body =
      records::contact_response_to_json(records::ContactResponse{accept, request_id});
  co_return co_await call_for_null_reply(env.desktop, HttpMethod::Post, std::move(route),
                                         std::move(body));
}

awaitable<Result<std::string>> remove_contact(CommandEnv& env) {
  auto user = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "userId"));
  std::string route = contact_route(user);
  co_return co_await call_for_null_reply(env.desktop, HttpMethod::Delete, std::move(route));
}

awaitable<Result<std::string>> set_contact_notes(CommandEnv& env) {
  auto user = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "id"));
  auto notes = PELNIX_CO_TRY(records::contact_notes_from_command_arg(env.args));
  std::string route = contact_route(user);
  std::string body = records::contact_notes_to_json(notes);
  co_return co_await call_for_null_reply(env.desktop, HttpMethod::Put, std::move(route),
                                         std::move(body));
}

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
