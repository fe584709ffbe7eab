#pragma once

// What core/transfer keeps for one signed-in account while its session lasts: the registry of
// running workers, the lock that makes each change of the transfer table one step, the last
// listing the page read, and the endings whose rows could not be saved yet. The account's
// session holds one beside the service client it works for, which lives as long as the session
// does; a worker holds the state by a shared pointer that shares the whole session's ownership,
// so the service client, the history and the profile's lock stay until it has ended.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/client/account_client.hpp"
#include "core/records/transfers.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/async_signal.hpp"
#include "core/runtime/task.hpp"

namespace pelnix::transfer {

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

// The last `transfers` answer and the history's change count it was read at: polled every
// 450 ms, the list is read again only once a row of the history changed.
struct ListedTransfers {
  std::mutex mutex;
  std::optional<std::uint64_t> changes;
  std::string text;
};

// Endings of workers whose last save failed (a full disk, a history locked past the wait):
// shown in place of their rows, which still read "running", and saved by the next listing that
// can save them. Changed only under the registry's lock; a new run of the transfer drops its
// entry once that run's row is saved.
struct UnsavedEndings {
  std::mutex mutex;
  std::map<TransferKey, records::StoredTransfer> records;
};

struct TransferState {
  explicit TransferState(client::AccountClient& service) : service(service) {}

  client::AccountClient& service;  // the session's service client
  // Held by every command that creates or deletes transfer rows, from before its session check
  // to its end; taken before `running`.
  runtime::AsyncMutex change_lock;
  runtime::AsyncGuarded<TransferMap> running;
  ListedTransfers listed;
  UnsavedEndings unsaved;
};

using TransferStateRef = std::shared_ptr<TransferState>;

}  // namespace pelnix::transfer
