#pragma once

// The account's transfer table: one row per upload or download, keyed by attachment id and
// direction, whose payload is the whole stored record. Rows outlive the process; the listing
// order is the row id, newest first, which an update of a row keeps.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/client/account_client.hpp"
#include "core/records/transfers.hpp"
#include "core/store/sqlite.hpp"
#include "core/transfer/transfer_state.hpp"

namespace pelnix::transfer {

// Unfinished transfers an account may have at once.
inline constexpr std::int64_t kMaxPendingTransfers = 8;

// The stored record of (id, direction), or none. A payload that does not decode fails with the
// JSON reader's text.
runtime::awaitable<Result<std::optional<records::StoredTransfer>>> load_transfer(
    client::AccountClient& client, Uuid id, records::Direction direction);
// Inserts the record or replaces the payload of its key, in place. "Could not save transfer
// progress" (the database error as its cause), or the JSON writer's error.
runtime::awaitable<Result<>> save_transfer_progress(client::AccountClient& client,
                                                    records::StoredTransfer record);
// The same for a running worker's `received`, without the commit's flush to disk: a row lost to
// a power cut only makes the next run start a chunk or so earlier, since a download resumes from
// its partial file and an upload from what the service holds. The history's other writes, the
// worker's final save among them, keep their flush. `first`, when given, runs right before on the
// history's thread, in the same job: a download's chunk goes into its partial file there, so that
// writing it and saving the row that counts it cost the worker one hand-over, and the row is
// saved only once the bytes are in the file. A failure of `first` is returned as it is. `then`
// runs in the same job once the row is saved: an upload reads its next chunk there.
runtime::awaitable<Result<>> save_chunk_progress(client::AccountClient& client,
                                                 records::StoredTransfer record,
                                                 std::move_only_function<Result<>()> first = {},
                                                 std::move_only_function<void()> then = {});
// "Finish or discard a transfer first (8 pending maximum)" when eight or more are unfinished.
runtime::awaitable<Result<>> check_pending_transfers(client::AccountClient& client);
// Deletes the row of `key`, whether or not there is one.
runtime::awaitable<Result<>> delete_transfer_row(client::AccountClient& client, TransferKey key);
// Every listed transfer, newest first; the first row that does not decode fails the whole list.
// `read_at`, when given, gets the history's change count the rows were read at.
runtime::awaitable<Result<std::vector<records::Transfer>>> list_transfers(
    client::AccountClient& client, std::uint64_t* read_at = nullptr);

// The ending of `key`'s worker whose last save failed, kept so that the list shows it; the
// registry's lock (`running`) is held.
void remember_unsaved_ending(TransferState& transfers, const TransferKey& key,
                             records::StoredTransfer record);
// Drops the ending kept for `key`, once a new run's row or the row's deletion is saved; the
// registry's lock is held.
void forget_unsaved_ending(TransferState& transfers, const TransferKey& key);
// Saves the kept endings of transfers that no worker runs now, dropping those saved; takes the
// registry's lock when there are any. Then puts those still unsaved over `listed`, and answers
// whether there were any.
runtime::awaitable<void> save_unsaved_endings(TransferState& transfers);
bool show_unsaved_endings(TransferState& transfers, std::vector<records::Transfer>& listed);

// For a history whose opening could not mark the transfers that were running as paused (its
// disk full): keeps each of them as a paused ending not yet saved. Before the session is handed
// on; a row that cannot be read is left as it is.
void keep_stopped_runs_unsaved(TransferState& transfers);

// The partial file of `key` in the account's transfers folder: transfers_dir/"upload-<id>.part"
// or "download-<id>.part".
std::filesystem::path transfer_part_path(const client::AccountClient& client,
                                         const TransferKey& key);

// One listing row as the page's view: the stored sharer, else the account for an upload and the
// sender of the message carrying the attachment (`sender_json`) for a download.
Result<records::Transfer> transfer_from_row(std::string_view payload,
                                            std::optional<std::string_view> sender_json,
                                            const records::User& account);

// The same steps on an open connection, for the pool's jobs and for tests.
Result<std::optional<records::StoredTransfer>> load_transfer_row(store::Database& db,
                                                                 const TransferKey& key);
Result<> save_transfer_row(store::Database& db, const records::StoredTransfer& record);
Result<std::vector<records::Transfer>> list_transfer_rows(store::Database& db,
                                                          const records::User& account);

}  // namespace pelnix::transfer
