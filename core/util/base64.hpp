#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelnix {

// Standard base64 with padding (RFC 4648, section 4).
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Accepts padded or unpadded text; none on any other character.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace pelnix
