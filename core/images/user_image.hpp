#pragma once

#include <cstdint>
#include <span>

#include "core/images/image.hpp"
#include "core/util/error.hpp"

namespace pelnix::images {

struct UserImage {
  ImageFormat format = ImageFormat::Png;
  // A still image in the decoder's own layout, upright; an animation's first frame as 8-bit RGBA
  // over the whole canvas.
  DecodedImage image;
};

// Decodes an image that a user handed in (pasted, uploaded as a profile image, or an image
// attachment) under fixed limits that are checked before any pixel data is decoded. Every
// failure carries one of a few sentences meant for the user, exactly as the page shows it.
Result<UserImage> decode_user_image(std::span<const std::uint8_t> data);

}  // namespace pelnix::images
