#include "core/history/context_messages.hpp"

#include <algorithm>
#include <mutex>

#include "core/history/history_queries.hpp"
#include "core/history/message_tables.hpp"
#include "core/records/messages.hpp"

namespace pelnix::history {

namespace {

constexpr std::string_view kNormalChat =
    "SELECT EXISTS (\n"
    "            SELECT 1 FROM directory,\n"
    "                json_each(directory.payload, '$.conversations') AS chat,\n"
    "                json_each(chat.value, '$.members') AS member\n"
    "            WHERE directory.id = 1 AND json_extract(chat.value, '$.id') = ?\n"
    "                AND json_extract(member.value, '$.id') = ?\n"
    "        )";

Result<bool> is_normal_chat(store::Database& db, const Uuid& account, const Uuid& conversation) {
  store::Statement* s = PELNIX_TRY(db.cached(kNormalChat));
  s->bind(1, conversation.to_string()).bind(2, account.to_string());
  auto row = s->step();
  if (!row) {
    s->reset();
    return std::unexpected(std::move(row).error());
  }
  bool exists = *row && s->int64(0) != 0;
  s->reset();
  return exists;
}

#ifdef PELNIX_TEST_SEAMS
std::mutex g_hook_mutex;
std::function<void()> g_load_hook;
#endif

}  // namespace

#ifdef PELNIX_TEST_SEAMS
void set_context_load_hook(std::function<void()> hook) {
  std::lock_guard g(g_hook_mutex);
  g_load_hook = std::move(hook);
}
#endif

Result<records::ContextMessage> read_context_message(std::string_view payload) {
  auto message = records::message_from_json(payload);
  if (!message) return fail("Could not read a selected message");
  if (!message->text) return fail("The selected message contains no text");
  return records::ContextMessage{std::move(message->sender.handle), std::move(*message->text)};
}

Result<std::vector<records::ContextMessage>> query_context_messages(store::Database& db,
                                                                    const Uuid& account,
                                                                    const Uuid& conversation,
                                                                    const records::AiScope& scope) {
  if (!PELNIX_TRY(is_normal_chat(db, account, conversation)))
    return fail("AI is only available in your normal chats");
  if (std::holds_alternative<records::ScopePrompt>(scope))
    return std::vector<records::ContextMessage>();

  HistoryQuery query = visible_payloads_query();
  query.text(" AND json_type(payload, '$.text') = 'text' AND attachment_id IS NULL");
  query.text(" AND conversation_id = ").value(conversation.to_string());
  const auto* recent = std::get_if<records::ScopeRecent>(&scope);
  const auto* selected = std::get_if<records::ScopeSelected>(&scope);
  if (recent != nullptr) {
    if (recent->limit.value < 1 || recent->limit.value > kContextMessageLimit)
      return fail("Choose up to 60 recent messages");
    query.text(" ORDER BY json_extract(payload, '$.created_at') DESC, seq DESC LIMIT ")
        .value(static_cast<std::int64_t>(recent->limit.value));
  } else {
    if (selected->sequences.empty() || selected->sequences.size() > kContextMessageLimit)
      return fail("Select between 1 and 60 messages");
    query.text(" AND seq IN (");
    for (std::size_t i = 0; i < selected->sequences.size(); ++i) {
      if (i > 0) query.text(", ");
      query.value(selected->sequences[i]);
    }
    query.text(") ORDER BY json_extract(payload, '$.created_at'), seq");
  }
  std::vector<std::string> rows = PELNIX_TRY(query.payloads(db));
  if (recent != nullptr) std::reverse(rows.begin(), rows.end());
  if (selected != nullptr && rows.size() != selected->sequences.size())
    return fail("Some selected messages are unavailable in this chat");

  std::vector<records::ContextMessage> out;
  out.reserve(rows.size());
  for (const auto& payload : rows) out.push_back(PELNIX_TRY(read_context_message(payload)));
  return out;
}

runtime::awaitable<Result<std::vector<records::ContextMessage>>> load_context_messages(
    const client::ChatClient& client, Uuid conversation, records::AiScope scope) {
  co_return co_await client.pool->run([&](store::Database& db) {
#ifdef PELNIX_TEST_SEAMS
    std::function<void()> hook;
    {
      std::lock_guard g(g_hook_mutex);
      hook = g_load_hook;
    }
    if (hook) hook();
#endif
    return query_context_messages(db, client.account.id, conversation, scope);
  });
}

}  // namespace pelnix::history
