#pragma once

// A quick 64-bit checksum of a byte stream (the xxHash64 function, seed 0), for telling whether
// two runs over the same bytes saw the same bytes. Several times faster than SHA-256, and no
// defence against someone who chooses the bytes: where that matters, the SHA-256 decides.

#include <array>
#include <cstdint>
#include <span>

namespace pelnix {

class Checksum {
 public:
  Checksum();
  // Fed in any pieces; the value depends only on the bytes and their order.
  void update(std::span<const std::uint8_t> data);
  std::uint64_t value() const;
  std::uint64_t length() const { return length_; }

 private:
  std::array<std::uint64_t, 4> lanes_;
  std::array<std::uint8_t, 32> pending_{};  // the bytes of a stripe not yet complete
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace pelnix
