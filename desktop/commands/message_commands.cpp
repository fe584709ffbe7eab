// send_message, recall_message and publish_ai_reply: one request each; the history learns of
// the change with the next sync pass. A send that fails is kept in the profile's history until
// it is sent or deleted (unsent_messages, discard_unsent).

#include "core/client/service_api.hpp"
#include "core/history/history_queries.hpp"
#include "core/history/sync_pass.hpp"
#include "core/history/unsent_messages.hpp"
#include "core/json/command.hpp"
#include "core/json/json.hpp"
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

// A send that failed stays in the profile until it is sent or deleted; one that went leaves it.
// What the send met is the answer either way: the profile's own failure is not the page's news.
awaitable<void> note_outcome(session::ChatClient& chat, const KeptSend& send, bool sent) {
  Result<> noted = co_await chat.pool->run([&](store::Database& db) {
    return sent ? history::drop_unsent(db, send.message.nonce)
                : history::keep_unsent(db, send.message.nonce, kept_send_to_json(send));
  });
  (void)noted;
}

awaitable<Result<std::string>> send_message(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  auto message = PELNIX_CO_TRY(records::send_message_from_command_arg(env.args));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  const std::int64_t started_at = history::server_clock_now(chat->sync);
  Result<std::string> sent = co_await post_after_quote_check(*chat, conversation, message);
  KeptSend send{chat->account.id, conversation, std::move(message),
                sent ? std::string() : sent.error().message(), started_at};
  co_await note_outcome(*chat, send, sent.has_value());
  if (!sent) env.unclaimed = keep_failed_send(env, std::move(send));
  co_return sent;
}

// The account's sends that failed and were neither sent nor deleted since, oldest first:
// {"sends":[{"conversation","message","error","started_at"}…]}.
awaitable<Result<std::string>> unsent_messages(CommandEnv& env) {
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_ASSIGN(payloads, co_await chat->pool->run([](store::Database& db) {
    return history::unsent_payloads(db);
  }));
  std::string out = "{\"sends\":[";
  for (std::size_t i = 0; i < payloads.size(); ++i)
    out.append(i == 0 ? "" : ",").append(payloads[i]);
  co_return out.append("]}");
}

// A failed send the person deleted, or one the history shows the service took after all.
awaitable<Result<std::string>> discard_unsent(CommandEnv& env) {
  auto nonce = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "nonce"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_VOID(co_await chat->pool->run(
      [&](store::Database& db) { return history::drop_unsent(db, nonce); }));
  co_return json::encode_reply();
}

// What was kept for this page since a page of this window last asked (kept_outcomes.hpp).
awaitable<Result<std::string>> kept_outcomes(CommandEnv& env) {
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  co_return take_kept_outcomes(*env.desktop.kept_outcomes.lock(), chat->account.id);
}

// The conversation the page has open now (null for none), for the page that comes back.
awaitable<Result<std::string>> keep_open_conversation(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<std::optional<Uuid>>(env.args, "conversation"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  *env.desktop.open_conversation.lock() = OpenConversation{chat->account.id, conversation};
  co_return json::encode_reply();
}

// What keep_open_conversation kept for this account: the conversation's id, or null.
awaitable<Result<std::string>> kept_open_conversation(CommandEnv& env) {
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  std::optional<OpenConversation> kept = *env.desktop.open_conversation.lock();
  if (!kept || kept->account != chat->account.id || !kept->conversation) co_return "null";
  co_return json::write_json_value(json::Value(kept->conversation->to_string()));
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
    {"unsent_messages", nullptr, unsent_messages},
    {"discard_unsent", nullptr, discard_unsent},
    {"keep_open_conversation", nullptr, keep_open_conversation},
    {"kept_open_conversation", nullptr, kept_open_conversation},
};

}  // namespace

void add_message_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
