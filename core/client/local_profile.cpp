#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/client/account_client.hpp"
#include "core/runtime/clock.hpp"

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

std::filesystem::path profile_directory(const AccountClient& client) {
  return client.transfers_dir.parent_path();
}

Result<> check_session_open(const AccountClient& client) {
  if (client.ended.load()) return fail("The session has ended");
  return {};
}

std::filesystem::path transfer_part_path(const AccountClient& client, const TransferKey& key) {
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
