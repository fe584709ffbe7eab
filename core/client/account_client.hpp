#pragma once

// The signed-in account's service client: the API with its bearer token, the account, its local
// profile (the history and the transfers folder) and the profile's lock. The account's session
// (core/session) is built on it and adds the state the libraries above keep for the account;
// whatever needs the service alone takes this. Never changed after it is built except through
// `ended` and the history itself.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/client/api_client.hpp"
#include "core/records/users.hpp"
#include "core/runtime/task.hpp"
#include "core/store/history_pool.hpp"
#include "platform/file_lock.hpp"

namespace pelnix::client {

struct AccountClient {
  AccountClient(ApiClient api, records::User account, std::filesystem::path transfers_dir,
                std::shared_ptr<store::HistoryPool> pool, platform::FileLock profile_lock)
      : api(std::move(api)),
        account(std::move(account)),
        transfers_dir(std::move(transfers_dir)),
        pool(std::move(pool)),
        profile_lock(std::move(profile_lock)) {}

  const ApiClient api;  // always holds the bearer token
  const records::User account;
  const std::filesystem::path transfers_dir;  // the profile directory is its parent
  const std::shared_ptr<store::HistoryPool> pool;

  std::atomic<bool> ended{false};  // set once, when sign-out stops the transfers

 private:
  // Released with the client, so a second client of this profile can exist only after.
  platform::FileLock profile_lock;
};

// Opens (creating when missing) and locks a profile's lock file. While another client of this
// process still holds it, as a command that took the client before a sign-out may, it waits up
// to `wait` for its release. Fails with the system's text when the file cannot be opened, and
// with "This account profile is already open in another Pelnix window" otherwise.
runtime::awaitable<Result<platform::FileLock>> take_profile_lock(std::filesystem::path file,
                                                                 std::chrono::milliseconds wait);

std::filesystem::path profile_directory(const AccountClient& client);
// "The session has ended" once sign-out has stopped the client's transfers.
Result<> check_session_open(const AccountClient& client);

}  // namespace pelnix::client
