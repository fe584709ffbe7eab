#pragma once

// The one way every animated format yields its image: the first frame, kept, with every later
// frame decoded only to be checked and dropped at once. Internal to core/images.

#include <cstdint>

#include "core/images/image.hpp"
#include "core/util/error.hpp"

namespace pelnix::images {

class AnimationFrames {
 public:
  virtual ~AnimationFrames() = default;
  // Moves to the next frame; false once the animation has no more.
  virtual Result<bool> advance() = 0;
  // Decodes the current frame, the first, as 8-bit RGBA over the whole canvas.
  virtual Result<DecodedImage> decode_first() = 0;
  // Decodes the current frame only to find out whether it is sound.
  virtual Result<void> check_next() = 0;
};

// The first frame, once every frame has been checked; more frames than the allowance for
// `pixels` (the canvas size) are refused before the extra frame itself is decoded.
Result<DecodedImage> decode_first_animation_frame(AnimationFrames& frames, std::uint64_t pixels);

}  // namespace pelnix::images
