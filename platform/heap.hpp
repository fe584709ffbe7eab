#pragma once

namespace pelnix::platform {

// Gives every freed block of 128 KiB or more straight back to the system, for the rest of the
// process's life. The C library's allocator otherwise raises that bound to the largest block
// freed so far: after the first chunk of a transfer (1 MiB, and curl's buffers beside it) such
// blocks come from the heap, where the small allocations made between them keep the space they
// leave from ever being given back, and a process that moves files all day grows with every
// transfer. Each such block then costs its page faults every time it is made (bench/transfer).
// Call it first in main, before any thread starts.
void return_large_blocks_to_the_system();

// Gives the free pages inside the heap back to the system now. The allocator gives back on its
// own only the free space at the end of each of its arenas: after megabytes of small blocks were
// freed together (a decoded directory dropped), the few blocks still in use among them keep all
// those pages resident. For the rare moment after such a drop; it walks the whole heap.
void give_free_pages_back();

}  // namespace pelnix::platform
