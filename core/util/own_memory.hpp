#pragma once

// Test builds only: where a run of bytes lies in this process's memory. A process may always read
// its own memory through /proc/self/mem, dumpable or not, so the search sees the process as it
// runs, marked not dumpable as it always is; nothing about it is changed for the search.
//
// The caller hands the bytes hex-encoded, so that the search finds no copy of its own: they are
// decoded into a mapping of the search's own, which it leaves out, wipes and unmaps at the end,
// as it does with the buffer it reads into.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.hpp"

namespace pelnix {

struct MemoryCopy {
  std::uintptr_t address = 0;
  std::string mapping;  // the mapping's line of /proc/self/maps, without its addresses
  // When the mapping is the stack of a thread that waits in a system call: its name and id, and
  // how far below its stack pointer the copy lies ("pelnix-worker (tid 812), 5232 bytes below
  // its stack pointer"); a copy there is the residue of a call that has returned. Else empty.
  std::string thread;
};

// "0x<address> <its mapping>", and where known ": the stack of <its thread>".
std::string describe(const MemoryCopy& copy);

// Every place where the bytes `hex` encodes appear in a readable mapping of this process (the
// sanitizer's shadow, which holds only its bookkeeping, left out). Other threads go on running
// meanwhile; call it when nothing should be using the bytes any more.
Result<std::vector<MemoryCopy>> find_in_own_memory(std::string_view hex);

}  // namespace pelnix
