#pragma once

// The worker of one running transfer: one upload or download, chunk by chunk, from where the
// data stands (an upload from what the service says it holds, a download from what the partial
// file holds). The registry (transfer_registry.hpp) starts it under its lock and stops it at
// sign-out through its TransferControl.

#include <memory>

#include "core/client/chat_client.hpp"
#include "core/records/transfers.hpp"

namespace pelnix::runtime {
class Runtime;
}

namespace pelnix::transfer {

// The worker of one running transfer: moves the data, records its progress after every chunk and
// ends by recording "complete", "paused" or "failed" and leaving the registry.
runtime::awaitable<void> run_transfer(runtime::Runtime& rt, records::StoredTransfer record,
                                      client::ChatClientRef client,
                                      std::shared_ptr<client::TransferControl> control);

}  // namespace pelnix::transfer
