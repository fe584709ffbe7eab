#pragma once

// The running side of transfers: starting a stored transfer's worker under the registry's lock,
// stopping every worker at sign-out, and the one request that fetches a chunk of a shared file.

#include <cstdint>

#include "core/client/chat_client.hpp"
#include "core/records/transfers.hpp"

namespace pelnix::runtime {
class Runtime;
}

namespace pelnix::transfer {

// At most this many transfers of one account run at once.
inline constexpr std::size_t kMaxRunningTransfers = 2;
// Every chunk of a file starts at a multiple of this and is at most this long.
inline constexpr std::uint64_t kChunkSize = std::uint64_t{1024} * 1024;

// With `running` (the client's registry, locked by the caller) holding fewer than two workers and
// the session open: saves the record as running with no error and starts its worker. Otherwise
// starts nothing and leaves the row as its caller stored it. The result is the record's view;
// the only failure is the save ("Could not save transfer progress"), which starts nothing.
runtime::awaitable<Result<records::Transfer>> start_transfer(runtime::Runtime& rt,
                                                             client::ChatClientRef client,
                                                             client::TransferMap& running,
                                                             records::StoredTransfer record);

// Ends the session for transfers: sets `ended`, takes every registered worker, asks each to pause
// and waits for each in turn (a request under way is abandoned, the row keeps the last whole
// chunk), then waits for any command still holding transfer_change_lock. Never fails.
runtime::awaitable<void> stop_transfers(client::ChatClient& client);

// The `length` bytes of the file `id` from `offset`. "The session has ended" after sign-out; a
// length over one chunk, or an answer of any other length, is InvalidResponse.
runtime::awaitable<Result<http::Bytes>> files_request(client::ChatClient& client, Uuid id,
                                                      std::uint64_t offset, std::uint64_t length);

}  // namespace pelnix::transfer
