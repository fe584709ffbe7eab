/*
 * Wraps SQLite's C interface in owning objects: a Database holds the connection and its cached
 * statements, a Statement holds one prepared statement, and a Transaction rolls back unless
 * committed. Failed opens, prepares, steps and scripts become an Error through error_of, which
 * also notes damage in a per-thread flag that take_damage_seen reads and clears. Statements keep
 * the raw connection handle, not the Database's address, so moving a Database leaves its cached
 * ones usable.
 */
#include "core/store/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>

#include "core/util/fd.hpp"
#include "core/util/private_files.hpp"

namespace pelnix::store {

namespace {

thread_local bool damage_seen = false;

// SQLite's words for the failure of the last call on `db`, unless the failure is one a user can
// act on: a full disk, or a damaged file, which get sentences of their own.
Error error_of(sqlite3* db, const char* message) {
  // The low byte of an extended code is the primary code: SQLITE_IOERR_WRITE, 778, gives 10, which
  // is SQLITE_IOERR.
  const int code = sqlite3_extended_errcode(db) & 0xff;
  if (code == SQLITE_FULL || (code == SQLITE_IOERR && sqlite3_system_errno(db) == ENOSPC))
    return system_error(ENOSPC);
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
    damage_seen = true;
    return Error::with_cause(HistoryDamaged{}, std::string(kHistoryDamagedText));
  }
  return Error(std::string("sqlite: ") + message);
}

}  // namespace

bool take_damage_seen() {
  return std::exchange(damage_seen, false);
}

Error sqlite_error(sqlite3* db) {
  // sqlite3_open_v2 leaves the handle null when it cannot allocate one, and then there is no
  // connection to ask for a message.
  if (db == nullptr) return Error("sqlite: out of memory");
  return error_of(db, sqlite3_errmsg(db));
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text need not
  // outlive it.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_));
}

Result<> Statement::run() {
  for (;;) {
    bool row = PELNIX_TRY(step());
    if (!row) return {};
  }
}

void Statement::reset() {
  // sqlite3_reset keeps the bound values, so they are cleared separately; a parameter not bound
  // again then reads as NULL instead of the previous run's value.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columns() const {
  return sqlite3_column_count(stmt_);
}
bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
std::int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string_view Statement::text(int column) const {
  // The text is fetched before its length because this call may convert the value to UTF-8, and
  // the byte count must be that of the converted text. A NULL column yields an empty view, as
  // empty text does; optional_text asks is_null first to tell them apart.
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p),
          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return std::string(text(column));
}

Database::Database(sqlite3* db) : db_(db) {}

Database::Database(Database&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    cache_.clear();
    // sqlite3_close_v2 defers the actual close while a Statement obtained from prepare is still
    // alive.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

Database::~Database() {
  cache_.clear();  // statements first: a connection closes only once they are finalized
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

namespace {

Result<sqlite3*> open_with(const std::filesystem::path& file, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle, so its message is read before the handle is closed.
    Error e = sqlite_error(db);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace

Result<Database> Database::open_read_only(const std::filesystem::path& file) {
  return Database(PELNIX_TRY(open_with(file, SQLITE_OPEN_READONLY)));
}

Result<Database> Database::open(const std::filesystem::path& file) {
  // SQLite would create the file with the umask's rights and give its journal and write-ahead
  // log the same; created owner-only first, all of them are. A file that cannot be created
  // fails in SQLite's own words just below.
  if (file != ":memory:") (void)make_private_file(file);
  return Database(PELNIX_TRY(open_with(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)));
}

Result<Database> Database::open_memory() {
  return open(":memory:");
}

Result<> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    Error e = error_of(db_, message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_error(db_));
  return Statement(db_, stmt);
}

Result<Statement*> Database::cached(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    Statement stmt = PELNIX_TRY(prepare(sql));
    it = cache_.emplace(std::string(sql), std::move(stmt)).first;
  } else {
    it->second.reset();
  }
  // The pointer survives later insertions, since unordered_map does not move its elements when it
  // grows. Asking again for the same SQL returns the same statement and ends any read still under
  // way on it.
  return &it->second;
}

Result<std::int64_t> Database::synchronous() {
  Statement* s = PELNIX_TRY(cached("PRAGMA synchronous"));
  bool row = PELNIX_TRY(s->step());
  std::int64_t level = row ? s->int64(0) : 0;
  // The level is already copied, and without the reset this statement would stay active after its
  // one row.
  s->reset();
  return level;
}

Result<> Database::set_synchronous(std::int64_t level) {
  return exec("PRAGMA synchronous=" + std::to_string(level));
}

Result<> Database::restore_synchronous(std::int64_t level) {
  Result<> set = set_synchronous(level);
  if (set) return {};
  // The setting cannot change inside a transaction. One that the write left open is rolled back,
  // so that the connection never stays without its flushes, and the write counts as failed.
  (void)exec("ROLLBACK");
  PELNIX_TRY(set_synchronous(level));
  // Returns the first failure even though the second attempt succeeded, so the caller learns that
  // the open transaction was rolled back.
  return set;
}

void Database::finish_statements() {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr;
       s = sqlite3_next_stmt(db_, s))
    sqlite3_reset(s);
}

std::int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}
std::int64_t Database::total_changes() const {
  return sqlite3_total_changes64(db_);
}
std::int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}
void Database::set_busy_timeout_ms(int ms) {
  sqlite3_busy_timeout(db_, ms);
}

Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock here, so a competing writer makes begin fail rather than a
  // later statement.
  PELNIX_TRY(db.exec("BEGIN IMMEDIATE"));
  return Transaction(&db);
}

Result<> Transaction::commit() {
  Database* db = db_;
  // Cleared first so that the destructor does not roll back again; commit can therefore be called
  // once per transaction.
  db_ = nullptr;
  auto r = db->exec("COMMIT");
  if (!r) (void)db->exec("ROLLBACK");  // a failed COMMIT can leave the transaction open
  return r;
}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

}  // namespace pelnix::store
