#pragma once

#include <cstdint>

#include "core/images/image.hpp"

namespace pelnix::images {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The size that fits a bound × bound square with the aspect ratio kept, larger or smaller than
// the original: each side is rounded and at least 1.
ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t bound);

// The image resampled to `size` as 8-bit RGBA. Every target pixel averages the source area it
// covers, partly covered source pixels by the part; colour is weighted by alpha, so that
// transparent pixels do not darken their neighbours.
DecodedImage resize_image(const DecodedImage& image, ImageSize size);

}  // namespace pelnix::images
