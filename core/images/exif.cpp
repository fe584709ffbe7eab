/*
 * Finds the orientation entry in the first directory of a TIFF structure, reading numbers in the
 * byte order its first two bytes declare. Every malformed or truncated case falls back to 1.
 */
#include <cstring>

#include "core/images/decoders.hpp"

namespace pelnix::images {

int exif_orientation(Bytes exif) {
  if (exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0) exif = exif.subspan(6);
  if (exif.size() < 8) return 1;
  bool little;
  if (exif[0] == 'I' && exif[1] == 'I') {
    little = true;
  } else if (exif[0] == 'M' && exif[1] == 'M') {
    little = false;
  } else {
    return 1;
  }
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? exif[at] | exif[at + 1] << 8 : exif[at] << 8 | exif[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };
  if (u16(2) != 42) return 1;
  // Kept in 64 bits so that adding 2 to an offset near 0xFFFFFFFF cannot wrap past the size check.
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > exif.size()) return 1;
  const std::uint32_t entries = u16(ifd);
  // An entry is read only if all its 12 bytes are present.
  for (std::uint64_t i = 0, at = ifd + 2; i < entries && at + 12 <= exif.size(); ++i, at += 12) {
    if (u16(at) != 0x0112) continue;
    // A SHORT with one value sits in the first two bytes of the entry's value field.
    if (u16(at + 2) != 3 || u32(at + 4) != 1) return 1;
    const std::uint32_t value = u16(at + 8);
    return value >= 1 && value <= 8 ? int(value) : 1;
  }
  return 1;
}

}  // namespace pelnix::images
