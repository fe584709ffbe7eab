// Fuzz target of the image decoders: any input is decoded as a user image, re-encoded as a
// profile image when it decodes, and checked as a stored profile image. Nothing may crash, leak
// or allocate beyond the limits, and every result must keep the promises its callers rely on: a
// failure carries one of the user-facing texts, a success fits the limits with a pixel buffer of
// exactly its size. Built and run by scripts/fuzz-images; the unit tests replay its corpus.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/images/profile_image.hpp"
#include "core/images/thumbnail.hpp"
#include "core/images/user_image.hpp"

namespace {

using namespace pelnix;

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_user_text(const std::string& text) {
  for (const char* known :
       {"Images can be up to 16 MiB.", "Choose a PNG, JPEG, WebP, GIF or BMP image.",
        "Images can be up to 8192 pixels per side and 16 megapixels in total.",
        "This animation has too many frames for its image size.",
        "This animation has no image frames.", "This image exceeds the size or memory limit.",
        "This image is damaged or could not be decoded."})
    if (text == known) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  const auto decoded = images::decode_user_image(bytes);
  if (!decoded) {
    check(is_user_text(decoded.error().message()));
  } else {
    const images::DecodedImage& image = decoded->image;
    check(image.width >= 1 && image.width <= 8192 && image.height >= 1 && image.height <= 8192);
    check(std::uint64_t(image.width) * image.height <= 16'000'000);
    check(image.pixels.size() == image.row_bytes() * image.height);
    // Whatever a user may upload becomes a profile image that the stored-image checks accept.
    if (std::uint64_t(image.width) * image.height <= 1'000'000) {
      const auto profile = images::reencode_profile_image(bytes);
      check(profile.has_value() && profile->size() <= images::kMaxProfileImageBytes);
      check(images::check_stored_profile_image(*profile).has_value());
    }
  }

  if (images::check_stored_profile_image(bytes)) {
    const auto thumbnail = images::profile_image_thumbnail(bytes);
    check(thumbnail.has_value());
    check(images::check_stored_profile_image(*thumbnail).has_value());
  }
  return 0;
}
