#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pelnix {

// Fills `out` from the system's cryptographic random generator. Failure of the generator is a
// fault of the machine we cannot work around, so it aborts rather than returning weak bytes.
void random_bytes(std::span<std::uint8_t> out);

// `count` characters drawn uniformly from [A-Za-z0-9].
std::string random_alphanumeric(std::size_t count);

}  // namespace pelnix
