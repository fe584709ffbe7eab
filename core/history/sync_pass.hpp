#pragma once

// The sync pass: how the account's local history learns what happened on the service. One pass
// delivers the acknowledgements that earlier passes stored, then asks for every message after
// the highest stored `seq` and every recall after the recall cursor, page by page, and writes
// each page in one transaction. A page that breaks an ordering rule is refused whole as an
// invalid answer; pages committed before it stay. A message is stored whatever its attachment
// holds: an attachment the client cannot use is refused where it would be used.
//
// The history-level steps below take the connection itself, so they can run inside one job of
// the history pool and be tested on a fixture database.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/chat_client.hpp"
#include "core/records/messages.hpp"
#include "core/store/sqlite.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::history {

// What every pass answers until the history changes: the directory with its previews, the
// recalled list and the newest AI reply, with the reply's text of the first two and the
// revision that names that text (a new revision for every new text, unique in the process, so
// a revision held from another session never matches).
struct SyncHead {
  records::Directory directory;
  std::vector<std::int64_t> recalled;
  std::int64_t latest_ai_seq = 0;
  std::uint64_t revision = 0;
  std::string text;  // records::encode_sync_head of the first two
};

// A pass's answer: the head it shares with the passes before it while nothing changed, and its
// own clock and position.
struct SyncAnswer {
  std::shared_ptr<const SyncHead> head;
  std::int64_t server_now = 0;
  std::int64_t last_seq = 0;

  records::SyncState state() const;
  // The reply's text; the head is left out (both members null) when `held` is its revision,
  // the one the page already holds.
  std::string reply(std::optional<std::uint64_t> held) const;
};

struct SyncMemo {
  std::uint64_t changes = 0;  // the history's change count the head was read at
  std::shared_ptr<const SyncHead> head;
  // The last directory decoded from a page, and the text it was decoded from.
  std::string page_directory_text;
  records::Directory page_directory;
  // The history's directory row holds `page_directory_text`: a page committed with it, and only
  // the sync pass writes that row. A page that carries the same text leaves the row alone.
  bool page_directory_stored = false;
};

// One pass of the client: flushes the stored acknowledgements, fetches and stores pages until
// one is not full, and answers the SyncState (directory with previews, recalled seqs, the
// service's time, the highest stored seq, the newest AI reply). Holds `sync_lock` throughout. A
// failure keeps the service client's ApiError where one occurred; pages already committed stay.
// Pages after the first are fetched only while the session is open.
runtime::awaitable<Result<records::SyncState>> sync_once(client::ChatClient& client);

// Where the next request continues: the highest stored `seq` and the recall cursor.
struct SyncCursor {
  std::int64_t after = 0;
  std::int64_t recall_after = 0;
};

// A pass under way: it holds `sync_lock`, knows where it continues and whether the
// acknowledgements of its pages get through.
struct SyncPassRest {
  runtime::AsyncLock held;
  SyncCursor cursor;
  bool deliverable = true;
};

struct SyncFirstAnswer {
  SyncAnswer answer;                 // what the history holds after the first page
  std::optional<SyncPassRest> rest;  // set when that page was full: more are waiting
};

// The same pass in two steps, for a caller that shows the history before a long catch-up is
// stored: the first page, whose directory is already the whole current one, and then the rest
// under the same lock (every page after it, as sync_once would fetch them). Dropping `rest`
// ends the pass there; the next pass continues from what was stored.
runtime::awaitable<Result<SyncFirstAnswer>> begin_sync_pass(client::ChatClient& client);
runtime::awaitable<Result<records::SyncState>> finish_sync_pass(client::ChatClient& client,
                                                                SyncPassRest rest);

// The current time on the service's clock as the last sync page let us estimate it.
std::int64_t server_clock_now(const client::ChatClient& client);

// A page with this many messages or recalls means more are waiting.
inline constexpr std::size_t kFullSyncPage = 100;
// Delivery batches kept while acknowledgements do not get through.
inline constexpr std::int64_t kPendingBatchLimit = 64;

Result<SyncCursor> read_sync_cursor(store::Database& db);

// Writes one page in one transaction: new messages, recalls, the recall cursor, the directory
// and the page's delivery batch; `cursor` advances only when the page is committed. A message
// not above the cursor or a recall out of order fails with the service client's InvalidResponse
// and stores nothing of the page. `directory_text`, when given, is the text that
// `page.directory` was read from, and is stored as it is; without it the directory is encoded.
// `directory_held`: the row already holds `directory_text`, which is then not written again.
Result<> store_sync_page(store::Database& db, const records::SyncPage& page, SyncCursor& cursor,
                         std::optional<std::string_view> directory_text = std::nullopt,
                         bool directory_held = false);

// The stored delivery batches, in no particular order. A row that does not read as a UUID can
// never be acknowledged and would hold every later pass back, so it is deleted here.
Result<std::vector<Uuid>> pending_delivery_batches(store::Database& db);
Result<> clear_delivery_batches(store::Database& db);

// The service clock's offset from a request sent at `started` and fully read at `finished`:
// server_time minus the midpoint, all saturating.
std::int64_t estimate_clock_offset(std::int64_t started, std::int64_t finished,
                                   std::int64_t server_time);
// `local_now` plus `offset`, saturating.
std::int64_t server_clock_at(std::int64_t local_now, std::int64_t offset);

}  // namespace pelnix::history
