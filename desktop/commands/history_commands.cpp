// messages, files, quoted_message and hide_message: reads and marks of the local history only.

#include "core/history/history_queries.hpp"
#include "core/json/command.hpp"
#include "core/records/command_args.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;
using store::Database;

// Arguments are taken before the session is asked for, so a malformed call fails without waiting
// on require_client. The first failure of either kind ends the command with that error.
awaitable<Result<std::string>> messages(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  auto before = PELNIX_CO_TRY(json::take_arg<std::optional<std::int64_t>>(env.args, "before"));
  auto search = PELNIX_CO_TRY(json::take_arg<std::optional<std::string>>(env.args, "search"));
  auto after = PELNIX_CO_TRY(json::take_arg<std::optional<std::int64_t>>(env.args, "after"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  // The lambda borrows this coroutine's locals by reference. That holds because the read is
  // awaited right here, while the frame keeps them alive; a read left running past the return
  // would dangle.
  PELNIX_CO_TRY_ASSIGN(page, co_await (chat)->pool->run_read([&](Database& db) {
    // The view points into search, not a copy. A null search becomes nullopt, while an empty
    // string is still passed on as a present, zero-length term.
    return history::query_messages(db, conversation, before,
                                   search ? std::optional<std::string_view>(*search) : std::nullopt,
                                   after);
  }));
  co_return records::encode_page_reply(page);
}

awaitable<Result<std::string>> files(CommandEnv& env) {
  auto filter = PELNIX_CO_TRY(records::file_filter_from_command_arg(env.args));
  auto before = PELNIX_CO_TRY(json::take_arg<std::optional<std::int64_t>>(env.args, "before"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_ASSIGN(page, co_await (chat)->pool->run_read([&](Database& db) {
    return history::query_files(db, filter, before);
  }));
  co_return records::encode_page_reply(page);
}

awaitable<Result<std::string>> quoted_message(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  auto seq = PELNIX_CO_TRY(json::take_arg<std::int64_t>(env.args, "seq"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  // An empty result is no error here: it goes to the encoder as it is, whereas send_message
  // refuses to quote such a message. Note that seq comes before conversation in this call.
  PELNIX_CO_TRY_ASSIGN(message, co_await history::load_visible_message(*chat, seq, conversation));
  co_return records::encode_quoted_message_reply(message);
}

awaitable<Result<std::string>> hide_message(CommandEnv& env) {
  auto conversation = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  auto seq = PELNIX_CO_TRY(json::take_arg<std::int64_t>(env.args, "seq"));
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  // Uses run, not run_read, because the mark is written. Unlike recall_message, nothing is sent to
  // the service.
  PELNIX_CO_TRY_VOID(co_await (chat)->pool->run(
      [&](Database& db) { return history::hide_stored_message(db, conversation, seq); }));
  co_return json::encode_reply();
}

// The second field takes a plain function and the third a coroutine; all four here await the
// session, so the second stays null.
constexpr CommandSpec kCommands[] = {
    {"messages", nullptr, messages},
    {"files", nullptr, files},
    {"quoted_message", nullptr, quoted_message},
    {"hide_message", nullptr, hide_message},
};

}  // namespace

void add_history_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
