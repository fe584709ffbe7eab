#include "core/history/sync_pass.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include "core/client/api_error.hpp"
#include "core/client/service_api.hpp"
#include "core/history/directory_previews.hpp"
#include "core/history/history_rows.hpp"
#include "core/history/message_tables.hpp"
#include "core/json/reader.hpp"
#include "core/json/uuid_text.hpp"
#include "core/records/chat_requests.hpp"
#include "core/records/sync_page_text.hpp"
#include "core/runtime/clock.hpp"

namespace pelnix::history {

namespace {

using store::Database;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

Error invalid_page() {
  return client::to_error(client::ApiError::invalid_response());
}

// The wall clock in milliseconds since the Unix epoch; 0 before 1970.
std::int64_t now_unix_millis(const runtime::Clock& clock) {
  const std::int64_t ms = clock.unix_millis();
  return ms < 0 ? 0 : ms;
}

Result<std::int64_t> single_int(Database& db, std::string_view sql) {
  store::Statement* s = PELNIX_TRY(db.cached(sql));
  return first_int(*s);
}

// A directory equal to the stored one changes no row: an idle pass then leaves the history as
// it was, and readers that follow the history's change count keep what they read last.
Result<> store_directory(Database& db, std::string_view text) {
  store::Statement* s =
      PELNIX_TRY(db.cached("INSERT INTO directory (id, payload) VALUES (1, ?) ON CONFLICT (id) DO "
                           "UPDATE SET payload = excluded.payload WHERE payload IS NOT "
                           "excluded.payload"));
  return s->bind(1, text).run();
}

Result<> write_page(Database& db, const records::SyncPage& page,
                    std::optional<std::string_view> directory_text, bool directory_held,
                    SyncCursor& cursor) {
  for (const records::Message& message : page.messages) {
    if (message.seq <= cursor.after) return std::unexpected(invalid_page());
    // An attachment the client refuses does not refuse its message: the service serves it to
    // every later pass too, so one sender could otherwise stop the receivers' history for good.
    // It is refused where it would be used (saving, previews).
    cursor.after = message.seq;
    PELNIX_TRY(insert_message_row(db, message));
  }
  for (const records::MessageRecall& recall : page.recalls) {
    if (recall.message_seq >= recall.seq || recall.seq <= cursor.recall_after)
      return std::unexpected(invalid_page());
    cursor.recall_after = recall.seq;
    PELNIX_TRY(recall_message_row(db, recall.message_seq));
  }
  if (!page.recalls.empty()) {
    store::Statement* s =
        PELNIX_TRY(db.cached("INSERT INTO recall_cursor (id, seq) VALUES (1, ?) ON CONFLICT (id) "
                             "DO UPDATE SET seq = excluded.seq"));
    PELNIX_TRY(s->bind(1, cursor.recall_after).run());
  }
  if (directory_text) {
    if (!directory_held) PELNIX_TRY(store_directory(db, *directory_text));
  } else
    PELNIX_TRY(store_directory(db, records::directory_to_json(page.directory)));
  if (page.delivery_batch) {
    store::Statement* add =
        PELNIX_TRY(db.cached("INSERT OR IGNORE INTO pending_delivery_ack (batch) VALUES (?)"));
    PELNIX_TRY(add->bind(1, page.delivery_batch->to_string()).run());
    store::Statement* prune = PELNIX_TRY(
        db.cached("DELETE FROM pending_delivery_ack WHERE rowid NOT IN "
                  "(SELECT rowid FROM pending_delivery_ack ORDER BY rowid DESC LIMIT ?)"));
    PELNIX_TRY(prune->bind(1, kPendingBatchLimit).run());
  }
  return {};
}

}  // namespace

Result<SyncCursor> read_sync_cursor(Database& db) {
  SyncCursor cursor;
  cursor.after = PELNIX_TRY(newest_seq(db));
  cursor.recall_after = PELNIX_TRY(
      single_int(db, "SELECT coalesce((SELECT seq FROM recall_cursor WHERE id = 1), 0)"));
  return cursor;
}

Result<> store_sync_page(Database& db, const records::SyncPage& page, SyncCursor& cursor,
                         std::optional<std::string_view> directory_text, bool directory_held) {
  store::Transaction tx = PELNIX_TRY(store::Transaction::begin(db));
  SyncCursor advanced = cursor;
  PELNIX_TRY(write_page(db, page, directory_text, directory_held, advanced));
  PELNIX_TRY(tx.commit());
  cursor = advanced;
  return {};
}

Result<std::vector<Uuid>> pending_delivery_batches(Database& db) {
  std::vector<Uuid> batches;
  std::vector<std::string> unreadable;
  {
    store::Statement* s = PELNIX_TRY(db.cached("SELECT batch FROM pending_delivery_ack"));
    while (PELNIX_TRY(s->step())) {
      std::string_view text = s->text(0);
      if (auto id = json::parse_uuid_text(text))
        batches.push_back(*id);
      else
        unreadable.emplace_back(text);
    }
  }
  for (const std::string& text : unreadable) {
    store::Statement* drop =
        PELNIX_TRY(db.cached("DELETE FROM pending_delivery_ack WHERE batch = ?"));
    PELNIX_TRY(drop->bind(1, text).run());
  }
  return batches;
}

Result<> clear_delivery_batches(Database& db) {
  store::Statement* s = PELNIX_TRY(db.cached("DELETE FROM pending_delivery_ack"));
  return s->run();
}

std::int64_t estimate_clock_offset(std::int64_t started, std::int64_t finished,
                                   std::int64_t server_time) {
  std::int64_t elapsed = saturating_sub(finished, started);
  std::int64_t midpoint = saturating_add(started, elapsed / 2);
  return saturating_sub(server_time, midpoint);
}

std::int64_t server_clock_at(std::int64_t local_now, std::int64_t offset) {
  return saturating_add(local_now, offset);
}

namespace {

// Posts `batches`, the stored delivery batches read from the history just before. True when
// none was pending or the service took them (they are then deleted; a 404 counts as taken);
// false when they did not get through and stay stored; an error for a database failure. The
// caller holds the sync state's lock.
runtime::awaitable<Result<bool>> send_delivery_acks(client::AccountClient& client,
                                                    std::vector<Uuid> batches) {
  if (batches.empty()) co_return true;
  const records::DeliveryAck ack{std::move(batches)};
  const Result<> sent = co_await client::post_sync_ack(client.api, ack);
  if (!sent) co_return false;
  PELNIX_CO_TRY_VOID(co_await client.pool->run(clear_delivery_batches));
  co_return true;
}

// What a pass reads of the history before its first request, in one visit.
struct PassStart {
  std::vector<Uuid> batches;
  SyncCursor cursor;
};

Result<PassStart> read_pass_start(Database& db) {
  PassStart start;
  start.batches = PELNIX_TRY(pending_delivery_batches(db));
  start.cursor = PELNIX_TRY(read_sync_cursor(db));
  return start;
}

std::uint64_t next_revision() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1) + 1;
}

// What the answer reads of the history once the last page is stored: the recalled messages,
// the newest AI reply and the directory's previews. `changes` is the history's change count
// after that page: while it stays where the last answer was read, so does all of this (every
// table it reads, the directory's row included, is unchanged), and the last head serves.
Result<> read_pass_end(Database& db, const client::AccountClient& client, SyncMemo& memo,
                       std::uint64_t changes, SyncAnswer& answer) {
  if (memo.head && memo.changes == changes) {
    answer.head = memo.head;
    return {};
  }
  auto head = std::make_shared<SyncHead>();
  head->directory = memo.page_directory;
  head->recalled = PELNIX_TRY(recalled_seqs(db));
  head->latest_ai_seq = PELNIX_TRY(latest_ai_seq(db));
  PELNIX_TRY(apply_conversation_previews(db, client.account.id, head->directory));
  head->text = records::encode_sync_head(head->directory, head->recalled);
  head->revision =
      memo.head && memo.head->text == head->text ? memo.head->revision : next_revision();
  memo = SyncMemo{changes, head};
  answer.head = std::move(head);
  return {};
}

struct FetchedPage {
  records::SyncPage page;  // its directory is left empty: the memo's page directory is the one
  http::Bytes body;        // the answer as it came, which the stored directory is taken from
  std::string_view directory_text;  // in `body`
  bool directory_held = false;      // the history's row holds that text already
};

// GET /v1/sync from the cursor, read and decoded, its directory only when its text differs
// from the last one decoded (the memo's page directory is then the page's): the same text is
// found with one comparison and neither scanned, decoded nor written again. The clock offset is
// updated from the page as soon as it is read, before anything of it is stored.
runtime::awaitable<Result<FetchedPage>> fetch_sync_page(client::AccountClient& client,
                                                        SyncState& sync, const SyncCursor& cursor) {
  const std::int64_t started = now_unix_millis(runtime::system_clock());
  SyncMemo& memo = sync.memo;
  const std::size_t spare_at = std::exchange(memo.spare_directory_at, std::string::npos);
  std::size_t unchanged = 0;
  PELNIX_CO_TRY_ASSIGN(
      body, co_await client::fetch_sync_page(client.api, cursor.after, cursor.recall_after,
                                             std::move(memo.spare_body), &unchanged));
  // The page read over the last one and the same up to the end of its directory: the directory
  // is the one decoded last, with no comparison (the transport compared the bytes as they came).
  const bool known =
      spare_at != std::string::npos && spare_at + memo.page_directory_text.size() <= unchanged;
  Result<records::SyncPageText> read = records::sync_page_text_from_json(
      body, memo.page_directory_text, known ? spare_at : std::string_view::npos);
  if (!read) co_return std::unexpected(invalid_page());
  const std::string_view text =
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size())
          .substr(read->directory.begin, read->directory.end - read->directory.begin);
  // The reader compared the text with the last one already.
  if (!read->directory.as_expected) {
    Result<records::Directory> directory = records::directory_from_json(text);
    if (!directory) co_return std::unexpected(invalid_page());
    memo.page_directory = std::move(*directory);
    memo.page_directory_text.assign(text);
    memo.page_directory_stored = false;
  }
  if (read->server_time)
    sync.clock_offset.store(estimate_clock_offset(started, now_unix_millis(runtime::system_clock()),
                                                  *read->server_time));
  FetchedPage fetched{{{},
                       std::move(read->messages),
                       std::move(read->recalls),
                       read->server_time,
                       read->delivery_batch},
                      std::move(body),
                      {},
                      memo.page_directory_stored};
  fetched.directory_text =
      std::string_view(reinterpret_cast<const char*>(fetched.body.data()), fetched.body.size())
          .substr(read->directory.begin, read->directory.end - read->directory.begin);
  co_return fetched;
}

// Fetches and stores pages from `pass.cursor` until one is not full, or after the first one
// when `first_only`; fills `answer` with what the history holds after the last page stored.
// Answers whether the last page stored was full, so that more are waiting.
runtime::awaitable<Result<bool>> store_pages(client::AccountClient& client, SyncState& sync,
                                             SyncPassRest& pass, SyncAnswer& answer,
                                             bool first_only) {
  SyncCursor& cursor = pass.cursor;
  for (bool first = true;; first = false) {
    // A catch-up that outlives its session stops at the next page: the history stays
    // consistent, and the profile is not held open behind a signed-out account.
    if (!first) PELNIX_CO_TRY_VOID(check_session_open(client));
    PELNIX_CO_TRY_ASSIGN(fetched, co_await fetch_sync_page(client, sync, cursor));
    records::SyncPage* page = &fetched.page;
    const std::string_view directory_text = fetched.directory_text;
    const bool full =
        page->messages.size() >= kFullSyncPage || page->recalls.size() >= kFullSyncPage;
    const bool last = !full || first_only;
    // A page's batch goes out with any still pending, read in the visit that stores it.
    const bool acknowledge = pass.deliverable && page->delivery_batch.has_value();
    std::vector<Uuid> batches;
    PELNIX_CO_TRY_VOID(co_await client.pool->run([&](Database& db) -> Result<> {
      // Read inside the job: the count of every job before this one, plus this one's own rows.
      const std::uint64_t before = client.pool->changes();
      const std::int64_t written = db.total_changes();
      PELNIX_TRY(store_sync_page(db, *page, cursor, directory_text, fetched.directory_held));
      sync.memo.page_directory_stored = true;
      if (acknowledge) batches = PELNIX_TRY(pending_delivery_batches(db));
      if (!last) return {};
      const auto changes = before + static_cast<std::uint64_t>(db.total_changes() - written);
      return read_pass_end(db, client, sync.memo, changes, answer);
    }));
    // Nothing reads the page's text from here on.
    SyncMemo& memo = sync.memo;
    memo.spare_body = std::move(fetched.body);
    // The memo's directory text is the page's (fetch_sync_page made it so) unless the memo was
    // read anew since, which empties it.
    if (!memo.page_directory_text.empty() &&
        memo.page_directory_text.size() == directory_text.size())
      memo.spare_directory_at = static_cast<std::size_t>(
          directory_text.data() - reinterpret_cast<const char*>(memo.spare_body.data()));
    if (acknowledge) {
      Result<bool> delivered = co_await send_delivery_acks(client, std::move(batches));
      if (!delivered) co_return std::unexpected(std::move(delivered).error());
      pass.deliverable = *delivered;
    }
    if (last) {
      answer.server_now = server_clock_now(sync);
      answer.last_seq = cursor.after;
      co_return full;
    }
  }
}

// Takes the sync state's lock, delivers the stored acknowledgements and reads where the pass
// begins.
runtime::awaitable<Result<SyncPassRest>> start_pass(client::AccountClient& client,
                                                    SyncState& sync) {
  // A declaration of its own: g++ 12 destroys a co_await's result a second time when it
  // initialises a member in a braced initialiser, which would give the lock back at once.
  runtime::AsyncLock held = co_await sync.lock.lock();
  SyncPassRest pass;
  pass.held = std::move(held);
  // Each visit to the history's thread costs a hand-over there and back, so a pass makes as few
  // as its order allows: the batches with the cursor, and each page with the batches it leaves
  // pending, the last one also with what the answer reads (an acknowledgement sent clears the
  // batches in one more).
  PELNIX_CO_TRY_ASSIGN(start, co_await client.pool->run(read_pass_start));
  Result<bool> deliverable = co_await send_delivery_acks(client, std::move(start.batches));
  if (!deliverable) co_return std::unexpected(std::move(deliverable).error());
  pass.cursor = start.cursor;
  pass.deliverable = *deliverable;
  co_return pass;
}

}  // namespace

records::SyncState SyncAnswer::state() const {
  return records::SyncState{head->directory, head->recalled, server_now, last_seq,
                            head->latest_ai_seq};
}

std::string SyncAnswer::reply(std::optional<std::uint64_t> held) const {
  const std::string_view shown = held == head->revision
                                     ? std::string_view(records::kUnchangedSyncHead)
                                     : std::string_view(head->text);
  return records::encode_sync_reply(shown, server_now, last_seq, head->latest_ai_seq,
                                    head->revision);
}

runtime::awaitable<Result<records::SyncState>> sync_once(client::AccountClient& client,
                                                         SyncState& sync) {
  PELNIX_CO_TRY_ASSIGN(pass, co_await start_pass(client, sync));
  SyncAnswer answer;
  PELNIX_CO_TRY_VOID(co_await store_pages(client, sync, pass, answer, false));
  co_return answer.state();
}

runtime::awaitable<Result<SyncFirstAnswer>> begin_sync_pass(client::AccountClient& client,
                                                            SyncState& sync) {
  PELNIX_CO_TRY_ASSIGN(pass, co_await start_pass(client, sync));
  SyncFirstAnswer first;
  PELNIX_CO_TRY_ASSIGN(more, co_await store_pages(client, sync, pass, first.answer, true));
  if (more) first.rest = std::move(pass);
  co_return first;
}

runtime::awaitable<Result<records::SyncState>> finish_sync_pass(client::AccountClient& client,
                                                                SyncState& sync,
                                                                SyncPassRest rest) {
  SyncAnswer answer;
  PELNIX_CO_TRY_VOID(co_await store_pages(client, sync, rest, answer, false));
  co_return answer.state();
}

std::int64_t server_clock_now(const SyncState& sync) {
  return server_clock_at(now_unix_millis(runtime::system_clock()), sync.clock_offset.load());
}

}  // namespace pelnix::history
