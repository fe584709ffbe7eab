// send_message, recall_message and publish_ai_reply: one request each; the history learns of
// the change with the next sync pass.

#include "core/client/service_api.hpp"
#include "core/history/history_queries.hpp"
#include "core/history/sync_pass.hpp"
#include "core/json/command.hpp"
#include "core/records/command_args.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/face/page_windows.hpp"
#include "desktop/state/desktop.hpp"
#include "desktop/state/kept_outcomes.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

// The message to the service, once a quoted message is known to be one the account may see.
awaitable<Result<std::string>> post_after_quote_check(session::ChatClient& chat,
                                                      const Uuid& conversation,
                                                      const records::SendMessage& message) {
  if (message.reply_to) {
    PELNIX_CO_TRY_ASSIGN(
        quoted, co_await history::load_visible_message(chat, *message.reply_to, conversation));
    if (!quoted) co_return fail("This quoted message is unavailable");
  }
  PELNIX_CO_TRY_VOID(co_await client::post_message(chat.api, conversation, message));
  co_return json::encode_reply();
}

// A failed send whose page went away is kept with its text for the page that comes back, which
// offers it again with the same nonce.
CommandReply::Unclaimed keep_failed_send(CommandEnv& env, KeptSend send) {
  return [&desktop = env.desktop, &app = env.app, send = std::move(send)]() mutable {
    desktop.kept_outcomes.lock()->sends.push_back(std::move(send));
    app.emit_to(kMainWindow, kOutcomesKeptEvent, "null");
  };
}

awaitable<Result<std::string>> send_message(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  auto message = PELNIX_CO_TRY(records::send_message_from_command_arg(env.args));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  const std::int64_t started_at = history::server_clock_now(chat->sync);
  Result<std::string> sent = co_await post_after_quote_check(*chat, conversation, message);
  if (!sent) {
    env.unclaimed =
        keep_failed_send(env, KeptSend{chat->account.id, conversation, std::move(message),
                                       sent.error().message(), started_at});
  }
  co_return sent;
}

// What was kept for this page since a page of this window last asked (kept_outcomes.hpp).
awaitable<Result<std::string>> kept_outcomes(CommandEnv& env) {
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  co_return take_kept_outcomes(*env.desktop.kept_outcomes.lock(), chat->account.id);
}

awaitable<Result<std::string>> recall_message(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  auto seq = PELNIX_CO_TRY(json::take_arg<std::int64_t>(env.args, "seq"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  // Whether it may still be recalled is the service's decision.
  PELNIX_CO_TRY_VOID(co_await client::delete_message(chat->api, conversation, seq));
  co_return json::encode_reply();
}

// Only from the AI view the answer was asked in, into that view's conversation, while it is open
// in the session that is signed in: an answer of an earlier account never goes out under the
// next one's name, nor an answer about one conversation into another.
awaitable<Result<std::string>> publish_ai_reply(CommandEnv& env) {
  auto view = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "view"));
  auto conversation = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  auto reply = PELNIX_CO_TRY(records::publish_ai_reply_from_command_arg(env.args));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client_for_ai_view(env.desktop, view, conversation));
  PELNIX_CO_TRY_VOID(co_await client::post_ai_reply(chat->api, conversation, reply));
  co_return json::encode_reply();
}

constexpr CommandSpec kCommands[] = {
    {"send_message", nullptr, send_message},
    {"recall_message", nullptr, recall_message},
    {"publish_ai_reply", nullptr, publish_ai_reply},
    {"kept_outcomes", nullptr, kept_outcomes},
};

}  // namespace

void add_message_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
