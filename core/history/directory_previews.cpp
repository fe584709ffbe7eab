#include "core/history/directory_previews.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/history/history_rows.hpp"

namespace pelnix::client {

namespace {

using store::Database;

struct HiddenRow {
  std::int64_t seq = 0;
  std::string conversation_id;
  bool from_other = false;
  bool recalled = false;
};

Result<std::vector<HiddenRow>> hidden_rows(Database& db, const Uuid& account) {
  store::Statement* s = PELNIX_TRY(db.cached(
      "SELECT h.seq, i.conversation_id, json_extract(i.payload, '$.sender.id') <> ?, "
      "coalesce(json_extract(i.payload, '$.recalled'), 0) FROM hidden_messages h JOIN inbox i ON i.seq = h.seq"));
  s->bind(1, account.to_string());
  std::vector<HiddenRow> rows;
  while (PELNIX_TRY(s->step()))
    rows.push_back({s->int64(0), std::string(s->text(1)), s->int64(2) != 0, s->int64(3) != 0});
  return rows;
}

// The preview text of the newest visible message of the conversation, or none.
Result<std::optional<std::string>> latest_visible_preview(Database& db, const std::string& conversation_id) {
  store::Statement* s = PELNIX_TRY(db.cached(
      "SELECT CASE WHEN json_extract(payload, '$.recalled') = 1 THEN 'Message recalled' "
      "WHEN json_type(payload, '$.text') = 'text' THEN substr(json_extract(payload, '$.text'), 1, 100) "
      "ELSE json_extract(payload, '$.attachment.name') END "
      "FROM inbox WHERE conversation_id = ? AND seq NOT IN (SELECT seq FROM hidden_messages) "
      "ORDER BY json_extract(payload, '$.created_at') DESC, seq DESC LIMIT 1"));
  s->bind(1, conversation_id);
  auto preview = PELNIX_TRY(first_row(*s, [](store::Statement& st) { return st.optional_text(0); }));
  return preview.value_or(std::nullopt);
}

}  // namespace

Result<> apply_conversation_previews(Database& db, const Uuid& account, records::Directory& directory) {
  std::vector<HiddenRow> rows = PELNIX_TRY(hidden_rows(db, account));
  if (rows.empty()) return {};
  std::unordered_map<std::string, records::Conversation*> by_id;
  by_id.reserve(directory.conversations.size());
  for (records::Conversation& c : directory.conversations) by_id[c.id.to_string()] = &c;
  for (const HiddenRow& row : rows) {
    auto it = by_id.find(row.conversation_id);
    if (it == by_id.end()) continue;
    records::Conversation& c = *it->second;
    if (row.from_other && !row.recalled && row.seq > c.read_through) c.unread = std::max<std::int64_t>(c.unread - 1, 0);
    if (c.preview_seq && *c.preview_seq == row.seq) c.preview = PELNIX_TRY(latest_visible_preview(db, row.conversation_id));
  }
  return {};
}

Result<records::Directory> read_directory(Database& db, const Uuid& account) {
  records::Directory directory;
  store::Statement* s = PELNIX_TRY(db.cached("SELECT payload FROM directory WHERE id = 1"));
  auto stored = PELNIX_TRY(first_row(*s, [](store::Statement& st) { return records::directory_from_json(st.text(0)); }));
  if (stored) directory = PELNIX_TRY(std::move(*stored));
  PELNIX_TRY(apply_conversation_previews(db, account, directory));
  return directory;
}

Result<records::Message> find_stored_attachment_message(Database& db, const Uuid& attachment) {
  store::Statement* s = PELNIX_TRY(db.cached(
      "SELECT payload FROM inbox WHERE attachment_id = ? AND seq NOT IN (SELECT seq FROM hidden_messages)"));
  s->bind(1, attachment.to_string());
  auto message = PELNIX_TRY(first_row(*s, [](store::Statement& st) { return records::message_from_json(st.text(0)); }));
  if (!message) return fail("This attachment is unavailable");
  return std::move(*message);
}

runtime::awaitable<Result<records::Directory>> load_directory(ChatClient& client) {
  co_return co_await client.pool->run([&](Database& db) { return read_directory(db, client.account.id); });
}

runtime::awaitable<Result<>> conversation_previews(ChatClient& client, records::Directory& directory) {
  co_return co_await client.pool->run(
      [&](Database& db) { return apply_conversation_previews(db, client.account.id, directory); });
}

runtime::awaitable<Result<records::Message>> find_attachment_message(ChatClient& client, Uuid attachment) {
  co_return co_await client.pool->run([&](Database& db) { return find_stored_attachment_message(db, attachment); });
}

}  // namespace pelnix::client
