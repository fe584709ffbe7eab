#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/util/error.hpp"

namespace pelnix::images {

// The small copy of a profile image kept with the saved sign-in: a stored profile image (see
// open_stored_profile_image) scaled to fit 96 × 96 pixels, enlarged or reduced, keeping its
// aspect ratio, as PNG. Fails with "Unsupported stored profile image" or the PNG decoder's
// refusal.
Result<std::vector<std::uint8_t>> profile_image_thumbnail(std::span<const std::uint8_t> bytes);

#ifdef PELNIX_TEST_SEAMS
// Test builds only: called on the decoding thread at the start of every decode, so a test can
// see where decoding runs. Empty: nothing is called.
void set_thumbnail_decode_observer(std::function<void()> observer);
#endif

}  // namespace pelnix::images
