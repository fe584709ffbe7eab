// Fuzz target of the Range header parser: the first eight bytes of the input are the resource
// size (little-endian; 5,000,000 when the input is shorter), the rest is the header value. An
// accepted range must lie inside the resource and read back unchanged from its plain form.
// Built and run by scripts/fuzz-ranges; the unit tests replay its corpus.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/media/byte_range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pelnix::desktop::parse_byte_range;
  std::uint64_t resource = 5'000'000;
  if (size >= 8) {
    resource = 0;
    for (int i = 7; i >= 0; --i) resource = resource << 8 | data[i];
    data += 8, size -= 8;
  }
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto range = parse_byte_range(value, resource);
  if (range) {
    if (!value.starts_with("bytes=") || range->start > range->end || range->end >= resource)
      std::abort();
    const std::string plain =
        "bytes=" + std::to_string(range->start) + "-" + std::to_string(range->end);
    if (parse_byte_range(plain, resource) != range) std::abort();
  }
  return 0;
}
