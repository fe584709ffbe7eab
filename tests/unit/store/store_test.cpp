#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "../runtime/test_support.hpp"
#include "core/runtime/task.hpp"
#include "core/store/history_pool.hpp"
#include "core/util/random.hpp"

namespace pelnix::store {
namespace {

namespace fs = std::filesystem;
using runtime::testing::run_sync;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("pelnix-store-" + random_alphanumeric(8));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Sqlite, ParametersTransactionsAndCachedStatements) {
  auto db = Database::open_memory();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));

  // A value that looks like SQL stays a value.
  const std::string hostile = "x'); DROP TABLE t; --";
  for (std::int64_t k = 1; k <= 3; ++k) {
    auto* ins = db->cached("INSERT INTO t (k, v) VALUES (?, ?)").value();
    ASSERT_TRUE(ins->bind(1, k).bind(2, k == 2 ? std::optional<std::string>() : hostile).run());
  }
  auto sel = db->prepare("SELECT k, v FROM t ORDER BY k").value();
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> rows;
  while (sel.step().value()) rows.emplace_back(sel.int64(0), sel.optional_text(1));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].second, hostile);
  EXPECT_EQ(rows[1].second, std::nullopt);

  {
    auto tx = Transaction::begin(*db).value();
    ASSERT_TRUE(db->exec("DELETE FROM t"));
  }  // dropped without commit: rolled back
  auto count = db->prepare("SELECT count(*) FROM t").value();
  ASSERT_TRUE(count.step().value());
  EXPECT_EQ(count.int64(0), 3);

  auto bad = db->prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("no such column"), std::string::npos);
  // A constraint failure surfaces as an error, not as "done".
  auto dup = db->cached("INSERT INTO t (k, v) VALUES (?, ?)").value();
  EXPECT_FALSE(dup->bind(1, std::int64_t{1}).bind(2, "again").run());
}

TEST(HistoryPool, JobsRunOneAtATimeOnTheConnectionThread) {
  TempDir dir;
  runtime::Runtime rt(4);
  auto pool = HistoryPool::open({.file = dir.path / "chat.sqlite3"}).value();
  pool->run_blocking([](Database& db) { return db.exec("CREATE TABLE c (n INTEGER)"); }).value();
  pool->run_blocking([](Database& db) { return db.exec("INSERT INTO c VALUES (0)"); }).value();

  std::atomic<int> inside{0}, overlap{0};
  std::thread::id served_by;
  std::vector<runtime::TaskHandle> tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.push_back(runtime::spawn(rt.executor(), [&]() -> runtime::awaitable<void> {
      auto r = co_await pool->run([&](Database& db) -> Result<> {
        if (++inside > 1) ++overlap;
        served_by = std::this_thread::get_id();
        // read-modify-write that only serial execution keeps exact
        auto s = db.cached("SELECT n FROM c").value();
        (void)s->step();
        std::int64_t n = s->int64(0);
        s->reset();
        auto u = db.cached("UPDATE c SET n = ?").value();
        auto done = u->bind(1, n + 1).run();
        --inside;
        return done;
      });
      EXPECT_TRUE(r);
    }));
  }
  for (auto& t : tasks) run_sync(rt.executor(), t.wait());
  auto n = pool->run_blocking([](Database& db) -> Result<std::int64_t> {
    auto s = PELNIX_TRY(db.prepare("SELECT n FROM c"));
    PELNIX_TRY(s.step());
    return s.int64(0);
  });
  EXPECT_EQ(n.value(), 50);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_NE(served_by, std::this_thread::get_id());

  // The connection runs in WAL mode with foreign keys enforced.
  auto mode = pool->run_blocking([](Database& db) -> Result<std::string> {
    auto s = PELNIX_TRY(db.prepare("PRAGMA journal_mode"));
    PELNIX_TRY(s.step());
    std::string m(s.text(0));
    auto f = PELNIX_TRY(db.prepare("PRAGMA foreign_keys"));
    PELNIX_TRY(f.step());
    return m + "/" + std::to_string(f.int64(0));
  });
  EXPECT_EQ(mode.value(), "wal/1");
}

// The application's end: once closed, a pool runs no job. What was queued and what comes later is
// answered with the failure, unrun, and shutdown waits for the job that was running.
TEST(HistoryPool, CloseAnswersEveryJobNotStartedAndShutdownWaitsForTheRunningOne) {
  TempDir dir;
  const fs::path file = dir.path / "chat.sqlite3";
  runtime::Runtime rt(1);  // one worker: a task spawned before a later post has reached its wait
  auto pool = HistoryPool::open({.file = file}).value();
  pool->run_blocking([](Database& db) { return db.exec("CREATE TABLE t (k TEXT)"); }).value();
  auto insert = [](const char* k) {
    return [k](Database& db) -> Result<> {
      auto s = PELNIX_TRY(db.prepare("INSERT INTO t VALUES (?)"));
      return s.bind(1, std::string(k)).run();
    };
  };

  std::promise<void> release, holding;
  std::thread running([&] {
    (void)pool->run_blocking([&](Database& db) -> Result<> {
      holding.set_value();
      release.get_future().wait();
      return insert("running")(db);
    });
  });
  holding.get_future().wait();
  std::optional<Result<>> queued;
  auto task = runtime::spawn(rt.executor(), [&]() -> runtime::awaitable<void> {
    queued = co_await pool->run(insert("queued"));
  });
  run_sync(rt.executor(), []() -> runtime::awaitable<void> { co_return; });  // it waits now

  pool->close();
  run_sync(rt.executor(), task.wait());
  ASSERT_TRUE(queued.has_value());
  ASSERT_FALSE(*queued);
  EXPECT_EQ(queued->error().message(), "The local chat history is closed");
  auto later = pool->run_blocking(insert("later"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "The local chat history is closed");
  // The read path beside it is closed with it.
  auto read = run_sync(rt.executor(), pool->run_read([](Database&) -> Result<> { return {}; }));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "The local chat history is closed");

  std::thread stopper([&] { pool->shutdown(); });
  release.set_value();
  stopper.join();
  running.join();
  auto db = Database::open(file).value();
  auto rows = db.prepare("SELECT group_concat(k) FROM t").value();
  ASSERT_TRUE(rows.step().value());
  EXPECT_EQ(rows.text(0), "running");
}

// A caller is answered at its wait limit even while the connection stays held, and the job it
// gave up on never runs afterwards.
TEST(HistoryPool, WaitLimitAnswersWhileTheConnectionIsHeld) {
  TempDir dir;
  runtime::Runtime rt(2);
  auto pool = HistoryPool::open(
                  {.file = dir.path / "chat.sqlite3", .wait_limit = std::chrono::milliseconds(50)})
                  .value();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  std::atomic<bool> let_go{false};
  auto let_go_once = [&] { std::call_once(once, [&] { let_go = true, release.set_value(); }); };
  // Should the limit not answer by itself, the holder lets go after a while, so that the fault
  // shows as a failure below rather than as a hang.
  std::thread fallback([&] {
    if (released.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) let_go_once();
  });
  std::atomic<bool> holding{false};
  std::atomic<int> late_runs{0};

  // On a busy machine the holder's own job can meet the short limit before the connection's
  // thread takes it; it asks again until it holds the connection.
  auto holder = runtime::spawn(rt.executor(), [&]() -> runtime::awaitable<void> {
    while (!holding) {
      auto r = co_await pool->run([&](Database&) -> Result<> {
        holding = true;
        released.wait();
        return {};
      });
      EXPECT_TRUE(r || !holding);
    }
  });
  while (!holding) std::this_thread::yield();

  auto waiter = runtime::spawn(rt.executor(), [&]() -> runtime::awaitable<void> {
    auto r = co_await pool->run([&](Database&) -> Result<> {
      ++late_runs;
      return {};
    });
    EXPECT_FALSE(let_go) << "the caller was answered only when the connection came free";
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "timed out waiting for the history connection");
    }
  });
  run_sync(rt.executor(), waiter.wait());  // returns although the first job still holds on

  auto blocking = pool->run_blocking([&](Database&) -> Result<> {
    ++late_runs;
    return {};
  });
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().message(), "timed out waiting for the history connection");

  let_go_once();
  fallback.join();
  run_sync(rt.executor(), holder.wait());
  // The pool serves again, and neither abandoned job ran on the way.
  EXPECT_TRUE(pool->run_blocking([](Database& db) { return db.exec("SELECT 1"); }));
  EXPECT_EQ(late_runs.load(), 0);
}

// Another process holds the history's write lock: a write waits for it, and a read meanwhile
// answers from the last commit rather than queueing behind the write. The lock is let go only
// once the read has answered (or met its wait limit, which fails the test), so the write then
// succeeds either way.
TEST(HistoryPool, AReadGoesOnWhileAWriteWaitsForTheLock) {
  TempDir dir;
  runtime::Runtime rt(2);
  const fs::path file = dir.path / "chat.sqlite3";
  auto pool =
      HistoryPool::open(
          {.file = file, .wait_limit = std::chrono::seconds(20), .busy_timeout_ms = 120'000})
          .value();
  ASSERT_TRUE(pool->run_blocking(
      [](Database& db) { return db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"); }));
  Database other = Database::open(file).value();
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2);"));

  std::atomic<bool> writing{false};
  auto writer = runtime::spawn(rt.executor(), [&]() -> runtime::awaitable<void> {
    auto r = co_await pool->run([&](Database& db) {
      writing = true;
      return db.exec("INSERT INTO t VALUES (3)");
    });
    EXPECT_TRUE(r) << r.error().describe();
  });
  while (!writing) std::this_thread::yield();

  auto count = [](Database& db) -> Result<std::int64_t> {
    Statement s = PELNIX_TRY(db.prepare("SELECT count(*) FROM t"));
    PELNIX_TRY(s.step());
    return s.int64(0);
  };
  auto read = run_sync(rt.executor(), pool->run_read(count));
  ASSERT_TRUE(other.exec("COMMIT"));
  run_sync(rt.executor(), writer.wait());
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(*read, 1);

  // A read after the write's job has ended sees it.
  auto after = run_sync(rt.executor(), pool->run_read(count));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 3);

  // The write connection closes last, and takes the log with it.
  other = Database::open_memory().value();
  pool.reset();
  EXPECT_FALSE(fs::exists(dir.path / "chat.sqlite3-wal"));
}

TEST(HistoryPool, OpenFailureIsReturned) {
  TempDir dir;
  auto pool = HistoryPool::open({.file = dir.path / "missing-folder" / "chat.sqlite3"});
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().message().find("sqlite:"), std::string::npos);
}

}  // namespace
}  // namespace pelnix::store

#include "core/store/history_schema.hpp"
#include "core/util/sha256.hpp"

namespace pelnix::store {
namespace {

std::vector<std::string> names(Database& db, const char* type) {
  auto s = db.prepare(
                 "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER "
                 "BY name")
               .value();
  s.bind(1, type);
  std::vector<std::string> out;
  while (s.step().value()) out.emplace_back(s.text(0));
  return out;
}

// A write let off its flush is one write: whatever it does, the history's connection flushes
// every commit after it, and the write itself commits or rolls back as it would have.
TEST(HistoryPool, TheConnectionIsSetUpForFlushedWritesAndLongScans) {
  TempDir dir;
  auto pool = HistoryPool::open({.file = dir.path / "chat.sqlite3"}).value();
  const struct {
    const char* pragma;
    std::string expected;
  } cases[] = {
      {"journal_mode", "wal"},     {"synchronous", "2"},     {"foreign_keys", "1"},
      {"mmap_size", "1073741824"}, {"cache_size", "-16384"},
  };
  for (const auto& c : cases) {
    auto value = pool->run_blocking([&](Database& db) -> Result<std::string> {
      auto s = PELNIX_TRY(db.prepare(std::string("PRAGMA ") + c.pragma));
      if (!PELNIX_TRY(s.step())) return std::string();
      return std::string(s.text(0));
    });
    ASSERT_TRUE(value) << value.error().describe();
    EXPECT_EQ(*value, c.expected) << c.pragma;
  }
}

TEST(HistoryPool, AnUnflushedWriteLeavesEveryOtherCommitFlushed) {
  TempDir dir;
  auto pool = HistoryPool::open({.file = dir.path / "chat.sqlite3"}).value();
  constexpr std::int64_t kFull = 2, kNormal = 1;
  pool->run_blocking([](Database& db) { return db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY)"); })
      .value();
  struct Case {
    const char* name;
    const char* sql;
    bool ok;
    std::int64_t rows;  // afterwards
  };
  const std::vector<Case> cases = {
      {"a write that commits", "INSERT INTO t VALUES (1)", true, 1},
      {"a write that fails", "INSERT INTO t VALUES (1)", false, 1},
      {"a transaction left open", "BEGIN IMMEDIATE; INSERT INTO t VALUES (2)", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t inside = 0;
    auto result = pool->run_blocking([&](Database& db) {
      return db.unflushed([&]() -> Result<> {
        inside = db.synchronous().value();
        return db.exec(c.sql);
      });
    });
    EXPECT_EQ(static_cast<bool>(result), c.ok);
    EXPECT_EQ(inside, kNormal);
    auto after =
        pool->run_blocking([](Database& db) -> Result<std::pair<std::int64_t, std::int64_t>> {
          auto count = db.prepare("SELECT count(*) FROM t").value();
          (void)count.step();
          return std::pair{PELNIX_TRY(db.synchronous()), count.int64(0)};
        });
    ASSERT_TRUE(after) << after.error().describe();
    EXPECT_EQ(after->first, kFull);
    EXPECT_EQ(after->second, c.rows);
  }
}

TEST(HistorySchema, CreatesOnceAndPausesRunningTransfers) {
  auto db = Database::open_memory().value();
  ASSERT_TRUE(apply_history_schema(db));
  EXPECT_EQ(names(db, "table"), (std::vector<std::string>{"directory", "hidden_messages", "inbox",
                                                          "pending_delivery_ack", "recall_cursor",
                                                          "transfers", "unsent_messages"}));
  EXPECT_EQ(names(db, "index"), (std::vector<std::string>{"inbox_ai_replies", "inbox_chat",
                                                          "inbox_chat_time", "inbox_recalled"}));

  struct Row {
    const char* id;
    const char* before;
    const char* after;
  } rows[] = {
      {"a", R"({"id":"a","status":"running","offset":5})",
       R"({"id":"a","status":"paused","offset":5})"},
      {"b", R"({"id":"b","status":"failed","offset":1})",
       R"({"id":"b","status":"failed","offset":1})"},
      {"c", R"({"id":"c","status":"complete"})", R"({"id":"c","status":"complete"})"},
      {"d", R"({"id":"d","status":"paused"})", R"({"id":"d","status":"paused"})"},
  };
  for (const auto& r : rows) {
    auto s = db.prepare("INSERT INTO transfers (id, direction, payload) VALUES (?, 'upload', ?)")
                 .value();
    ASSERT_TRUE(s.bind(1, r.id).bind(2, r.before).run());
  }
  ASSERT_TRUE(apply_history_schema(db));  // the second opening: nothing new, and the repair
  EXPECT_EQ(names(db, "table").size(), 7u);
  for (const auto& r : rows) {
    auto s = db.prepare("SELECT payload FROM transfers WHERE id = ?").value();
    s.bind(1, r.id);
    ASSERT_TRUE(s.step().value());
    EXPECT_EQ(s.text(0), r.after) << r.id;  // only the status changes; key order stays
  }
  // Foreign keys: a hidden row needs its message (enforced once the pragma is on, as the pool sets
  // it).
  ASSERT_TRUE(db.exec("PRAGMA foreign_keys=ON"));
  EXPECT_FALSE(db.exec("INSERT INTO hidden_messages (seq) VALUES (42)"));
}

TEST(HistorySchema, ProfileNameDigestsServerAndAccountOnly) {
  std::string a = profile_name("https://chat.example/", "0b7e1c4e-8e56-4c1f-9a51-1d0b2f7a3c11");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, sha256_hex("https://chat.example/\n0b7e1c4e-8e56-4c1f-9a51-1d0b2f7a3c11"));
  EXPECT_NE(a, profile_name("https://chat.example:8443/", "0b7e1c4e-8e56-4c1f-9a51-1d0b2f7a3c11"));
}

}  // namespace
}  // namespace pelnix::store
