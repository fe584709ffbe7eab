/*
 * Stores, deletes and lists message payloads keyed by nonce, one SQL statement a call.
 */
#include "core/history/unsent_messages.hpp"

#include "core/history/history_queries.hpp"

namespace pelnix::history {

Result<> keep_unsent(store::Database& db, const Uuid& nonce, std::string_view payload) {
  // The upsert changes the row in place, so it keeps the rowid that unsent_payloads orders by;
  // INSERT OR REPLACE would delete it and move the message to the end.
  store::Statement* s = PELNIX_TRY(
      db.cached("INSERT INTO unsent_messages (nonce, payload) VALUES (?, ?) ON CONFLICT (nonce) "
                "DO UPDATE SET payload = excluded.payload"));
  return s->bind(1, nonce.to_string()).bind(2, payload).run();
}

Result<> drop_unsent(store::Database& db, const Uuid& nonce) {
  store::Statement* s = PELNIX_TRY(db.cached("DELETE FROM unsent_messages WHERE nonce = ?"));
  return s->bind(1, nonce.to_string()).run();
}

Result<std::vector<std::string>> unsent_payloads(store::Database& db) {
  return HistoryQuery("SELECT payload FROM unsent_messages ORDER BY rowid").payloads(db);
}

}  // namespace pelnix::history
