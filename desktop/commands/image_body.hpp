#pragma once

// The body of a command that takes an image (a profile image, a pasted image): raw bytes of at
// most 16 MiB, checked before anything decodes them.

#include <cstdint>
#include <span>

#include "core/util/error.hpp"
#include "desktop/dispatch/command_sink.hpp"

namespace pelnix::desktop {

inline constexpr std::size_t kMaxUserImageBytes = std::size_t{16} * 1024 * 1024;

// The image's bytes; a JSON call carries no image.
inline Result<std::span<const std::uint8_t>> user_image_body(const RawBody* raw) {
  if (raw == nullptr) return fail("Choose a PNG, JPEG, WebP, GIF or BMP image.");
  if (raw->bytes.size() > kMaxUserImageBytes) return fail("Images can be up to 16 MiB.");
  return std::span<const std::uint8_t>(raw->bytes);
}

}  // namespace pelnix::desktop
