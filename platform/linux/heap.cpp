#include "platform/heap.hpp"

#include <malloc.h>

namespace pelnix::platform {

void return_large_blocks_to_the_system() {
  // Setting the bound at all stops glibc from moving it (its "dynamic mmap threshold"); 128 KiB
  // is the bound it starts from.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void give_free_pages_back() {
  ::malloc_trim(0);
}

}  // namespace pelnix::platform
