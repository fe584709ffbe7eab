#include "core/session/chat_client.hpp"

#include "core/store/history_schema.hpp"
#include "core/util/private_files.hpp"

namespace pelnix::session {

transfer::TransferStateRef shared_transfers(ChatClientRef chat) {
  transfer::TransferState* transfers = &chat->transfers;
  return transfer::TransferStateRef(std::move(chat), transfers);
}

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

  // One small SQLite script: short enough to run on the worker.
  auto pool = store::HistoryPool::open({.file = profile / "chat.sqlite3"});
  if (!pool)
    co_return std::unexpected(
        std::move(pool).error().context("Could not open the local chat history"));

  auto schema =
      (*pool)->run_blocking([](store::Database& db) { return store::apply_history_schema(db); });
  if (!schema)
    co_return std::unexpected(
        std::move(schema).error().context("Could not initialize the local chat history"));
  co_return std::make_shared<ChatClient>(std::move(api), std::move(account), transfers,
                                         std::move(*pool), std::move(lock));
}

}  // namespace pelnix::session
