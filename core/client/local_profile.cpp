/*
 * Guards a profile with a file lock and answers small questions about a client's folder and
 * session state. Waiting for the lock suspends the coroutine instead of blocking a thread.
 */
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
  // Fixed once, so repeated tries share one budget; a wait of 0 leaves no time for a retry.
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
  // The flag is atomic, so this check needs none of the client's locks.
  if (client.ended.load()) return fail("The session has ended");
  return {};
}

}  // namespace pelnix::client
