#pragma once

// Animated PNG, which the system's libpng does not know: its chunks (acTL, fcTL, fdAT) are
// walked here and each frame is handed to libpng as a PNG of its own. Internal to core/images.

#include <cstdint>
#include <memory>
#include <span>

#include "core/images/animation.hpp"
#include "core/util/error.hpp"

namespace pelnix::images {

// Whether an animation control chunk comes before the pixel data, which makes the file animated.
// A chunk that is cut short or fails its checksum on the way there is a decoder failure.
Result<bool> has_animation_control(std::span<const std::uint8_t> png);

// The frames of an animated PNG whose header libpng has read and whose size has been checked.
std::unique_ptr<AnimationFrames> apng_frames(std::span<const std::uint8_t> png);

}  // namespace pelnix::images
