#pragma once

// Limits and failure texts shared by the decoders of user images. Internal to core/images.

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/util/error.hpp"

namespace pelnix::images {

inline constexpr std::uint64_t kMaxEncodedBytes = 16'777'216;
inline constexpr std::uint64_t kMaxSide = 8192;
inline constexpr std::uint64_t kMaxPixels = 16'000'000;
inline constexpr std::uint64_t kMaxAllocation = 134'217'728;
inline constexpr std::uint64_t kGifMemoryLimit = 50'000'000;

inline constexpr const char* kTooLargeFile = "Images can be up to 16 MiB.";
inline constexpr const char* kUnknownFormat = "Choose a PNG, JPEG, WebP, GIF or BMP image.";
inline constexpr const char* kTooLargeImage =
    "Images can be up to 8192 pixels per side and 16 megapixels in total.";
inline constexpr const char* kTooManyFrames =
    "This animation has too many frames for its image size.";
inline constexpr const char* kNoFrames = "This animation has no image frames.";
inline constexpr const char* kOverLimit = "This image exceeds the size or memory limit.";
inline constexpr const char* kDamaged = "This image is damaged or could not be decoded.";

// Marks a failure reported by a decoder rather than by our own checks, so that the caller can
// tell a refusal under the limits it passed apart from any other decoding failure.
struct DecoderFailure {
  bool over_limit = false;
};

inline std::unexpected<Error> decoder_damage(std::string detail) {
  return std::unexpected(Error::with_cause(DecoderFailure{false}, std::move(detail)));
}
inline std::unexpected<Error> decoder_refusal(std::string detail) {
  return std::unexpected(Error::with_cause(DecoderFailure{true}, std::move(detail)));
}

// A side of 0 or above 8192, or more than 16,000,000 pixels, is refused with the size text.
inline Result<void> check_image_size(std::uint64_t width, std::uint64_t height) {
  if (width - 1 > kMaxSide - 1 || height - 1 > kMaxSide - 1 || width * height > kMaxPixels)
    return fail(kTooLargeImage);
  return {};
}

// How many frames an animation of this many pixels may have; `pixels` is at least 1.
inline std::uint64_t frame_allowance(std::uint64_t pixels) {
  return std::min<std::uint64_t>(64'000'000 / pixels, 240);
}

// What the PNG, JPEG and BMP decoders are opened with, and the GIF and WebP ones after our check.
struct DecoderLimits {
  std::uint64_t max_width = kMaxSide;
  std::uint64_t max_height = kMaxSide;
  std::uint64_t max_allocation = kMaxAllocation;

  Result<void> check_size(std::uint64_t width, std::uint64_t height) const {
    if (width > max_width || height > max_height)
      return decoder_refusal("image dimensions over the limit");
    return {};
  }
  Result<void> check_allocation(std::uint64_t bytes) const {
    if (bytes > max_allocation) return decoder_refusal("image allocation over the limit");
    return {};
  }
};

}  // namespace pelnix::images
