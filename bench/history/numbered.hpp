#pragma once

// Ids the history benchmarks make up: a version-4 UUID that carries `tag` in its first byte and
// `n` in its last four, so that each kind of record has ids of its own.

#include <cstdint>

#include "core/util/uuid.hpp"

namespace pelnix::bench {

inline Uuid numbered(std::uint32_t n, std::uint8_t tag) {
  Uuid id;
  id.bytes[0] = tag;
  id.bytes[6] = 0x40;
  id.bytes[8] = 0x80;
  for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  return id;
}

}  // namespace pelnix::bench
