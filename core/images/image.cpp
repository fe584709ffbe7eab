/*
 * Provides the pixel buffers the decoders fill, and converts finished images to 8-bit RGBA or
 * turns them upright. The layout decides channel count and sample width, from which buffer sizes
 * and pixel steps follow. Storage comes from one of two allocators chosen by size alone, so a
 * buffer must be freed with the byte count it was allocated with.
 */
#include "core/images/image.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace pelnix::images {

std::string_view mime_type(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "image/png";
    case ImageFormat::Jpeg:
      return "image/jpeg";
    case ImageFormat::Gif:
      return "image/gif";
    case ImageFormat::WebP:
      return "image/webp";
    case ImageFormat::Bmp:
      return "image/bmp";
  }
  return "application/octet-stream";
}

unsigned channels(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Grey8:
    case PixelLayout::Grey16:
      return 1;
    case PixelLayout::GreyAlpha8:
    case PixelLayout::GreyAlpha16:
      return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
      return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
      return 4;
  }
  return 4;
}

namespace {

bool is_16bit(PixelLayout layout) {
  return layout == PixelLayout::Grey16 || layout == PixelLayout::GreyAlpha16 ||
         layout == PixelLayout::Rgb16 || layout == PixelLayout::Rgba16;
}

}  // namespace

unsigned bytes_per_pixel(PixelLayout layout) {
  return channels(layout) * (is_16bit(layout) ? 2 : 1);
}

namespace {

// Below this, the allocator's own pages are as good; above, a buffer fills whole huge pages.
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kHugeFrom = 2 * kHugePage;

// Rounds up to whole 2 MiB pages, as aligned_alloc wants a multiple of the alignment: 5 MiB
// becomes 6, while 4 stays 4.
std::size_t huge_size(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void* allocate_pixel_storage(std::size_t bytes) {
  if (bytes < kHugeFrom) return ::operator new(bytes);
  void* storage = std::aligned_alloc(kHugePage, huge_size(bytes));
  // aligned_alloc reports failure with null; throwing makes both paths fail alike, as operator new
  // does.
  if (storage == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Only advice: without huge pages the buffer works as any other.
  ::madvise(storage, huge_size(bytes), MADV_HUGEPAGE);
#endif
  return storage;
}

void free_pixel_storage(void* storage, std::size_t bytes) noexcept {
  // The same threshold as in allocate_pixel_storage; a different one would pass memory to the
  // wrong allocator.
  if (bytes < kHugeFrom)
    ::operator delete(storage);
  else
    std::free(storage);
}

bool operator==(const PixelBuffer& pixels, const std::vector<std::uint8_t>& bytes) {
  return std::ranges::equal(pixels, bytes);
}

// For callers that overwrite every pixel; the others need blank_image. Width and layout are set
// before row_bytes is asked for.
DecodedImage unfilled_image(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  image.layout = layout;
  image.pixels.resize(image.row_bytes() * height);
  return image;
}

DecodedImage blank_image(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  DecodedImage image = unfilled_image(width, height, layout);
  std::ranges::fill(image.pixels, std::uint8_t(0));
  return image;
}

// `out` must have room for four bytes per pixel of the row.
void row_to_rgba8(const DecodedImage& image, std::uint32_t y, std::uint8_t* out) {
  const unsigned n = channels(image.layout);
  const bool wide = is_16bit(image.layout);
  const std::uint8_t* row = image.pixels.data() + std::size_t(y) * image.row_bytes();
  auto sample = [&](std::size_t index) -> std::uint8_t {
    if (!wide) return row[index];
    // 16-bit samples are in host byte order and copied out, so the row needs no particular
    // alignment. Scaling rounds to the nearest value: 32768 gives 128 and 65535 gives 255.
    std::uint16_t v;
    std::memcpy(&v, row + 2 * index, 2);
    return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
  };
  for (std::uint32_t x = 0; x < image.width; ++x, out += 4) {
    const std::size_t i = std::size_t(x) * n;
    // One or two channels mean grey, which is repeated into red, green and blue; a layout without
    // alpha becomes opaque.
    if (n <= 2) {
      out[0] = out[1] = out[2] = sample(i);
      out[3] = n == 2 ? sample(i + 1) : 255;
    } else {
      out[0] = sample(i);
      out[1] = sample(i + 1);
      out[2] = sample(i + 2);
      out[3] = n == 4 ? sample(i + 3) : 255;
    }
  }
}

DecodedImage to_rgba8(const DecodedImage& image) {
  if (image.layout == PixelLayout::Rgba8) return image;
  DecodedImage out = unfilled_image(image.width, image.height, PixelLayout::Rgba8);
  for (std::uint32_t y = 0; y < image.height; ++y)
    row_to_rgba8(image, y, &out.pixels[y * out.row_bytes()]);
  return out;
}

DecodedImage apply_orientation(DecodedImage image, int orientation) {
  // Orientation 1 and values outside the range leave the image as it is.
  if (orientation < 2 || orientation > 8) return image;
  const std::uint32_t w = image.width, h = image.height;
  // Orientations 5 to 8 include a quarter turn, so the sides change places.
  const bool swap = orientation >= 5;
  DecodedImage out = unfilled_image(swap ? h : w, swap ? w : h, image.layout);
  const std::size_t bpp = bytes_per_pixel(image.layout);
  for (std::uint32_t dy = 0; dy < out.height; ++dy) {
    std::uint8_t* dst = &out.pixels[dy * out.row_bytes()];
    for (std::uint32_t dx = 0; dx < out.width; ++dx, dst += bpp) {
      // The stored pixel that shows at (dx, dy) once the image is upright.
      std::uint32_t sx = dx, sy = dy;
      // Works backwards from each target pixel, so every one is written exactly once. For
      // orientation 6 with a stored image 4 wide and 3 high, the result is 3 by 4: its (0, 0)
      // comes from the stored (0, 2), the bottom left, and its (2, 3) from (3, 0).
      switch (orientation) {
        case 2:
          sx = w - 1 - dx;
          break;
        case 3:
          sx = w - 1 - dx, sy = h - 1 - dy;
          break;
        case 4:
          sy = h - 1 - dy;
          break;
        case 5:
          sx = dy, sy = dx;
          break;
        case 6:
          sx = dy, sy = h - 1 - dx;
          break;
        case 7:
          sx = w - 1 - dy, sy = h - 1 - dx;
          break;
        case 8:
          sx = w - 1 - dy, sy = dx;
          break;
      }
      // Copies whole pixels without looking at their channels, so one loop serves every layout.
      std::memcpy(dst, &image.pixels[sy * image.row_bytes() + sx * bpp], bpp);
    }
  }
  return out;
}

}  // namespace pelnix::images
