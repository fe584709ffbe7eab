#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/client/chat_client.hpp"
#include "core/runtime/clock.hpp"
#include "core/store/history_schema.hpp"
#include "core/util/private_files.hpp"

namespace pelnix::client {

namespace {

constexpr std::string_view kProfileInUse =
    "This account profile is already open in another Pelnix window";

}  // namespace

runtime::awaitable<Result<platform::FileLock>> take_profile_lock(std::filesystem::path file,
                                                                 std::chrono::milliseconds wait) {
  auto lock = platform::FileLock::open(file);
  if (!lock) co_return std::unexpected(Error(lock.error().message()));
  const auto deadline = runtime::system_clock().now() + wait;
  for (;;) {
    if (!lock->try_acquire()) co_return std::move(*lock);
    // Only a holder in this process is sure to let go soon; for another process the text is true.
    if (!lock->held_by_this_process() || runtime::system_clock().now() >= deadline)
      co_return fail(std::string(kProfileInUse));
    co_await runtime::system_clock().sleep_for(std::chrono::milliseconds(20));
  }
}

runtime::awaitable<Result<ChatClientRef>> open_local_profile(std::filesystem::path data_dir,
                                                             ApiClient api, records::User account) {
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
  PELNIX_CO_TRY_ASSIGN(lock, co_await take_profile_lock(std::move(lock_file), wait));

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

std::filesystem::path profile_directory(const ChatClient& client) {
  return client.transfers_dir.parent_path();
}

Result<> check_session_open(const ChatClient& client) {
  if (client.ended.load()) return fail("The session has ended");
  return {};
}

std::filesystem::path transfer_part_path(const ChatClient& client, const TransferKey& key) {
  std::string name(records::direction_word(key.second));
  name += '-';
  name += key.first.to_string();
  name += ".part";
  return client.transfers_dir / name;
}

Result<> check_save_destination(const std::filesystem::path& destination) {
  // Absolute, and ending in a name: trailing separators and "." components do not count, and
  // neither a root nor ".." is a name.
  std::filesystem::path last;
  for (const auto& part : destination.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!destination.is_absolute() || last.empty() || last == "..")
    return fail("Choose an absolute save path");
  // Whatever is there, a dangling symbolic link included, is in the way.
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0)
    return fail("That file already exists. Choose another filename.");
  if (errno == ENOENT) return {};
  return std::unexpected(
      Error(std::strerror(errno)).context("Could not check the save destination"));
}

}  // namespace pelnix::client
