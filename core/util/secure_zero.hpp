#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pelnix {

// Overwrites memory in a way the optimiser may not drop.
void secure_zero(void* data, std::size_t size);

// Zeroes the whole allocation of a string or byte vector, spare capacity included, then empties it.
void secure_clear(std::string& text);
void secure_clear(std::vector<unsigned char>& bytes);

}  // namespace pelnix
