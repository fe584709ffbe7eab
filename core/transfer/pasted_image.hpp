#pragma once

// An image pasted into the message box becomes an upload like any shared file: staged from memory
// into the account's transfers folder, saved as a paused upload and started.

#include <cstdint>
#include <vector>

#include "core/records/transfers.hpp"
#include "core/transfer/transfer_state.hpp"

namespace pelnix::runtime {
class Runtime;
}

namespace pelnix::transfer {

inline constexpr std::size_t kMaxPastedImageBytes = std::size_t{16} * 1024 * 1024;

// Shares `bytes` (an image the caller has already decoded once) into `conversation` as
// "Pasted image " + the first 8 characters of a new id + its extension, through the same entry
// checks and registration as every new upload.
runtime::awaitable<Result<records::Transfer>> share_pasted_image(runtime::Runtime& rt,
                                                                 TransferStateRef transfers,
                                                                 Uuid conversation,
                                                                 std::vector<std::uint8_t> bytes);

}  // namespace pelnix::transfer
