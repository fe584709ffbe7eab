#pragma once

#include <cstdint>
#include <vector>

#include "core/images/image.hpp"
#include "core/util/error.hpp"

namespace pelnix::images {

// An 8-bit RGBA image as PNG: fast compression, a filter chosen for every row.
Result<std::vector<std::uint8_t>> encode_png_rgba(const DecodedImage& image);

}  // namespace pelnix::images
