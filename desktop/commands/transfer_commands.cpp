// transfers, pause_transfer, resume_transfer and discard_transfer: the arguments and the
// signed-in client; the bodies are in transfer_bodies.cpp. saved_download, open_download and
// show_download: where a finished download was saved, and that file opened or shown in its
// folder; the path is the stored one, never the page's.

#include "core/json/command.hpp"
#include "core/records/command_args.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/transfer_bodies.hpp"
#include "desktop/private_runtime/window_questions.hpp"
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

// Polled every 450 ms, and nearly always answered from the text the last listing kept. The
// session slot keeps the client while it is read, so that the last reference to a client that
// was signed out is never dropped here, on the main thread.
std::optional<Result<std::string>> transfers_at_once(CommandEnv& env) {
  const auto slot = env.desktop.session.try_lock();
  if (!slot || !**slot) return std::nullopt;
  std::optional<std::string> kept = client::kept_transfers_reply(***slot);
  if (!kept) return std::nullopt;
  return std::move(*kept);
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

awaitable<Result<std::string>> saved_download(CommandEnv& env) {
  auto id = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "id"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_ASSIGN(saved, co_await client::saved_download(*chat, id));
  if (!saved) co_return json::encode_reply();
  co_return json::encode_reply(saved->string());
}

awaitable<Result<std::string>> open_saved(CommandEnv& env, bool in_folder) {
  auto id = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "id"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_ASSIGN(saved, co_await client::saved_download(*chat, id));
  chat.reset();
  if (!saved) co_return fail("The download has not finished");
  std::error_code ec;
  if (!std::filesystem::exists(*saved, ec))
    co_return fail("The saved file is no longer at " + saved->string());
  PELNIX_CO_TRY_VOID(co_await ask_open_file(env.app, *saved, in_folder));
  co_return json::encode_reply();
}

awaitable<Result<std::string>> open_download(CommandEnv& env) {
  co_return co_await open_saved(env, false);
}

awaitable<Result<std::string>> show_download(CommandEnv& env) {
  co_return co_await open_saved(env, true);
}

constexpr CommandSpec kCommands[] = {
    {"transfers", nullptr, transfers, transfers_at_once},
    {"pause_transfer", nullptr, pause_transfer},
    {"resume_transfer", nullptr, resume_transfer},
    {"discard_transfer", nullptr, discard_transfer},
    {"saved_download", nullptr, saved_download},
    {"open_download", nullptr, open_download},
    {"show_download", nullptr, show_download},
};

}  // namespace

void add_transfer_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
