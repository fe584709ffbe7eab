// read_update and set_read_receipts: the account's read state, carried to the service. Nothing
// is written locally; the stored directory follows with the next sync pass.

#include "core/client/service_api.hpp"
#include "core/history/read_state.hpp"
#include "core/json/command.hpp"
#include "core/records/command_args.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

// Both arguments are parsed before the client is looked up, so malformed input fails without
// touching the session, the database or the service.
awaitable<Result<std::string>> read_update(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  auto update = PELNIX_CO_TRY(records::read_update_from_command_arg(env.args));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  // The update is checked against the local database on the pool first; when the check fails its
  // error is returned here and nothing is posted.
  PELNIX_CO_TRY_VOID(co_await (chat)->pool->run(
      [&](store::Database& db) { return history::check_read_update(db, conversation, update); }));

  PELNIX_CO_TRY_ASSIGN(answer, co_await client::post_read_update(chat->api, conversation, update));
  std::optional<records::MessageReceipt> receipt;
  // Only the Latest alternative carries a receipt. With any other answer the optional stays empty,
  // and the reply is encoded from that rather than treated as an error.
  if (auto* latest = std::get_if<records::read_result::Latest>(&answer)) receipt = latest->receipt;
  co_return records::encode_read_update_reply(receipt);
}

awaitable<Result<std::string>> set_read_receipts(CommandEnv& env) {
  auto enabled = PELNIX_CO_TRY(json::take_arg<bool>(env.args, "enabled"));
  const records::ReceiptsSetting setting{enabled};
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_VOID(co_await client::put_read_receipts(chat->api, setting));
  co_return json::encode_reply();
}

// Coroutine handlers go in the last slot and leave the middle one null; a handler that returns its
// Result directly takes the middle slot instead.
constexpr CommandSpec kCommands[] = {
    {"read_update", nullptr, read_update},
    {"set_read_receipts", nullptr, set_read_receipts},
};

}  // namespace

void add_read_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
