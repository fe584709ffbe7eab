/*
 * Makes random identifiers by filling all 16 bytes and then fixing six bits, and writes them out
 * as hexadecimal.
 */
#include "core/util/uuid.hpp"

#include "core/util/hex.hpp"
#include "core/util/random.hpp"

namespace pelnix {

Uuid Uuid::new_v4() {
  Uuid id;
  random_bytes(id.bytes);
  // Only the high four bits change, so 0xab becomes 0x4b.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string Uuid::to_simple() const {
  return to_hex(bytes);
}

std::string Uuid::to_string() const {
  std::string hex = to_simple();
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // Positions count hexadecimal digits, not output characters, so hyphens already written do not
    // shift them.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace pelnix
