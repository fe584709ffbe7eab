#include "core/util/secure_zero.hpp"

#include <string.h>

namespace pelnix {

void secure_zero(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void secure_clear(std::string& text) {
  // capacity() excludes the terminator's byte, which is ours to overwrite as well.
  secure_zero(text.data(), text.capacity() + 1);
  text.clear();
}

void secure_clear(std::vector<unsigned char>& bytes) {
  secure_zero(bytes.data(), bytes.capacity());
  bytes.clear();
}

// Not instrumented: AddressSanitizer may otherwise place the area on a stack of its own on the
// heap (to find uses after return), and the thread's own stack would keep what lay there.
__attribute__((noinline, no_sanitize_address)) void wipe_stack_below() {
  unsigned char area[kStackWipeSize];
  explicit_bzero(area, sizeof area);
  // The area's address escapes, so the wipe of a buffer about to go cannot be dropped.
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace pelnix
