/*
 * Drives the frames in strict order: advance() before each decode, decode_first() once, then
 * check_next(). Counting starts at 1, so with an allowance of 3 the fourth frame is refused
 * unchecked.
 */
#include "core/images/animation.hpp"

#include "core/images/decode_limits.hpp"

namespace pelnix::images {

Result<DecodedImage> decode_first_animation_frame(AnimationFrames& frames, std::uint64_t pixels) {
  const std::uint64_t allowance = frame_allowance(pixels);
  if (!PELNIX_TRY(frames.advance())) return fail(kNoFrames);
  DecodedImage first = PELNIX_TRY(frames.decode_first());
  for (std::uint64_t count = 1; PELNIX_TRY(frames.advance());) {
    if (++count > allowance) return fail(kTooManyFrames);
    PELNIX_TRY(frames.check_next());
  }
  return first;
}

}  // namespace pelnix::images
