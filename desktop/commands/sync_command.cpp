// sync: one sync pass of the signed-in client, and what its outcome means for the session. The
// outcome counts only while the session still holds the client that ran the pass; a pass the
// service rejects with 401 signs the account out (without revoking: the token is already dead).

#include "core/client/api_error.hpp"
#include "core/history/sync_pass.hpp"
#include "core/json/command.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/private_runtime/private_runtime.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

awaitable<Result<std::string>> sync(CommandEnv& env) {
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  // sync_once releases the client's sync lock before the session slot is taken.
  Result<records::SyncState> outcome = co_await client::sync_once(*chat);
  std::weak_ptr<client::ChatClient> ran = chat;
  chat.reset();

  auto slot = co_await env.desktop.session.lock();
  if (!holds_client(*slot, ran)) co_return fail("The session has ended");
  if (!outcome && client::is_session_expired(outcome.error())) {
    Result<> signed_out = co_await sign_out(env.desktop, env.app, *slot, false);
    std::string message =
        signed_out ? "Your session has expired. Sign in again." : signed_out.error().message();
    // The rejection stays in the chain, so the page sees an expired session either way.
    co_return std::unexpected(std::move(outcome).error().context(std::move(message)));
  }
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  {
    // A running private-chat service sees the conversations' members and the contacts as this
    // pass left them.
    auto runtime_slot = co_await env.desktop.private_runtime.lock();
    if (*runtime_slot)
      private_chat::set_private_conversations(*(*runtime_slot)->service,
                                              conversation_membership(outcome->directory),
                                              outcome->directory.contacts);
  }
  co_return records::encode_sync_reply(*outcome);
}

constexpr CommandSpec kCommands[] = {
    {"sync", nullptr, sync},
};

}  // namespace

void add_sync_command(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
