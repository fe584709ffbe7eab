#pragma once

// libpng behind a small reader that opens a PNG under limits and decodes its rows into our own
// buffers. Internal to core/images: user images, animation frames and stored profile images
// all read through it.

#include <cstdint>
#include <memory>
#include <span>

#include "core/images/decode_limits.hpp"
#include "core/images/image.hpp"
#include "core/util/error.hpp"

namespace pelnix::images {

class PngReader {
 public:
  // Reads the signature and every chunk up to the pixel data. A side over the limits is the
  // decoder's refusal; anything else unreadable is a decoder failure.
  static Result<PngReader> open(std::span<const std::uint8_t> data, const DecoderLimits& limits);

  PngReader(PngReader&&) noexcept;
  PngReader& operator=(PngReader&&) noexcept;
  ~PngReader();

  std::uint32_t width() const;
  std::uint32_t height() const;
  // The eXIf chunk, when one came before the pixel data.
  std::span<const std::uint8_t> exif() const;

  enum class Output {
    Native,  // the file's own channels, palettes and low bit depths widened to 8 bits
    Rgba8,
  };
  // Chooses how rows come out; call once, before decoding. Returns their layout.
  Result<PixelLayout> set_output(Output output);

  // Every row into a new image, after checking its size against the allocation limit.
  Result<DecodedImage> decode();
  // Every row into an 8-bit RGBA canvas with this image's top left corner at (x, y).
  Result<void> decode_into(DecodedImage& canvas, std::uint32_t x, std::uint32_t y);
  // Every row into one scratch row: only finds out whether the pixel data is sound.
  Result<void> check_pixels();

  // Opaque; public only so that libpng's callbacks can reach it.
  struct State;

 private:
  explicit PngReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pelnix::images
