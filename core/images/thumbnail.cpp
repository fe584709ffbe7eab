/*
 * Turns a stored profile image into a PNG thumbnail by opening, decoding, scaling and encoding it
 * in turn.
 */
#include "core/images/thumbnail.hpp"

#include "core/images/png_encoder.hpp"
#include "core/images/profile_image.hpp"
#include "core/images/scaler.hpp"

namespace pelnix::images {

#ifdef PELNIX_TEST_SEAMS
namespace {
// The function-local static is built on first use, so setting it does not depend on initialisation
// order.
std::function<void()>& decode_observer() {
  static std::function<void()> observer;
  return observer;
}
}  // namespace

void set_thumbnail_decode_observer(std::function<void()> observer) {
  decode_observer() = std::move(observer);
}
#endif

Result<std::vector<std::uint8_t>> profile_image_thumbnail(std::span<const std::uint8_t> bytes) {
#ifdef PELNIX_TEST_SEAMS
  if (decode_observer()) decode_observer()();
#endif
  images::PngReader reader = PELNIX_TRY(open_stored_profile_image(bytes));
  const DecodedImage image = PELNIX_TRY(reader.decode());
  // A 48 × 24 image grows to 96 × 48.
  return encode_png_rgba(resize_image(image, fit_within(image.width, image.height, 96)));
}

}  // namespace pelnix::images
