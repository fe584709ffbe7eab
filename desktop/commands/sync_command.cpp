// sync: one sync pass of the signed-in client, and what its outcome means for the session. The
// outcome counts only while the session still holds the client that ran the pass; a pass the
// service rejects with 401 signs the account out (without revoking: the token is already dead).
//
// A pass that meets a full first page (a first sign-in, a long absence) answers once that page
// is stored, and stores the rest in a task of its own under the same sync lock: every page
// carries the whole directory, so the page can show the list at once rather than after the
// whole history has arrived, and its next poll waits for the rest and then finds it stored.

#include "core/client/api_error.hpp"
#include "core/history/sync_pass.hpp"
#include "core/json/command.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/private_runtime/private_runtime.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

awaitable<Result<std::string>> sync(CommandEnv& env) {
  // The revision of the directory and recalled list that the page holds, when it holds one.
  auto held = PELNIX_CO_TRY(json::take_arg<std::optional<std::int64_t>>(env.args, "revision"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  Result<history::SyncFirstAnswer> outcome = co_await history::begin_sync_pass(*chat, chat->sync);
  if (outcome && outcome->rest) {
    // The rest holds the sync lock, never the session slot, and stops at its next page once the
    // session has ended. Its failures are left to the next pass, which meets them again from
    // where this one stopped (a 401 signs out there).
    runtime::spawn(env.rt.executor(),
                   [chat, rest = std::move(*outcome->rest)]() mutable -> runtime::awaitable<void> {
                     (void)co_await history::finish_sync_pass(*chat, chat->sync, std::move(rest));
                   });
  }
  std::weak_ptr<session::ChatClient> ran = chat;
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
    // pass left them, sharing the head's directory. An unchanged poll answers with the head it
    // was handed already: at thousands of conversations indexing the membership on every poll
    // costs more than the rest of the poll. The service keeps the head it views, so no other
    // head can take its address.
    const std::shared_ptr<const history::SyncHead>& head = outcome->answer.head;
    auto runtime_slot = co_await env.desktop.private_runtime.lock();
    const std::shared_ptr<private_chat::PrivateRuntime>& running = *runtime_slot;
    if (running && !private_chat::views_directory(*running->service, head->directory))
      private_chat::set_private_conversations(*running->service, head_membership(head),
                                              head->directory.contacts);
  }
  std::optional<std::uint64_t> revision;
  if (held && *held > 0) revision = static_cast<std::uint64_t>(*held);
  co_return outcome->answer.reply(revision);
}

constexpr CommandSpec kCommands[] = {
    {"sync", nullptr, sync},
};

}  // namespace

void add_sync_command(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
