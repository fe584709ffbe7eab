#pragma once

// The signed-in account's client, shared by reference count between Desktop's session slot and
// every command, task and worker that uses the session. Built only by open_local_profile and
// never changed afterwards except through its locks, its atomics and the history itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/client/api_client.hpp"
#include "core/records/transfers.hpp"
#include "core/records/users.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/async_signal.hpp"
#include "core/runtime/task.hpp"
#include "core/store/history_pool.hpp"
#include "platform/file_lock.hpp"

namespace pelnix::history {
// What the last sync pass answered and the history it read it from (sync_pass.hpp).
struct SyncMemo;
}  // namespace pelnix::history

namespace pelnix::client {

// Shared by a transfer worker and its registry entry. pause() asks the worker to stop: a request
// under way is abandoned at once, and the worker ends paused with the progress of its last whole
// chunk. It is never undone, so a resumed transfer gets a new control.
struct TransferControl {
  std::atomic<bool> paused{false};
  runtime::AsyncSignal pausing;  // notified once `paused` is set

  void pause() {
    paused.store(true);
    pausing.notify();
  }
};

// One running upload or download worker: its control and its task, awaited at sign-out and
// never aborted, so that its row keeps the progress of its last whole chunk.
struct RunningTransfer {
  std::shared_ptr<TransferControl> control;
  runtime::TaskHandle task;
};

using TransferKey = std::pair<Uuid, records::Direction>;
using TransferMap = std::map<TransferKey, RunningTransfer>;

struct ChatClient {
  ChatClient(ApiClient api, records::User account, std::filesystem::path transfers_dir,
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

  runtime::AsyncMutex sync_lock;  // held for a whole sync pass
  // Held by every command that creates or deletes transfer rows, from before its session check
  // to its end; taken before running_transfers.
  runtime::AsyncMutex transfer_change_lock;
  runtime::AsyncGuarded<TransferMap> running_transfers;
  std::atomic<std::int64_t> clock_offset{0};  // estimated service clock minus ours, in ms
  // The last `transfers` answer and the history's change count it was read at: polled every
  // 450 ms, the list is read again only once a row of the history changed.
  struct ListedTransfers {
    std::mutex mutex;
    std::optional<std::uint64_t> changes;
    std::string text;
  } listed_transfers;
  std::atomic<bool> ended{false};                // set once, when sign-out stops the transfers
  std::shared_ptr<history::SyncMemo> sync_memo;  // used under sync_lock only

 private:
  // Released with the last reference, so a second client of this profile can exist only after.
  platform::FileLock profile_lock;
};

using ChatClientRef = std::shared_ptr<ChatClient>;

// Opens (creating when missing) and locks a profile's lock file. While another client of this
// process still holds it, as a command that took the client before a sign-out may, it waits up
// to `wait` for its release. Fails with the system's text when the file cannot be opened, and
// with "This account profile is already open in another Pelnix window" otherwise.
runtime::awaitable<Result<platform::FileLock>> take_profile_lock(std::filesystem::path file,
                                                                 std::chrono::milliseconds wait);

// Opens (creating what is missing) the account's profile under data_dir/"profiles", takes its
// lock and its history, and builds the client. The callers hold Desktop's session slot.
runtime::awaitable<Result<ChatClientRef>> open_local_profile(std::filesystem::path data_dir,
                                                             ApiClient api, records::User account);

std::filesystem::path profile_directory(const ChatClient& client);
// "The session has ended" once sign-out has stopped the client's transfers.
Result<> check_session_open(const ChatClient& client);
// transfers_dir/"upload-<id>.part" or "download-<id>.part".
std::filesystem::path transfer_part_path(const ChatClient& client, const TransferKey& key);
// Checks a place chosen to save a download, touching nothing on disk.
Result<> check_save_destination(const std::filesystem::path& destination);

}  // namespace pelnix::client
