#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "core/util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pelnix::store {

// A prepared statement. Values are always bound as parameters (1-based, in order); nothing the
// caller holds is ever written into SQL text.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, std::optional<std::int64_t> value);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Result<> run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  int columns() const;
  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  // Valid until the next step, reset or destruction.
  std::string_view text(int column) const;
  std::optional<std::string> optional_text(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One SQLite connection. Not thread-safe: the history pool serves it from one thread.
class Database {
 public:
  // Opens read-write, creating the file when missing.
  static Result<Database> open(const std::filesystem::path& file);
  // Opens an existing file for reading only: nothing is ever written through this connection.
  static Result<Database> open_read_only(const std::filesystem::path& file);
  // An in-memory database, for tests and fixtures.
  static Result<Database> open_memory();

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Runs a script of one or more statements without parameters.
  Result<> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // A statement kept prepared for the life of the connection, reset and unbound on each call.
  Result<Statement*> cached(std::string_view sql);

  // Runs `write`, one autocommit statement or a transaction of its own, without the flush to disk
  // that ends a commit: the write reaches the disk with the next commit that flushes or the next
  // checkpoint, and a power cut before then loses it alone (the database stays whole). For writes
  // whose loss costs only a little work done again. Every other commit of the connection keeps
  // its flush, also when `write` fails.
  template <class F>
  auto unflushed(F write) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::int64_t level = PELNIX_TRY(synchronous());
    PELNIX_TRY(set_synchronous(kSynchronousNormal));
    R result = write();
    if (Result<> restored = restore_synchronous(level); !restored)
      return std::unexpected(std::move(restored).error());
    return result;
  }
  // SQLite's `synchronous` setting of the connection: 2 (FULL) flushes every commit.
  Result<std::int64_t> synchronous();

  // Resets every statement of the connection, ending the read transaction an unfinished one
  // holds.
  void finish_statements();

  std::int64_t changes() const;
  // Rows inserted, changed or deleted through this connection since it was opened.
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;
  void set_busy_timeout_ms(int ms);
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db);
  static constexpr std::int64_t kSynchronousNormal = 1;
  Result<> set_synchronous(std::int64_t level);
  Result<> restore_synchronous(std::int64_t level);
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Statement> cache_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when dropped without commit().
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  Result<> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

// The cause of an error that came of a history file SQLite found damaged (SQLITE_CORRUPT,
// SQLITE_NOTADB). Opening the profile sets such a file aside and starts a new one.
struct HistoryDamaged {};
inline constexpr std::string_view kHistoryDamagedText =
    "The local chat history is damaged. Sign out and sign in again to rebuild it from the "
    "service.";

// Whether a call on this thread has failed on a damaged file since the last time this was
// asked: the history pool's thread asks around each job.
bool take_damage_seen();

// The error of a failed SQLite call on `db`, as a cause for a caller's sentence: SQLite's own
// words, except for a full disk (core/util's DiskFull, "No space left on device") and a damaged
// file (HistoryDamaged).
Error sqlite_error(sqlite3* db);

}  // namespace pelnix::store
