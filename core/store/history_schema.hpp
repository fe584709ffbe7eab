#pragma once

#include <string>
#include <string_view>

#include "core/store/sqlite.hpp"
#include "core/util/error.hpp"

namespace pelnix::store {

// Creates whatever is missing of the history's tables and indexes and marks transfers that were
// running when the program last stopped as paused: no worker survives a restart. Runs at every
// opening of a profile; a second run creates nothing.
Result<> apply_history_schema(Database& db);

// How every connection to a history is set up: WAL, every commit flushed, foreign keys checked,
// and reads that suit long scans of one conversation (a search reads each of its rows, one page
// apart): the file mapped into memory instead of copied page by page, and a page cache that
// keeps a long conversation's rows between searches.
Result<> configure_history_connection(Database& db);
// The same reading settings for the read-only connection beside it, which changes nothing of
// the file's own (its journal mode is the write connection's).
Result<> configure_history_reads(Database& db);

// The name of an account's profile folder: lower-case hex SHA-256 of the service's server text,
// a line feed and the account id. Neither the handle nor the token enters it.
std::string profile_name(std::string_view server_text, std::string_view account_id);

}  // namespace pelnix::store
