/*
 * Runs the SQL on the stored messages and on the set of hidden ones. Single-row reads go through
 * first_row or first_int, which reset the statement, while the list reads step until no row is
 * left. Hiding leaves the message's own row alone, so visibility is worked out from the hidden
 * table on each read, whereas a recall rewrites the payload. No transaction is opened here:
 * store_sync_page wraps a page's inserts and recalls in one, and an error from either keeps the
 * page from being committed.
 */
#include "core/history/message_tables.hpp"

#include <initializer_list>

#include "core/history/history_queries.hpp"
#include "core/history/history_rows.hpp"

namespace pelnix::history {

namespace {

using store::Database;

// A statement's text from fixed pieces, for the statements that take a shared condition. Each
// is put together once, on its first use.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text += piece;
  return text;
}

// Copies the text out while the row is still current, since first_row resets the statement before
// it returns.
Result<std::optional<std::string>> first_text(store::Statement& s) {
  return first_row(s, [](store::Statement& st) { return std::string(st.text(0)); });
}

}  // namespace

namespace sql {

std::string attachment_hidden(std::string_view attachment_id) {
  return joined(
      {"EXISTS (SELECT 1 FROM hidden_messages h WHERE h.attachment_id = ", attachment_id, ")"});
}

std::string attachment_sender(std::string_view attachment_id) {
  return joined(
      {"(SELECT json_extract(m.payload, '$.sender') FROM inbox m WHERE m.attachment_id = ",
       attachment_id, ")"});
}

}  // namespace sql

Result<> insert_message_row(Database& db, const records::Message& message) {
  if (message.attachment) {
    // A hidden message that was recalled keeps its attachment id until another message brings
    // the same id, which may then be hidden too.
    store::Statement* release = PELNIX_TRY(
        db.cached("UPDATE hidden_messages SET attachment_id = NULL WHERE attachment_id = ?"));
    PELNIX_TRY(release->bind(1, message.attachment->id.to_string()).run());
  }
  store::Statement* s = PELNIX_TRY(db.cached(
      "INSERT INTO inbox (seq, conversation_id, payload, attachment_id) VALUES (?, ?, ?, ?)"));
  s->bind(1, message.seq)
      .bind(2, message.conversation_id.to_string())
      .bind(3, records::message_to_json(message));
  // The null is bound outright, since a SQLite reset alone does not clear what an earlier message
  // bound here.
  if (message.attachment)
    s->bind(4, message.attachment->id.to_string());
  else
    s->bind(4, nullptr);
  return s->run();
}

Result<> recall_message_row(Database& db, std::int64_t seq) {
  // json_set given SQL NULL writes a JSON null, so the keys stay without a value. json('true')
  // stores a boolean, which json_extract reads back as 1, the value kRecalled tests; a plain
  // 'true' would be stored as a string and not match.
  store::Statement* rewrite =
      PELNIX_TRY(db.cached("UPDATE inbox SET attachment_id = NULL, payload = json_set(payload, "
                           "'$.text', NULL, '$.attachment', NULL, "
                           "'$.recalled', json('true')) WHERE seq = ?"));
  return rewrite->bind(1, seq).run();
}

Result<bool> insert_hidden_row(Database& db, const Uuid& conversation, std::int64_t seq) {
  // Selecting from inbox makes an unknown seq or a wrong conversation insert nothing, and OR
  // IGNORE turns a repeated hide into no change, so neither is an error.
  store::Statement* insert = PELNIX_TRY(
      db.cached("INSERT OR IGNORE INTO hidden_messages (seq, attachment_id)\n"
                "SELECT seq, attachment_id FROM inbox WHERE seq = ? AND conversation_id = ?"));
  PELNIX_TRY(insert->bind(1, seq).bind(2, conversation.to_string()).run());
  return db.changes() > 0;
}

Result<bool> hidden_in(Database& db, std::int64_t seq, const Uuid& conversation) {
  store::Statement* hidden =
      PELNIX_TRY(db.cached("SELECT EXISTS(SELECT 1 FROM hidden_messages h JOIN inbox i USING(seq) "
                           "WHERE h.seq = ? AND i.conversation_id = ?)"));
  return PELNIX_TRY(first_int(hidden->bind(1, seq).bind(2, conversation.to_string()))) != 0;
}

Result<std::vector<std::int64_t>> hidden_seqs_from(Database& db, std::int64_t lowest) {
  store::Statement* s =
      PELNIX_TRY(db.cached("SELECT seq FROM hidden_messages WHERE seq >= ? ORDER BY seq"));
  s->bind(1, lowest);
  std::vector<std::int64_t> seqs;
  while (PELNIX_TRY(s->step())) seqs.push_back(s->int64(0));
  return seqs;
}

Result<std::int64_t> count_hidden_unread(Database& db, const Uuid& account,
                                         const Uuid& conversation, std::int64_t read_through) {
  // SQLite keeps the table order of a CROSS JOIN, so the conversation's rows are the outer loop,
  // and INDEXED BY makes the statement fail to prepare if that index cannot serve it. With
  // read_through 40 and 38, 41 and 43 hidden, the inner SELECT yields 41 and 43; if 43 is the
  // account's own message and 41 another sender's, unrecalled, the count is 1.
  static const std::string kSql = joined(
      {"SELECT count(*) FROM inbox WHERE seq IN (SELECT i.seq FROM inbox i INDEXED BY inbox_chat "
       "CROSS JOIN hidden_messages h ON h.seq = i.seq WHERE i.conversation_id = ? AND i.seq > ?) "
       "AND json_extract(payload, '$.sender.id') <> ? AND ",
       sql::kNotRecalled});
  store::Statement* s = PELNIX_TRY(db.cached(kSql));
  s->bind(1, conversation.to_string()).bind(2, read_through).bind(3, account.to_string());
  return first_int(*s);
}

Result<std::int64_t> newest_seq(Database& db) {
  store::Statement* s = PELNIX_TRY(db.cached("SELECT coalesce(max(seq), 0) FROM inbox"));
  return first_int(*s);
}

Result<std::vector<std::int64_t>> recalled_seqs(Database& db) {
  static const std::string kSql =
      joined({"SELECT seq FROM inbox WHERE ", sql::kRecalled, " ORDER BY seq"});
  std::vector<std::int64_t> out;
  store::Statement* s = PELNIX_TRY(db.cached(kSql));
  while (PELNIX_TRY(s->step())) out.push_back(s->int64(0));
  return out;
}

Result<std::int64_t> latest_ai_seq(Database& db) {
  // The type test passes over payloads where the provider is missing or a JSON null. Hidden and
  // recalled replies still count, as neither change touches this field.
  store::Statement* s =
      PELNIX_TRY(db.cached("SELECT coalesce(max(seq), 0) FROM inbox WHERE json_type(payload, "
                           "'$.ai_provider') = 'text'"));
  return first_int(*s);
}

Result<bool> stored_in(Database& db, std::int64_t seq, const Uuid& conversation) {
  store::Statement* s = PELNIX_TRY(
      db.cached("SELECT EXISTS(SELECT 1 FROM inbox WHERE seq = ? AND conversation_id = ?)"));
  return PELNIX_TRY(first_int(s->bind(1, seq).bind(2, conversation.to_string()))) != 0;
}

Result<bool> visible_unrecalled_in(Database& db, std::int64_t seq, const Uuid& conversation) {
  static const std::string kSql =
      joined({"SELECT EXISTS(SELECT 1 FROM inbox WHERE seq = ? AND conversation_id = ? AND ",
              sql::kNotHidden, " AND ", sql::kNotRecalled, ")"});
  store::Statement* s = PELNIX_TRY(db.cached(kSql));
  return PELNIX_TRY(first_int(s->bind(1, seq).bind(2, conversation.to_string()))) != 0;
}

Result<std::optional<std::string>> visible_payload(Database& db, std::int64_t seq,
                                                   const Uuid& conversation) {
  static const std::string kSql = joined(
      {"SELECT payload FROM inbox WHERE seq = ? AND conversation_id = ? AND ", sql::kNotHidden});
  store::Statement* s = PELNIX_TRY(db.cached(kSql));
  s->bind(1, seq).bind(2, conversation.to_string());
  return first_text(*s);
}

Result<std::optional<std::string>> visible_attachment_payload(Database& db,
                                                              const Uuid& attachment) {
  // A recalled message is not found here, because the recall set its attachment_id to NULL.
  static const std::string kSql =
      joined({"SELECT payload FROM inbox WHERE attachment_id = ? AND ", sql::kNotHidden});
  store::Statement* s = PELNIX_TRY(db.cached(kSql));
  s->bind(1, attachment.to_string());
  return first_text(*s);
}

Result<std::optional<std::string>> newest_visible_preview(Database& db, const Uuid& conversation) {
  // The recalled case must come first: the rewrite leaves text and attachment null, so the later
  // branches would give NULL. A message with a null text falls through to the attachment's name.
  static const std::string kSql = joined(
      {"SELECT CASE WHEN ", sql::kRecalled,
       " THEN 'Message recalled' "
       "WHEN json_type(payload, '$.text') = 'text' THEN substr(json_extract(payload, '$.text'), 1, "
       "100) "
       "ELSE json_extract(payload, '$.attachment.name') END "
       "FROM inbox WHERE conversation_id = ? AND ",
       sql::kNotHidden, " ORDER BY json_extract(payload, '$.created_at') DESC, seq DESC LIMIT 1"});
  store::Statement* s = PELNIX_TRY(db.cached(kSql));
  s->bind(1, conversation.to_string());
  // Two levels of optional: the outer is empty without a row, the inner when the preview is NULL.
  // value_or folds both into none.
  auto preview =
      PELNIX_TRY(first_row(*s, [](store::Statement& st) { return st.optional_text(0); }));
  return preview.value_or(std::nullopt);
}

HistoryQuery visible_payloads_query() {
  static const std::string kStart = joined({"SELECT payload FROM inbox WHERE ", sql::kNotHidden});
  return HistoryQuery(kStart);
}

void push_stored_row(HistoryQuery& query, std::string_view columns, std::int64_t seq) {
  // The columns go into the SQL as text, so they must be fixed names, while seq goes in through
  // value. If no such row is stored the subquery is NULL, and an ordinary comparison with it
  // matches nothing.
  query.text(" (SELECT ").text(columns).text(" FROM inbox WHERE seq = ").value(seq).text(")");
}

}  // namespace pelnix::history
