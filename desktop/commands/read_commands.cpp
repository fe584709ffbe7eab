// read_update and set_read_receipts: the account's read state, carried to the service. Nothing
// is written locally; the stored directory follows with the next sync pass.

#include "core/history/read_state.hpp"
#include "core/json/command.hpp"
#include "core/records/command_args.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/service_calls.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using http::HttpMethod;
using runtime::awaitable;

awaitable<Result<std::string>> read_update(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  auto update = PELNIX_CO_TRY(records::read_update_from_command_arg(env.args));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_VOID(co_await (chat)->pool->run(
      [&](store::Database& db) { return history::check_read_update(db, conversation, update); }));

  auto request = service_request(*chat, HttpMethod::Post,
                                 "/v1/conversations/" + conversation.to_string() + "/read");
  request.query("latest", "true");
  request.json_body(records::read_update_to_json(update));
  PELNIX_CO_TRY_ASSIGN(
      answer, co_await client::request_json(std::move(request), records::parse_read_result));
  std::optional<records::MessageReceipt> receipt;
  if (auto* latest = std::get_if<records::read_result::Latest>(&answer)) receipt = latest->receipt;
  co_return records::encode_read_update_reply(receipt);
}

awaitable<Result<std::string>> set_read_receipts(CommandEnv& env) {
  auto enabled = PELNIX_CO_TRY(json::take_arg<bool>(env.args, "enabled"));
  std::string body = records::receipts_setting_to_json(records::ReceiptsSetting{enabled});
  co_return co_await call_for_null_reply(env.desktop, HttpMethod::Put, "/v1/read-receipts",
                                         std::move(body));
}

constexpr CommandSpec kCommands[] = {
    {"read_update", nullptr, read_update},
    {"set_read_receipts", nullptr, set_read_receipts},
};

}  // namespace

void add_read_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
