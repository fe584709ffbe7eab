/*
 * Picks a decoder from the leading bytes of an image and turns failures into texts for the user.
 * The size limit comes first, so oversized input reaches neither the signature check nor a
 * decoder.
 */
#include "core/images/user_image.hpp"

#include <cstring>
#include <optional>

#include "core/images/decode_limits.hpp"
#include "core/images/decoders.hpp"

namespace pelnix::images {

namespace {

using namespace images;

// The length test comes before memcmp, so short or empty input is simply no match.
bool starts_with(Bytes data, std::size_t at, const char* text, std::size_t size) {
  return data.size() >= at + size && std::memcmp(data.data() + at, text, size) == 0;
}

// Signatures only: a file name or a declared type says nothing about what the bytes hold.
std::optional<ImageFormat> recognise(Bytes data) {
  if (starts_with(data, 0, "\x89PNG\r\n\x1a\n", 8)) return ImageFormat::Png;
  if (starts_with(data, 0, "\xFF\xD8\xFF", 3)) return ImageFormat::Jpeg;
  if (starts_with(data, 0, "GIF89a", 6) || starts_with(data, 0, "GIF87a", 6))
    return ImageFormat::Gif;
  // Other formats, such as WAV, also start with RIFF, so the form type at offset 8 has to match
  // too; the four bytes between hold a size.
  if (starts_with(data, 0, "RIFF", 4) && starts_with(data, 8, "WEBP", 4)) return ImageFormat::WebP;
  if (starts_with(data, 0, "BM", 2)) return ImageFormat::Bmp;
  return std::nullopt;
}

Result<DecodedImage> decode_format(ImageFormat format, Bytes data) {
  switch (format) {
    case ImageFormat::Png:
      return decode_png(data);
    case ImageFormat::Jpeg:
      return decode_jpeg(data);
    case ImageFormat::Gif:
      return decode_gif(data);
    case ImageFormat::WebP:
      return decode_webp(data);
    case ImageFormat::Bmp:
      return decode_bmp(data);
  }
  // The switch has no default, which lets compilers warn about an enumerator without a case.
  return fail(kUnknownFormat);
}

}  // namespace

Result<UserImage> decode_user_image(std::span<const std::uint8_t> data) {
  if (data.size() > kMaxEncodedBytes) return fail(kTooLargeFile);
  const std::optional<ImageFormat> format = recognise(data);
  if (!format) return fail(kUnknownFormat);
  auto image = decode_format(*format, data);
  if (!image) {
    // The decoders' own texts are not for users; our checks already speak their language.
    if (const auto* failure = image.error().find<DecoderFailure>())
      return fail(failure->over_limit ? kOverLimit : kDamaged);
    // Errors that carry no DecoderFailure are passed on unchanged.
    return std::unexpected(std::move(image).error());
  }
  return UserImage{*format, std::move(*image)};
}

}  // namespace pelnix::images
