// transfers, pause_transfer, resume_transfer and discard_transfer: the arguments and the
// signed-in client; the bodies are in transfer_bodies.cpp.

#include "core/json/command.hpp"
#include "core/records/command_args.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/transfer_bodies.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

Result<transfer::TransferKey> transfer_key(CommandEnv& env) {
  auto id = PELNIX_TRY(json::take_arg<Uuid>(env.args, "id"));
  auto direction = PELNIX_TRY(records::direction_from_command_arg(env.args));
  return transfer::TransferKey{id, direction};
}

awaitable<Result<std::string>> transfers(CommandEnv& env) {
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  co_return co_await client::list_transfers_reply(*chat);
}

awaitable<Result<std::string>> pause_transfer(CommandEnv& env) {
  auto key = PELNIX_CO_TRY(transfer_key(env));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  co_return co_await client::pause_transfer(*chat, key);
}

awaitable<Result<std::string>> resume_transfer(CommandEnv& env) {
  auto key = PELNIX_CO_TRY(transfer_key(env));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  co_return co_await client::resume_transfer(env.rt, std::move(chat), key);
}

awaitable<Result<std::string>> discard_transfer(CommandEnv& env) {
  auto key = PELNIX_CO_TRY(transfer_key(env));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  co_return co_await client::discard_transfer(*chat, key);
}

constexpr CommandSpec kCommands[] = {
    {"transfers", nullptr, transfers},
    {"pause_transfer", nullptr, pause_transfer},
    {"resume_transfer", nullptr, resume_transfer},
    {"discard_transfer", nullptr, discard_transfer},
};

}  // namespace

void add_transfer_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
