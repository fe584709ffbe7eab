#pragma once

// One decoder per accepted format, each under the shared limits. Internal to core/images:
// decode_user_image picks the decoder and turns decoder failures into the user's sentences.

#include <cstdint>
#include <span>

#include "core/images/image.hpp"
#include "core/util/error.hpp"

namespace pelnix::images {

using Bytes = std::span<const std::uint8_t>;

Result<DecodedImage> decode_png(Bytes data);
Result<DecodedImage> decode_jpeg(Bytes data);
Result<DecodedImage> decode_gif(Bytes data);
Result<DecodedImage> decode_webp(Bytes data);
Result<DecodedImage> decode_bmp(Bytes data);

// The orientation (1 to 8) recorded under tag 0x0112 in EXIF data, a TIFF structure with or
// without the "Exif\0\0" prefix; 1 (upright) when there is none or it cannot be read.
int exif_orientation(Bytes exif);

}  // namespace pelnix::images
