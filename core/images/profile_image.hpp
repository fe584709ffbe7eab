#pragma once

// Profile images (avatars and covers) are stored and served as PNG of bounded size.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/images/png_reader.hpp"
#include "core/util/error.hpp"

namespace pelnix::images {

inline constexpr std::size_t kMaxProfileImageBytes = 2'097'152;

// The user's image as an 8-bit RGBA PNG of at most `budget` bytes: at most 1024 pixels on its
// longer side, or 700 when that is too large. Fails with the texts of decode_user_image or
// "This profile image could not fit in 2 MiB.".
Result<std::vector<std::uint8_t>> reencode_profile_image(
    std::span<const std::uint8_t> data, std::size_t budget = kMaxProfileImageBytes);

// A profile image as it comes back from the service, opened and positioned after its header: a
// PNG of at most 1024 × 1024 pixels and 8 MiB decoded, not animated, 8 bits per channel. The
// decoder's own refusal is passed on unmapped; an animated or 16-bit PNG gives "Unsupported
// stored profile image".
Result<images::PngReader> open_stored_profile_image(std::span<const std::uint8_t> png);

// The same checks, decoding no pixels.
Result<void> check_stored_profile_image(std::span<const std::uint8_t> png);

struct PreparedProfileImage {
  std::vector<std::uint8_t> png;
  std::optional<std::vector<std::uint8_t>> thumbnail;  // avatars only, when one could be made
};

// What a profile-image upload sends (the re-encoded PNG) and, for an avatar, keeps for the saved
// sign-in (its thumbnail). A failed thumbnail leaves the avatar without one.
Result<PreparedProfileImage> prepare_profile_image(std::span<const std::uint8_t> data,
                                                   bool is_cover);

}  // namespace pelnix::images
