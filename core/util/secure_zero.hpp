#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pelnix {

// Overwrites memory in a way the optimiser may not drop.
void secure_zero(void* data, std::size_t size);

// Zeroes the whole allocation of a string or byte vector, spare capacity included, then empties it.
void secure_clear(std::string& text);
void secure_clear(std::vector<unsigned char>& bytes);

// How much of the stack below its caller wipe_stack_below clears: more than a worker's handlers
// use to send a request through libcurl and GnuTLS and take in its answer (at most 72 KiB was
// seen, with the sanitizers' larger frames, for a request aborted mid-way).
inline constexpr std::size_t kStackWipeSize = std::size_t{128} * 1024;

// Zeroes the kStackWipeSize bytes of this thread's stack just below the caller's frame: the dead
// frames of the calls it has made, where a library may have left a copy of what it handled (a
// header line formatted in a local buffer, a record before it was encrypted). Heap blocks are
// wiped when freed; this is what no free reaches. Called once such calls are over, where the
// stack is shallow; the thread's stack must have that much room left below the caller.
void wipe_stack_below();

}  // namespace pelnix
