#include "core/session/chat_client.hpp"

#include "core/store/history_rescue.hpp"
#include "core/store/history_schema.hpp"
#include "core/transfer/transfer_table.hpp"
#include "core/util/fd.hpp"
#include "core/util/private_files.hpp"

namespace pelnix::session {

transfer::TransferStateRef shared_transfers(ChatClientRef chat) {
  transfer::TransferState* transfers = &chat->transfers;
  return transfer::TransferStateRef(std::move(chat), transfers);
}

namespace {

Result<std::shared_ptr<store::HistoryPool>> open_pool(const std::filesystem::path& file) {
  return store::HistoryPool::open({.file = file});
}

// Histories up to this size get SQLite's quick check at every opening, which reads the whole
// file (some 3 s for 130 MB from a cold cache, 0.15 s from a warm one). A larger one is checked by
// use: a damaged page that any read or write meets marks it, and the next opening sets it aside.
constexpr std::uintmax_t kQuickCheckLimit = std::uintmax_t{32} << 20;

struct OpenedHistory {
  std::shared_ptr<store::HistoryPool> pool;
  Result<> schema;  // the schema script's outcome
};

// The history's pool with its schema applied. A file that is marked damaged, that fails the quick
// check or that SQLite cannot read as a database at all is set aside, and a new one opened with
// the transfer rows that could be read from the old one.
Result<OpenedHistory> open_history(const std::filesystem::path& file,
                                   std::optional<std::string>& notice) {
  std::error_code ec;
  bool damaged = std::filesystem::exists(store::damage_marker(file), ec);
  OpenedHistory opened;
  if (!damaged) {
    auto pool = open_pool(file);
    if (!pool && !pool.error().find<store::HistoryDamaged>())
      return std::unexpected(std::move(pool).error());
    damaged = !pool;
    if (pool) {
      opened.pool = std::move(*pool);
      const std::uintmax_t size = std::filesystem::file_size(file, ec);
      if (!ec && size <= kQuickCheckLimit)
        damaged = !PELNIX_TRY(opened.pool->run_blocking(store::history_is_whole));
    }
    if (!damaged) {
      opened.schema = opened.pool->run_blocking(store::apply_history_schema);
      damaged = !opened.schema && opened.schema.error().find<store::HistoryDamaged>();
    }
  }
  if (!damaged) return opened;
  opened.pool.reset();  // closes the damaged file before it is moved
  store::SetAsideHistory aside = PELNIX_TRY(store::set_aside_history(file));
  opened.pool = PELNIX_TRY(open_pool(file));
  // The schema once more after the rows: its repair pauses the transfers that were running.
  opened.schema = opened.pool->run_blocking([&](store::Database& db) -> Result<> {
    PELNIX_TRY(store::apply_history_schema(db));
    PELNIX_TRY(store::restore_transfer_rows(db, aside.transfers));
    return store::apply_history_schema(db);
  });
  notice = "The local chat history was damaged: it was kept as " + aside.kept.filename().string() +
           " in the profile folder, and a new one is filled again from the service.";
  return opened;
}

}  // namespace

runtime::awaitable<Result<ChatClientRef>> open_local_profile(std::filesystem::path data_dir,
                                                             client::ApiClient api,
                                                             records::User account) {
  const std::string account_id = account.id.to_string();
  const auto profile = data_dir / "profiles" / store::profile_name(api.server(), account_id);
  const auto transfers = profile / "transfers";

  // Owner-only, with what an earlier version left open narrowed: the history among the files.
  const std::filesystem::path folders[] = {profile.parent_path(), profile, transfers};
  for (const auto& folder : folders) {
    if (auto ec = make_private_folder(folder))
      co_return std::unexpected(Error(ec.message()).context("Could not create the local profile"));
  }

  // A command that took the previous client before a sign-out lets go of it at the latest when
  // its request reaches its time limit.
  const auto wait = http::HttpClientSettings{}.request_timeout;
  auto lock_file = profile / "profile.lock";
  PELNIX_CO_TRY_ASSIGN(lock, co_await client::take_profile_lock(std::move(lock_file), wait));

  // Small SQLite scripts and one quick check of the file: short enough to run on the worker.
  std::optional<std::string> notice;
  auto opened = open_history(profile / "chat.sqlite3", notice);
  if (!opened)
    co_return std::unexpected(
        std::move(opened).error().context("Could not open the local chat history"));
  Result<> schema = std::move(opened->schema);
  // With no room for the repair of running transfers, the history is still read; the transfers
  // that were running are shown paused until their rows can be saved.
  const bool disk_full = !schema && schema.error().find<DiskFull>();
  if (!schema && !disk_full)
    co_return std::unexpected(
        std::move(schema).error().context("Could not initialize the local chat history"));
  auto chat = std::make_shared<ChatClient>(std::move(api), std::move(account), transfers,
                                           std::move(opened->pool), std::move(lock));
  if (disk_full) {
    transfer::keep_stopped_runs_unsaved(chat->transfers);
    notice = std::string(kDiskFullNotice);
  }
  chat->opening_notice = std::move(notice);
  co_return chat;
}

}  // namespace pelnix::session
