#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pelnix {

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace pelnix
