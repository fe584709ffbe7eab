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

}  // namespace pelnix
