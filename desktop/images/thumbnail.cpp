/*
 * Runs stored bytes through opening, decoding, scaling and PNG encoding; PELNIX_TRY returns the
 * first failure to open or decode, so scaling only ever sees a decoded image.
 */
#include "desktop/images/thumbnail.hpp"

#include "desktop/images/png_encoder.hpp"
#include "desktop/images/profile_image.hpp"
#include "desktop/images/scaler.hpp"

namespace pelnix::desktop {

Result<std::vector<std::uint8_t>> profile_image_thumbnail(std::span<const std::uint8_t> bytes) {
  images::PngReader reader = PELNIX_TRY(open_stored_profile_image(bytes));
  const DecodedImage image = PELNIX_TRY(reader.decode());
  return encode_png_rgba(resize_image(image, fit_within(image.width, image.height, 96)));
}

}  // namespace pelnix::desktop
