/*
 * Stores, loads, lists and deletes transfer records as JSON payloads in one SQLite table, with
 * each public coroutine running its database work as a job on the account's pool. Saves encode the
 * record before the job is queued, then upsert it by attachment id and direction. A second,
 * in-memory store holds endings whose row could not be written; those are saved again later and
 * laid over the listing until then. The registry lock `running` is taken before the mutex of that
 * store, which is never held across a `co_await`.
 */
#include "core/transfer/transfer_table.hpp"

#include "core/history/history_rows.hpp"
#include "core/history/message_tables.hpp"

namespace pelnix::transfer {

namespace {

using store::Database;

std::string key_id(const Uuid& id) {
  return id.to_string();
}

// An upsert keeps the row id, and with it the transfer's place in the list.
Result<> upsert_payload(Database& db, const TransferKey& key, const std::string& payload) {
  store::Statement* s =
      PELNIX_TRY(db.cached("INSERT INTO transfers (id, direction, payload) VALUES (?,?,?)\n"
                           "ON CONFLICT (id, direction) DO UPDATE SET payload = excluded.payload"));
  return s->bind(1, key_id(key.first))
      .bind(2, records::direction_word(key.second))
      .bind(3, payload)
      .run();
}

// The key is taken from the record itself, so the key columns and the payload of a row always name
// the same transfer.
TransferKey key_of(const records::StoredTransfer& record) {
  return {record.transfer.attachment.id, record.transfer.direction};
}

}  // namespace

Result<std::optional<records::StoredTransfer>> load_transfer_row(Database& db,
                                                                 const TransferKey& key) {
  store::Statement* s =
      PELNIX_TRY(db.cached("SELECT payload FROM transfers WHERE id = ? AND direction = ?"));
  s->bind(1, key_id(key.first)).bind(2, records::direction_word(key.second));
  // Three outcomes are nested here: a database failure leaves through PELNIX_TRY, an empty
  // optional means no such row, and the inner result holds the decoded record or the reader's
  // error.
  auto row = PELNIX_TRY(history::first_row(
      *s, [](store::Statement& st) { return records::stored_transfer_from_json(st.text(0)); }));
  if (!row) return std::optional<records::StoredTransfer>();
  if (!*row) return std::unexpected(std::move(*row).error());
  return std::optional<records::StoredTransfer>(std::move(**row));
}

Result<> save_transfer_row(Database& db, const records::StoredTransfer& record) {
  std::string payload = PELNIX_TRY(records::stored_transfer_to_json(record));
  return with_context(upsert_payload(db, key_of(record), payload),
                      "Could not save transfer progress");
}

std::filesystem::path transfer_part_path(const client::AccountClient& client,
                                         const TransferKey& key) {
  // The direction word is the one bound to the `direction` column, so changing it would orphan
  // existing rows and partial files alike. It also keeps an upload and a download of the same
  // attachment in separate files.
  std::string name(records::direction_word(key.second));
  name += '-';
  name += key.first.to_string();
  name += ".part";
  return client.transfers_dir / name;
}

// A stored sharer wins. A download with no known sender is returned without a sharer rather than
// failing, while sender JSON that does not parse fails the row.
Result<records::Transfer> transfer_from_row(std::string_view payload,
                                            std::optional<std::string_view> sender_json,
                                            const records::User& account) {
  records::StoredTransfer stored = PELNIX_TRY(records::stored_transfer_from_json(payload));
  records::Transfer view = std::move(stored.transfer);
  if (!view.sharer) {
    if (view.direction == records::Direction::Upload)
      view.sharer = account;
    else if (sender_json)
      view.sharer = PELNIX_TRY(records::parse_user(*sender_json));
  }
  return view;
}

// A finished transfer leaves the list once its message is hidden. A hidden message keeps its
// attachment id after a recall (the sync pass releases it only when a later message brings the
// same id), so the finished transfer of a hidden, then recalled message stays out of the list
// too. A payload that is no JSON at all is listed, so that the list fails with the reader's own
// text rather than the database's.
Result<std::vector<records::Transfer>> list_transfer_rows(Database& db,
                                                          const records::User& account) {
  // Unfinished transfers are listed even when their message is hidden; only a finished one depends
  // on the message.
  static const std::string kSql =
      "SELECT t.payload, " + history::sql::attachment_sender("t.id") +
      " FROM transfers t "
      "WHERE NOT json_valid(t.payload) OR json_extract(t.payload, '$.status') <> 'complete' "
      "OR NOT " +
      history::sql::attachment_hidden("t.id") + " ORDER BY t.rowid DESC";
  store::Statement* s = PELNIX_TRY(db.cached(kSql));
  std::vector<records::Transfer> out;
  // Starts as success. Errors are parked here instead of returned at once, so that every way out
  // of the loop passes the statement's reset.
  Result<> failure;
  for (;;) {
    auto row = s->step();
    if (!row) {
      failure = std::unexpected(std::move(row).error());
      break;
    }
    if (!*row) break;
    std::optional<std::string_view> sender;
    // `sender` and the payload text are views into SQLite's current row, valid only until the next
    // step or reset, so the row is decoded before the loop goes on.
    if (!s->is_null(1)) sender = s->text(1);
    auto view = transfer_from_row(s->text(0), sender, account);
    if (!view) {
      failure = std::unexpected(std::move(view).error());
      break;
    }
    out.push_back(std::move(*view));
  }
  s->reset();
  if (!failure) return std::unexpected(std::move(failure).error());
  return out;
}

runtime::awaitable<Result<std::optional<records::StoredTransfer>>> load_transfer(
    client::AccountClient& client, Uuid id, records::Direction direction) {
  TransferKey key{id, direction};
  co_return co_await client.pool->run([key](Database& db) { return load_transfer_row(db, key); });
}

namespace {

runtime::awaitable<Result<>> save_row(client::AccountClient& client,
                                      const records::StoredTransfer& record, bool flushed,
                                      std::move_only_function<Result<>()> first = {},
                                      std::move_only_function<void()> then = {}) {
  // Encoding comes first: a record that cannot be encoded returns here, before `first` has touched
  // any file.
  PELNIX_CO_TRY_ASSIGN(payload, records::stored_transfer_to_json(record));
  TransferKey key = key_of(record);
  Result<> first_done;
  // Also when the pool could not give a connection at all.
  Result<> saved = co_await client.pool->run([&](Database& db) -> Result<> {
    if (first) {
      first_done = first();
      // Success is returned to the pool so that the failure of `first` travels only through
      // `first_done`. The row keeps its old payload, and so never counts a chunk that was not
      // written.
      if (!first_done) return {};
    }
    auto write = [&] { return upsert_payload(db, key, payload); };
    Result<> row = flushed ? write() : db.unflushed(write);
    // Runs only after a successful write and cannot change the result of the save.
    if (row && then) then();
    return row;
  });
  // If the job never ran, `first_done` is still success and the pool's error is returned below.
  if (!first_done) co_return first_done;
  co_return with_context(std::move(saved), "Could not save transfer progress");
}

}  // namespace

runtime::awaitable<Result<>> save_transfer_progress(client::AccountClient& client,
                                                    records::StoredTransfer record) {
  co_return co_await save_row(client, record, true);
}

runtime::awaitable<Result<>> save_chunk_progress(client::AccountClient& client,
                                                 records::StoredTransfer record,
                                                 std::move_only_function<Result<>()> first,
                                                 std::move_only_function<void()> then) {
  co_return co_await save_row(client, record, false, std::move(first), std::move(then));
}

void remember_unsaved_ending(TransferState& transfers, const TransferKey& key,
                             records::StoredTransfer record) {
  {
    std::lock_guard g(transfers.unsaved.mutex);
    transfers.unsaved.records.insert_or_assign(key, std::move(record));
  }
  std::lock_guard g(transfers.listed.mutex);
  // Keeping an ending writes nothing to the table, so the table's change count does not show it;
  // the mark is cleared by hand, after the ending is in place.
  transfers.listed.changes.reset();
}

void forget_unsaved_ending(TransferState& transfers, const TransferKey& key) {
  std::lock_guard g(transfers.unsaved.mutex);
  transfers.unsaved.records.erase(key);
}

runtime::awaitable<void> save_unsaved_endings(TransferState& transfers) {
  {
    std::lock_guard g(transfers.unsaved.mutex);
    // With nothing kept, the registry lock is not waited for.
    if (transfers.unsaved.records.empty()) co_return;
  }
  auto running = co_await transfers.running.lock();
  std::vector<records::StoredTransfer> waiting;
  {
    std::lock_guard g(transfers.unsaved.mutex);
    // A transfer with a worker is skipped, since its old ending would overwrite the row the worker
    // is saving. Records are copied out so that the mutex is free during the saves below.
    for (const auto& [key, record] : transfers.unsaved.records)
      if (!running->contains(key)) waiting.push_back(record);
  }
  for (const records::StoredTransfer& record : waiting) {
    // An ending that fails again stays kept for the next call, and the others are still tried.
    if (!co_await save_transfer_progress(transfers.service, record)) continue;
    forget_unsaved_ending(transfers, key_of(record));
  }
}

void keep_stopped_runs_unsaved(TransferState& transfers) {
  auto stopped = transfers.service.pool->run_blocking(
      [](Database& db) -> Result<std::vector<records::StoredTransfer>> {
        store::Statement* s = PELNIX_TRY(
            db.cached("SELECT payload FROM transfers WHERE CASE WHEN json_valid(payload) THEN "
                      "json_extract(payload, '$.status') END = 'running'"));
        std::vector<records::StoredTransfer> out;
        while (PELNIX_TRY(s->step()))
          if (auto record = records::stored_transfer_from_json(s->text(0))) out.push_back(*record);
        s->reset();
        return out;
      });
  if (!stopped) return;
  for (records::StoredTransfer& record : *stopped) {
    record.transfer.status = records::TransferStatus::Paused;
    // Taken before the record is moved away on the next line.
    const TransferKey key = key_of(record);
    remember_unsaved_ending(transfers, key, std::move(record));
  }
}

// Only rows already in `listed` are altered, and only in status, error and received. The answer is
// true whenever an ending is kept, even if none matches a listed row.
bool show_unsaved_endings(TransferState& transfers, std::vector<records::Transfer>& listed) {
  std::lock_guard g(transfers.unsaved.mutex);
  if (transfers.unsaved.records.empty()) return false;
  for (records::Transfer& t : listed) {
    auto it = transfers.unsaved.records.find({t.attachment.id, t.direction});
    if (it == transfers.unsaved.records.end()) continue;
    t.status = it->second.transfer.status;
    t.error = it->second.transfer.error;
    t.received = it->second.transfer.received;
  }
  return true;
}

runtime::awaitable<Result<>> check_pending_transfers(client::AccountClient& client) {
  PELNIX_CO_TRY_ASSIGN(count, co_await client.pool->run([](Database& db) -> Result<std::int64_t> {
    // A payload that is no JSON has no status and is not counted; json_extract alone would fail
    // the count, and with it every new transfer.
    store::Statement* s =
        PELNIX_TRY(db.cached("SELECT count(*) FROM transfers "
                             "WHERE CASE WHEN json_valid(payload) THEN json_extract(payload, "
                             "'$.status') END <> 'complete'"));
    return history::first_int(*s);
  }));
  // Paused and failed transfers count too: with 7 unfinished a new one may start, with 8 it is
  // refused.
  if (count >= kMaxPendingTransfers)
    co_return fail("Finish or discard a transfer first (8 pending maximum)");
  co_return Result<>{};
}

runtime::awaitable<Result<>> delete_transfer_row(client::AccountClient& client, TransferKey key) {
  co_return co_await client.pool->run([key](Database& db) -> Result<> {
    store::Statement* s =
        PELNIX_TRY(db.cached("DELETE FROM transfers WHERE id = ? AND direction = ?"));
    return s->bind(1, key_id(key.first)).bind(2, records::direction_word(key.second)).run();
  });
}

runtime::awaitable<Result<std::vector<records::Transfer>>> list_transfers(
    client::AccountClient& client, std::uint64_t* read_at) {
  co_return co_await client.pool->run_read([&client, read_at](Database& db) {
    // Read before the rows: a write landing in between leaves the count too old, which a later
    // comparison notices, rather than too new, which would hide the change.
    if (read_at) *read_at = client.pool->changes();
    return list_transfer_rows(db, client.account);
  });
}

}  // namespace pelnix::transfer
