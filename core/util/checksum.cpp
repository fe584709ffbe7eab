/*
 * Computes a 64-bit hash of a stream piece by piece. update() mixes whole 32-byte stripes into
 * four lanes and keeps the remainder in pending_; value() folds the lanes, the total length and
 * that remainder together. value() works on copies, so it can be read midway and feeding can go
 * on.
 */
#include "core/util/checksum.hpp"

#include <bit>
#include <cstring>

namespace pelnix {

namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  // Words are taken as little-endian on every machine, so the same bytes give the same value
  // everywhere.
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

std::uint64_t round(std::uint64_t lane, std::uint64_t input) {
  lane += input * kPrime2;
  return std::rotl(lane, 31) * kPrime1;
}

std::uint64_t merge(std::uint64_t h, std::uint64_t lane) {
  h ^= round(0, lane);
  return h * kPrime1 + kPrime4;
}

void stripe(std::array<std::uint64_t, 4>& lanes, const std::uint8_t* p) {
  lanes[0] = round(lanes[0], load64(p));
  lanes[1] = round(lanes[1], load64(p + 8));
  lanes[2] = round(lanes[2], load64(p + 16));
  lanes[3] = round(lanes[3], load64(p + 24));
}

}  // namespace

Checksum::Checksum() : lanes_{kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1} {}

void Checksum::update(std::span<const std::uint8_t> data) {
  length_ += data.size();
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // With 10 bytes pending and 50 new ones, 22 complete the stripe and the other 28 become the new
  // remainder.
  if (pending_size_ > 0) {
    const std::size_t take = std::min(n, pending_.size() - pending_size_);
    std::memcpy(pending_.data() + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    n -= take;
    // An incomplete stripe must wait for more data; mixing it now would make the value depend on
    // how the input was cut.
    if (pending_size_ < pending_.size()) return;
    stripe(lanes_, pending_.data());
    pending_size_ = 0;
  }
  // Four independent lanes, so the multiplications of a stripe overlap.
  std::array<std::uint64_t, 4> lanes = lanes_;
  for (; n >= 32; p += 32, n -= 32) stripe(lanes, p);
  lanes_ = lanes;
  // Fewer than 32 bytes are left and pending_ has been used up, so they fit at its start.
  std::memcpy(pending_.data(), p, n);
  pending_size_ = n;
}

std::uint64_t Checksum::value() const {
  std::uint64_t h;
  // Below 32 bytes in total no stripe was ever mixed, and the lanes still hold their starting
  // values.
  if (length_ >= 32) {
    h = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) + std::rotl(lanes_[3], 18);
    for (std::uint64_t lane : lanes_) h = merge(h, lane);
  } else {
    h = kPrime5;
  }
  h += length_;
  const std::uint8_t* p = pending_.data();
  std::size_t n = pending_size_;
  // The remainder goes in by falling size: 15 bytes are one word of 8, one of 4 and three single
  // bytes.
  for (; n >= 8; p += 8, n -= 8) h = std::rotl(h ^ round(0, load64(p)), 27) * kPrime1 + kPrime4;
  if (n >= 4) {
    h = std::rotl(h ^ (load32(p) * kPrime1), 23) * kPrime2 + kPrime3;
    p += 4;
    n -= 4;
  }
  for (; n > 0; ++p, --n) h = std::rotl(h ^ (*p * kPrime5), 11) * kPrime1;
  // The shifts carry high bits down into the low ones, so that late input affects the whole
  // result.
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

}  // namespace pelnix
