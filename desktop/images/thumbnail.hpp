#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/util/error.hpp"

namespace pelnix::desktop {

// The small copy of a profile image kept with the saved sign-in: the image scaled to fit within
// 96 by 96 pixels (never enlarged), keeping its aspect ratio, as PNG. Fails with "Unsupported
// stored profile image" for bytes it cannot decode.
Result<std::vector<std::uint8_t>> profile_image_thumbnail(std::span<const std::uint8_t> bytes);

}  // namespace pelnix::desktop
