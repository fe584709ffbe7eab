/*
 * Makes profile images ready for upload and checks stored ones. An upload is decoded, shrunk if
 * needed and encoded as PNG within a byte budget, and a thumbnail is then made from that PNG
 * unless it is a cover. Stored images are opened under tighter limits and refused by their header
 * and layout, before any pixel is decoded.
 */
#include "core/images/profile_image.hpp"

#include <algorithm>
#include <optional>

#include "core/images/apng.hpp"
#include "core/images/png_encoder.hpp"
#include "core/images/scaler.hpp"
#include "core/images/thumbnail.hpp"
#include "core/images/user_image.hpp"

namespace pelnix::images {

namespace {

constexpr const char* kUnsupportedStored = "Unsupported stored profile image";

}  // namespace

Result<std::vector<std::uint8_t>> reencode_profile_image(std::span<const std::uint8_t> data,
                                                         std::size_t budget) {
  const UserImage decoded = PELNIX_TRY(decode_user_image(data));
  const DecodedImage& image = decoded.image;
  // An 800 x 600 image is encoded unscaled in the first round and shrunk to 700 only if that PNG
  // exceeds the budget. Both rounds start from the decoded original, so scaling losses do not add
  // up.
  for (const std::uint32_t limit : {1024u, 700u}) {
    // An image in 8-bit RGBA that needs no scaling is encoded where it is, not from a copy.
    std::optional<DecodedImage> converted;
    if (std::max(image.width, image.height) > limit)
      converted = resize_image(image, fit_within(image.width, image.height, limit));
    else if (image.layout != PixelLayout::Rgba8)
      converted = to_rgba8(image);
    std::vector<std::uint8_t> png = PELNIX_TRY(encode_png_rgba(converted ? *converted : image));
    if (png.size() <= budget) return png;
  }
  return fail("This profile image could not fit in 2 MiB.");
}

Result<images::PngReader> open_stored_profile_image(std::span<const std::uint8_t> png) {
  const images::DecoderLimits limits{1024, 1024, 8'388'608};
  images::PngReader reader = PELNIX_TRY(images::PngReader::open(png, limits));
  if (PELNIX_TRY(images::has_animation_control(png))) return fail(kUnsupportedStored);
  // This fixes the reader's output as Native for whoever receives it. Palettes and low bit depths
  // are already widened in the reported layout, so they pass; 16-bit layouts do not.
  const PixelLayout layout = PELNIX_TRY(reader.set_output(images::PngReader::Output::Native));
  if (layout != PixelLayout::Grey8 && layout != PixelLayout::GreyAlpha8 &&
      layout != PixelLayout::Rgb8 && layout != PixelLayout::Rgba8)
    return fail(kUnsupportedStored);
  return reader;
}

Result<void> check_stored_profile_image(std::span<const std::uint8_t> png) {
  PELNIX_TRY(open_stored_profile_image(png));
  return {};
}

Result<PreparedProfileImage> prepare_profile_image(std::span<const std::uint8_t> data,
                                                   bool is_cover) {
  PreparedProfileImage prepared;
  prepared.png = PELNIX_TRY(reencode_profile_image(data));
  if (!is_cover) {
    if (auto thumbnail = profile_image_thumbnail(prepared.png))
      prepared.thumbnail = std::move(*thumbnail);
  }
  return prepared;
}

}  // namespace pelnix::images
