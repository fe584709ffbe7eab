#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/client/chat_client.hpp"
#include "core/store/history_schema.hpp"

namespace pelnix::client {

namespace {

Result<ChatClientRef> open_profile_now(const std::filesystem::path& data_dir, ApiClient api,
                                       records::User account) {
  const std::string account_id = account.id.to_string();
  const auto profile = data_dir / "profiles" / store::profile_name(api.server(), account_id);
  const auto transfers = profile / "transfers";

  std::error_code ec;
  std::filesystem::create_directories(transfers, ec);
  if (ec) return std::unexpected(Error(ec.message()).context("Could not create the local profile"));

  auto lock = platform::FileLock::try_lock(profile / "profile.lock");
  if (!lock) {
    if (lock.error() == std::errc::resource_unavailable_try_again)
      return fail("This account profile is already open in another Pelnix window");
    return std::unexpected(Error(lock.error().message()));
  }

  auto pool = store::HistoryPool::open({.file = profile / "chat.sqlite3"});
  if (!pool) return std::unexpected(std::move(pool).error().context("Could not open the local chat history"));

  auto schema = (*pool)->run_blocking([](store::Database& db) { return store::apply_history_schema(db); });
  if (!schema)
    return std::unexpected(std::move(schema).error().context("Could not initialize the local chat history"));

  return std::make_shared<ChatClient>(std::move(api), std::move(account), transfers, std::move(*pool),
                                      std::move(*lock));
}

}  // namespace

runtime::awaitable<Result<ChatClientRef>> open_local_profile(std::filesystem::path data_dir, ApiClient api,
                                                             records::User account) {
  // A few file-system calls and one small SQLite script: short enough to run on the worker.
  co_return open_profile_now(data_dir, std::move(api), std::move(account));
}

std::filesystem::path profile_directory(const ChatClient& client) { return client.transfers_dir.parent_path(); }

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
  if (::lstat(destination.c_str(), &st) == 0) return fail("That file already exists. Choose another filename.");
  if (errno == ENOENT) return {};
  return std::unexpected(Error(std::strerror(errno)).context("Could not check the save destination"));
}

}  // namespace pelnix::client
