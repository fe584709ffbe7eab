#pragma once

// Private frames: a 4-byte big-endian body length, 1 to 32768, then the compact JSON of one
// `Wire` message. Nothing separates frames, so a reader that gave up inside one would lose the
// boundaries for good; every failure here ends the exchange for the caller.

#include <cstddef>

#include "core/private_chat/stream.hpp"
#include "core/records/private_chat.hpp"

namespace pelnix::private_chat {

inline constexpr std::size_t kMaxFrameBody = 32768;

// Writes the length, then the body: two writes, neither flushed nor finished. A body over the
// limit fails with "Private frame too large." before anything is written.
awaitable<Result<void>> write_private_frame(SendStream& send, records::Wire message);

// Reads one frame. A length of 0 or over the limit fails with "Invalid private frame size."
// before any byte of the body is read or any buffer is taken; a body the reader refuses fails
// with "Invalid private frame.", the reader's error kept beneath it.
awaitable<Result<records::Wire>> read_private_frame(RecvStream& recv);

}  // namespace pelnix::private_chat
