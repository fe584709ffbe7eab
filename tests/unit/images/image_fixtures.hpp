#pragma once

// Small image files made on the spot with the system's encoders (or by hand where a container's
// structure is the point), so that each test says what it feeds the decoders.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pelnix::testing::images {

using Bytes = std::vector<std::uint8_t>;
using RowFill = std::function<void(std::uint32_t y, std::uint8_t* row)>;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// PNG of libpng's colour type and bit depth; rows are zero unless `fill` writes them.
Bytes png(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type,
          const RowFill& fill = {}, const Bytes& exif = {}, bool interlaced = false);
// 8-bit RGBA PNG of one colour.
Bytes png_rgba(std::uint32_t width, std::uint32_t height, Rgba colour);
// Rewrites the size in a PNG's header (and its checksum) without touching the pixel data.
void set_png_size(Bytes& png, std::uint32_t width, std::uint32_t height);

struct ApngFrame {
  std::uint32_t width, height, x, y;
  Rgba colour;
};
// An animated PNG; the first frame is the default image when `default_is_frame`, else the
// default image is a separate grey picture that the animation does not show.
Bytes apng(std::uint32_t width, std::uint32_t height, const std::vector<ApngFrame>& frames,
           bool default_is_frame = true);
// `count` frames over a canvas: a full first frame, then 1 × 1 frames.
Bytes apng_with_frames(std::uint32_t width, std::uint32_t height, unsigned count);

// JPEG with 1 (grey), 3 (RGB) or 4 (CMYK) components; `exif` goes into an APP1 segment.
Bytes jpeg(std::uint32_t width, std::uint32_t height, int components, const RowFill& fill = {},
           const Bytes& exif = {});
// Progressive grey JPEG sent one coefficient and one bit at a time: 64 × (precision_bits + 1)
// scans.
Bytes progressive_jpeg(std::uint32_t width, std::uint32_t height, int precision_bits);
// Progressive JPEG in the scans that libjpeg's encoders write by default (10 for colour, 6 for
// grey).
Bytes simply_progressive_jpeg(std::uint32_t width, std::uint32_t height, int components,
                              const RowFill& fill = {});
void set_jpeg_size(Bytes& jpeg, std::uint32_t width, std::uint32_t height);

// GIF with a logical screen of width × height: a first frame covering it and `frames - 1`
// further 1 × 1 frames, colour index 0 of the first frame being transparent.
Bytes gif(std::uint32_t width, std::uint32_t height, unsigned frames, bool interlaced = false);

// WebP files from libwebp, and their parts for files assembled by hand.
Bytes webp_lossless(std::uint32_t width, std::uint32_t height, Rgba colour = {});
Bytes webp_lossless(std::uint32_t width, std::uint32_t height, const RowFill& rgba_rows);
Bytes webp_lossy(std::uint32_t width, std::uint32_t height);
Bytes image_chunk(const Bytes& simple_webp);  // the VP8/VP8L chunk of a simple file, with header
Bytes riff_chunk(const std::string& fourcc, const Bytes& payload, bool pad = true);
Bytes riff(const std::vector<Bytes>& chunks);
Bytes vp8x(std::uint32_t width, std::uint32_t height, std::uint8_t flags);
Bytes anmf(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
           const Bytes& frame_chunks);
// An animated WebP over a canvas with `count` frames of 1 × 1 pixels.
Bytes webp_with_frames(std::uint32_t width, std::uint32_t height, unsigned count);

// Uncompressed bitmap with a 40-byte info header: 24 bits bottom up or 32 bits with an alpha
// mask (a 108-byte header), rows from `fill` as RGBA.
Bytes bmp(std::uint32_t width, std::int32_t height, int bits, const RowFill& fill = {});

// EXIF data (TIFF, with the "Exif\0\0" prefix when asked) holding one orientation entry.
Bytes exif_orientation(int orientation, bool big_endian, bool prefix);

}  // namespace pelnix::testing::images
