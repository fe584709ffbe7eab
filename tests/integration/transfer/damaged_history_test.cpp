// A damaged history: bob's history file is cut short or has a page zeroed while the program is
// closed. The next opening sets it aside (kept, never deleted), says so, and the next sync fills
// a new one from the service; the transfer rows that can still be read survive.

#include <fcntl.h>
#include <unistd.h>

#include "core/client/service_api.hpp"
#include "core/history/history_queries.hpp"
#include "core/history/sync_pass.hpp"
#include "core/store/history_schema.hpp"
#include "transfer_fixture.hpp"

namespace pelnix::client::transfer_tests {
namespace {

using DamagedHistory = TransferFixture;

constexpr std::int64_t kPage = 4096;

// What was done to the closed file, and whether its transfer rows can still be read after it.
struct Damage {
  const char* name;
  std::function<void(const fs::path&, std::int64_t pages)> apply;
  bool transfers_readable;
};

void truncate_to(const fs::path& file, std::int64_t size) {
  ASSERT_EQ(::truncate(file.c_str(), size), 0);
}

void zero_page(const fs::path& file, std::int64_t page) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string zeros(kPage, '\0');
  ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), (page - 1) * kPage), kPage);
  ::close(fd);
}

std::vector<fs::path> set_aside_files(const fs::path& profile) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(profile))
    if (const std::string name = entry.path().filename().string();
        name.starts_with("chat.sqlite3.damaged-") && !name.ends_with("-wal") &&
        !name.ends_with("-shm"))
      out.push_back(entry.path());
  return out;
}

TEST_F(DamagedHistory, IsSetAsideAndFilledAgainFromTheService) {
  for (int i = 0; i < 30; ++i) {
    auto sent =
        run_sync(rt.executor(), post_message(alice->api, conversation,
                                             {Uuid::new_v4(), "message " + std::to_string(i), {}}));
    ASSERT_TRUE(sent) << sent.error().describe();
  }
  const fs::path file = client::profile_directory(*bob) / "chat.sqlite3";
  const Damage cases[] = {
      {"cut to half its size",
       [](auto& f, std::int64_t pages) { truncate_to(f, pages / 2 * kPage); }, true},
      {"cut to 100 bytes", [](auto& f, std::int64_t) { truncate_to(f, 100); }, false},
      {"page 1 zeroed", [](auto& f, std::int64_t) { zero_page(f, 1); }, false},
      {"page 2 zeroed", [](auto& f, std::int64_t) { zero_page(f, 2); }, true},
      {"page 5 zeroed", [](auto& f, std::int64_t) { zero_page(f, 5); }, true},
      {"the third page from the end zeroed",
       [](auto& f, std::int64_t pages) { zero_page(f, pages - 3); }, true},
  };
  std::size_t kept = 0;
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    auto synced = run_sync(rt.executor(), history::sync_once(*bob, bob->sync));
    ASSERT_TRUE(synced) << synced.error().describe();
    const std::int64_t last_seq = synced->last_seq;
    ASSERT_GT(last_seq, 0);
    StoredTransfer down = record(Direction::Download, "x");
    down.destination = data / "saved.bin";
    save(*bob, down);
    // Rows of a table of the test's own make the file as long as a lived-in history.
    auto grown = bob->pool->run_blocking([](store::Database& db) {
      return db.exec(
          "CREATE TABLE IF NOT EXISTS padding (bytes BLOB);"
          "DELETE FROM padding;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 180) "
          "INSERT INTO padding SELECT zeroblob(3000) FROM n;");
    });
    ASSERT_TRUE(grown) << grown.error().describe();
    run_sync(rt.executor(), transfer::stop_transfers(bob->transfers));
    ApiClient api = bob->api;
    records::User account = bob->account;
    bob.reset();
    const std::int64_t pages = static_cast<std::int64_t>(fs::file_size(file)) / kPage;
    ASSERT_GT(pages, 150);

    c.apply(file, pages);
    auto opened = run_sync(rt.executor(), session::open_local_profile(data / "bob", api, account));
    ASSERT_TRUE(opened) << opened.error().describe();
    bob = std::move(*opened);
    ASSERT_TRUE(bob->opening_notice);
    EXPECT_NE(bob->opening_notice->find("The local chat history was damaged"), std::string::npos)
        << *bob->opening_notice;
    const std::vector<fs::path> aside = set_aside_files(file.parent_path());
    ASSERT_EQ(aside.size(), ++kept);
    EXPECT_TRUE(std::any_of(aside.begin(), aside.end(), [&](const fs::path& p) {
      return bob->opening_notice->find(p.filename().string() + " ") != std::string::npos;
    })) << *bob->opening_notice;

    auto again = run_sync(rt.executor(), history::sync_once(*bob, bob->sync));
    ASSERT_TRUE(again) << again.error().describe();
    EXPECT_EQ(again->last_seq, last_seq);
    auto loaded = run_sync(rt.executor(), transfer::load_transfer(*bob, down.transfer.attachment.id,
                                                                  Direction::Download));
    ASSERT_TRUE(loaded) << loaded.error().describe();
    EXPECT_EQ(loaded->has_value(), c.transfers_readable);
    // The next opening finds the new history whole and sets nothing aside.
    bob = reopen(bob);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->opening_notice, std::nullopt);
  }
}

// A history too large for the quick check at every opening is checked by use: the first read
// that meets the damaged page answers that the history is damaged and how to rebuild it, and the
// next opening sets it aside.
TEST_F(DamagedHistory, ALargeHistoryIsCheckedByUse) {
  auto sent = run_sync(rt.executor(), post_message(alice->api, conversation,
                                                   {Uuid::new_v4(), "before the damage", {}}));
  ASSERT_TRUE(sent) << sent.error().describe();
  auto synced = run_sync(rt.executor(), history::sync_once(*bob, bob->sync));
  ASSERT_TRUE(synced) << synced.error().describe();
  auto grown = bob->pool->run_blocking([](store::Database& db) {
    return db.exec(
        "CREATE TABLE padding (bytes BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
        "INSERT INTO padding SELECT zeroblob(1 << 20) FROM n;");
  });
  ASSERT_TRUE(grown) << grown.error().describe();
  ApiClient api = bob->api;
  records::User account = bob->account;
  run_sync(rt.executor(), transfer::stop_transfers(bob->transfers));
  bob.reset();
  const fs::path file = data / "bob" / "profiles" /
                        store::profile_name(api.server(), account.id.to_string()) / "chat.sqlite3";
  ASSERT_GT(fs::file_size(file), std::uintmax_t{32} << 20);
  zero_page(file, 2);  // the root of the messages table

  auto opened = run_sync(rt.executor(), session::open_local_profile(data / "bob", api, account));
  ASSERT_TRUE(opened) << opened.error().describe();
  bob = std::move(*opened);
  auto read = run_sync(rt.executor(), bob->pool->run_read([&](store::Database& db) {
    return history::query_messages(db, conversation, std::nullopt, std::nullopt);
  }));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), store::kHistoryDamagedText);

  bob = reopen(bob);
  ASSERT_TRUE(bob);
  ASSERT_TRUE(bob->opening_notice);
  EXPECT_NE(bob->opening_notice->find("The local chat history was damaged"), std::string::npos);
  auto again = run_sync(rt.executor(), history::sync_once(*bob, bob->sync));
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(again->last_seq, synced->last_seq);
}

}  // namespace
}  // namespace pelnix::client::transfer_tests
