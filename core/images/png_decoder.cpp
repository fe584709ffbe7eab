/*
 * Opens the PNG under the default limits, then takes one of two paths: a file with an animation
 * control yields its first animation frame, any other is decoded through the reader and turned
 * upright by its eXIf orientation.
 */
#include "core/images/apng.hpp"
#include "core/images/decoders.hpp"
#include "core/images/png_reader.hpp"

namespace pelnix::images {

Result<DecodedImage> decode_png(Bytes data) {
  PngReader reader = PELNIX_TRY(PngReader::open(data, DecoderLimits{}));
  PELNIX_TRY(check_image_size(reader.width(), reader.height()));
  if (PELNIX_TRY(has_animation_control(data))) {
    auto frames = apng_frames(data);
    return decode_first_animation_frame(*frames, std::uint64_t(reader.width()) * reader.height());
  }
  const int orientation = exif_orientation(reader.exif());
  DecodedImage image = PELNIX_TRY(reader.decode());
  return apply_orientation(std::move(image), orientation);
}

}  // namespace pelnix::images
