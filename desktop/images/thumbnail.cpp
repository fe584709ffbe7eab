#include "desktop/images/thumbnail.hpp"

#include <png.h>

#include <algorithm>
#include <cstring>

namespace pelnix::desktop {

namespace {

constexpr std::uint32_t kBound = 96;
// Profile images are at most 2 MiB of PNG; refuse absurd dimensions before allocating.
constexpr std::uint64_t kMaxPixels = 64ull * 1024 * 1024;

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, premultiplied while scaling
};

// Area-averaging reduction: each target pixel is the mean of the source pixels it covers, with
// colour weighted by alpha so transparent edges do not darken.
Rgba scale_to_fit(const Rgba& src) {
  if (src.width <= kBound && src.height <= kBound) return src;
  double factor = std::min(double(kBound) / src.width, double(kBound) / src.height);
  Rgba out;
  out.width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(src.width * factor + 0.5));
  out.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(src.height * factor + 0.5));
  out.pixels.resize(std::size_t(out.width) * out.height * 4);
  for (std::uint32_t ty = 0; ty < out.height; ++ty) {
    std::uint32_t y0 = std::uint64_t(ty) * src.height / out.height;
    std::uint32_t y1 = std::max(y0 + 1, std::uint32_t(std::uint64_t(ty + 1) * src.height / out.height));
    for (std::uint32_t tx = 0; tx < out.width; ++tx) {
      std::uint32_t x0 = std::uint64_t(tx) * src.width / out.width;
      std::uint32_t x1 = std::max(x0 + 1, std::uint32_t(std::uint64_t(tx + 1) * src.width / out.width));
      double r = 0, g = 0, b = 0, a = 0;
      for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = &src.pixels[(std::size_t(y) * src.width + x0) * 4];
        for (std::uint32_t x = x0; x < x1; ++x, p += 4) {
          double alpha = p[3];
          r += p[0] * alpha;
          g += p[1] * alpha;
          b += p[2] * alpha;
          a += alpha;
        }
      }
      double n = double(y1 - y0) * (x1 - x0);
      std::uint8_t* q = &out.pixels[(std::size_t(ty) * out.width + tx) * 4];
      if (a > 0) {
        q[0] = static_cast<std::uint8_t>(r / a + 0.5);
        q[1] = static_cast<std::uint8_t>(g / a + 0.5);
        q[2] = static_cast<std::uint8_t>(b / a + 0.5);
      }
      q[3] = static_cast<std::uint8_t>(a / n + 0.5);
    }
  }
  return out;
}

}  // namespace

#ifdef PELNIX_TEST_SEAMS
namespace {
std::function<void()>& decode_observer() {
  static std::function<void()> observer;
  return observer;
}
}  // namespace

void set_thumbnail_decode_observer(std::function<void()> observer) { decode_observer() = std::move(observer); }
#endif

Result<std::vector<std::uint8_t>> profile_image_thumbnail(std::span<const std::uint8_t> bytes) {
#ifdef PELNIX_TEST_SEAMS
  if (decode_observer()) decode_observer()();
#endif
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return fail("Unsupported stored profile image");
  if (std::uint64_t(image.width) * image.height > kMaxPixels || image.width == 0 || image.height == 0) {
    png_image_free(&image);
    return fail("Unsupported stored profile image");
  }
  image.format = PNG_FORMAT_RGBA;
  Rgba src;
  src.width = image.width;
  src.height = image.height;
  src.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, src.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return fail("Unsupported stored profile image");
  }
  Rgba small = scale_to_fit(src);

  png_image out;
  std::memset(&out, 0, sizeof out);
  out.version = PNG_IMAGE_VERSION;
  out.width = small.width;
  out.height = small.height;
  out.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&out, nullptr, &size, 0, small.pixels.data(), 0, nullptr))
    return fail("Unsupported stored profile image");
  std::vector<std::uint8_t> encoded(size);
  if (!png_image_write_to_memory(&out, encoded.data(), &size, 0, small.pixels.data(), 0, nullptr))
    return fail("Unsupported stored profile image");
  encoded.resize(size);
  return encoded;
}

}  // namespace pelnix::desktop
