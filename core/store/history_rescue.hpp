#pragma once

// A damaged history, and the way out of it. A history that SQLite's quick check finds damaged,
// or that SQLite cannot read as a database at all, is set aside beside itself under a name of its
// own and kept, never deleted; a new history takes its place and is filled again from the service
// by the next sync. The transfer rows that can still be read from the damaged file are carried
// into the new one, so that unfinished transfers survive.

#include <filesystem>
#include <string>
#include <vector>

#include "core/store/sqlite.hpp"
#include "core/util/error.hpp"

namespace pelnix::store {

// The mark a history gets when a read or write meets a damaged page of it (the history pool
// makes it): `<file>.needs-rebuild` beside it. The next opening sets such a history aside
// without checking it again.
std::filesystem::path damage_marker(const std::filesystem::path& file);

// Whether the history passes SQLite's quick check (the structure of every page; not the
// agreement of indexes with their tables, which a full integrity check would also read).
// A failure that says the file is damaged is answered false, any other failure as it is.
Result<bool> history_is_whole(Database& db);

// One row of the transfers table, as stored.
struct TransferRowText {
  std::string id, direction, payload;
};

struct SetAsideHistory {
  std::filesystem::path kept;              // where the damaged file now is
  std::vector<TransferRowText> transfers;  // what could be read of its transfers table
};

// Renames `file` (and its write-ahead log and shared-memory file, where there are any) to
// `<file name>.damaged-<UTC time>` beside it, then reads what it can of the set-aside copy's
// transfers, read-only. Fails only when the file cannot be moved.
Result<SetAsideHistory> set_aside_history(const std::filesystem::path& file);

// Stores `rows` into the transfers table of a new history (its schema applied), keeping any row
// already there.
Result<> restore_transfer_rows(Database& db, const std::vector<TransferRowText>& rows);

}  // namespace pelnix::store
