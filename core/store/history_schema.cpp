#include "core/store/history_schema.hpp"

#include "core/util/sha256.hpp"

namespace pelnix::store {

namespace {

// The history is a file format: the sync pass, the history queries, the directory and the
// transfer table all read these tables, and the JSON paths in the indexes name keys of the
// stored payloads. `inbox_recalled` holds the recalled condition of core/history's message
// tables word for word: the scan for recalled messages reads the index only while the two agree
// (tests/unit/history checks it). A transfer row whose payload is no JSON at all (written by
// other means) is passed by: json_extract would fail the whole script on it, and with it every
// sign-in.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS inbox (
  seq INTEGER PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  attachment_id TEXT UNIQUE
);
CREATE INDEX IF NOT EXISTS inbox_chat ON inbox (conversation_id, seq);
CREATE INDEX IF NOT EXISTS inbox_chat_time ON inbox (conversation_id, json_extract(payload, '$.created_at'), seq);
CREATE INDEX IF NOT EXISTS inbox_recalled ON inbox (seq) WHERE json_extract(payload, '$.recalled') = 1;
CREATE INDEX IF NOT EXISTS inbox_ai_replies ON inbox (seq) WHERE json_type(payload, '$.ai_provider') = 'text';
CREATE TABLE IF NOT EXISTS hidden_messages (
  seq INTEGER PRIMARY KEY REFERENCES inbox (seq),
  attachment_id TEXT UNIQUE
);
CREATE TABLE IF NOT EXISTS directory (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS recall_cursor (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  seq INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_delivery_ack (
  batch TEXT PRIMARY KEY NOT NULL
);
CREATE TABLE IF NOT EXISTS transfers (
  id TEXT NOT NULL,
  direction TEXT NOT NULL,
  payload TEXT NOT NULL,
  PRIMARY KEY (id, direction)
);
CREATE TABLE IF NOT EXISTS unsent_messages (
  nonce TEXT PRIMARY KEY NOT NULL,
  payload TEXT NOT NULL
);
UPDATE transfers SET payload = json_set(payload, '$.status', 'paused')
  WHERE CASE WHEN json_valid(payload) THEN json_extract(payload, '$.status') END = 'running';
)sql";

}  // namespace

Result<> apply_history_schema(Database& db) {
  return db.exec(kSchema);
}

Result<> configure_history_connection(Database& db) {
  PELNIX_TRY(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;"));
  return configure_history_reads(db);
}

Result<> configure_history_reads(Database& db) {
  return db.exec("PRAGMA mmap_size=1073741824; PRAGMA cache_size=-16384;");
}

std::string profile_name(std::string_view server_text, std::string_view account_id) {
  std::string text;
  text.reserve(server_text.size() + 1 + account_id.size());
  text.append(server_text).append("\n").append(account_id);
  return sha256_hex(text);
}

}  // namespace pelnix::store
