#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace pelnix::images {

// The image formats users may hand in, told apart by their leading bytes only.
enum class ImageFormat { Png, Jpeg, Gif, WebP, Bmp };

// "image/png", "image/jpeg", ...
std::string_view mime_type(ImageFormat format);

// Channels and bits per channel of a decoded image. 16-bit samples are in the machine's byte order.
enum class PixelLayout { Grey8, GreyAlpha8, Rgb8, Rgba8, Grey16, GreyAlpha16, Rgb16, Rgba16 };

unsigned channels(PixelLayout layout);
unsigned bytes_per_pixel(PixelLayout layout);

// Storage of pixels that a resize leaves as the memory came: a decoder that writes every byte
// would otherwise touch tens of megabytes twice. Large buffers are placed on huge pages where
// the system has them, since faulting in fresh memory page by page costs more than decoding.
void* allocate_pixel_storage(std::size_t bytes);
void free_pixel_storage(void* storage, std::size_t bytes) noexcept;

template <class T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_pixel_storage(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_pixel_storage(p, n * sizeof(T)); }
  // Default-initialises where std::allocator would value-initialise.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const PixelAllocator<U>&) const noexcept {
    return true;
  }
};

using PixelBuffer = std::vector<std::uint8_t, PixelAllocator<std::uint8_t>>;

// Whether the buffer holds exactly these bytes.
bool operator==(const PixelBuffer& pixels, const std::vector<std::uint8_t>& bytes);

// Pixels row after row, top row first, rows packed without padding.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  PixelBuffer pixels;

  std::size_t row_bytes() const { return std::size_t(width) * bytes_per_pixel(layout); }
};

// An empty image of the given size and layout, every byte zero (transparent black for RGBA).
DecodedImage blank_image(std::uint32_t width, std::uint32_t height, PixelLayout layout);

// An image of the given size and layout whose bytes hold whatever the memory held: only for a
// writer that sets every byte or fails, never for one that may stop early and still hand the
// image out.
DecodedImage unfilled_image(std::uint32_t width, std::uint32_t height, PixelLayout layout);

// Writes row `y` of `image` as 8-bit RGBA (width × 4 bytes) to `out`.
void row_to_rgba8(const DecodedImage& image, std::uint32_t y, std::uint8_t* out);

// The image as 8-bit RGBA; an image already in that layout is copied.
DecodedImage to_rgba8(const DecodedImage& image);

// Turns an image stored with an EXIF orientation (1 to 8) into its upright form; values outside
// 1..8 leave it as it is. Orientations 5 to 8 exchange width and height.
DecodedImage apply_orientation(DecodedImage image, int orientation);

}  // namespace pelnix::images
