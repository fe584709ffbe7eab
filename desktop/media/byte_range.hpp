#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelnix::desktop {

// Both ends inclusive.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// The one range that a Range header value ("bytes=" first "-" last, or the suffix form
// "bytes=-" count) asks of a resource of `size` bytes, clipped to its end. Nothing for anything
// else: another unit, a list of ranges, whitespace, a start at or past the end, or an empty
// resource.
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t size);

}  // namespace pelnix::desktop
