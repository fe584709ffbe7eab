/*
 * Gives decode_user_image small files with huge claimed canvases and checks each refusal's message
 * and the memory all of them cost together. The files are built first; then the kernel's peak
 * counter is reset, the resident size is read as the baseline, the cases run and the peak is read.
 * Building files after the reset would count towards the decoder's growth. The figures come from
 * /proc, so the test needs Linux.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <string>

#include "core/images/user_image.hpp"
#include "tests/unit/images/image_fixtures.hpp"

namespace pelnix::desktop {
namespace {

namespace fx = testing::images;

// Kilobytes from /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  // No such key, or no readable file.
  return -1;
}

// Files that claim canvases far beyond the limits with almost no data; a decoder that sized its
// buffers from the header would need gigabytes. The peak resident size is reset before they run
// and read afterwards.
TEST(DecodeBombs, AreRefusedWithPeakMemoryBounded) {
  struct Bomb {
    const char* name;
    fx::Bytes data;
    const char* error;
  };
  fx::Bytes png_huge = fx::png(16, 16, 8, PNG_COLOR_TYPE_RGB_ALPHA);
  fx::set_png_size(png_huge, 1'000'000, 1'000'000);
  fx::Bytes png_square = fx::png(16, 16, 8, PNG_COLOR_TYPE_RGB_ALPHA);
  // Each side is just within 8192, but the product is 67,108,864 pixels, well over 16 megapixels,
  // so this reaches the pixel limit.
  fx::set_png_size(png_square, 8192, 8192);
  fx::Bytes jpeg = fx::jpeg(16, 16, 3);
  fx::set_jpeg_size(jpeg, 65500, 65500);
  std::vector<Bomb> bombs = {
      {"PNG claiming 1000000 x 1000000", png_huge, "This image exceeds the size or memory limit."},
      {"PNG claiming 8192 x 8192", png_square,
       "Images can be up to 8192 pixels per side and 16 megapixels in total."},
      {"GIF claiming 65535 x 65535", fx::gif(65535, 65535, 0),
       "Images can be up to 8192 pixels per side and 16 megapixels in total."},
      {"GIF claiming 8192 x 8192", fx::gif(8192, 8192, 0),
       "Images can be up to 8192 pixels per side and 16 megapixels in total."},
      {"JPEG claiming 65500 x 65500", jpeg, "This image exceeds the size or memory limit."},
      {"WebP canvas 16384 x 16384", fx::riff({fx::vp8x(16384, 16384, 0x02)}),
       "Images can be up to 8192 pixels per side and 16 megapixels in total."},
  };

  {
    std::ofstream reset("/proc/self/clear_refs");
    // Writing 5 sets VmHWM back to the current resident size. The flush makes a refused write show
    // in the stream's state before it is checked.
    reset << "5" << std::flush;
    ASSERT_TRUE(reset.good()) << "cannot reset the peak resident size";
  }
  const long before = status_kb("VmRSS");
  ASSERT_GT(before, 0);
  for (const Bomb& bomb : bombs) {
    SCOPED_TRACE(bomb.name);
    const auto result = images::decode_user_image(bomb.data);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), bomb.error);
  }
  const long peak = status_kb("VmHWM");
  EXPECT_LT(peak - before, 16 * 1024) << "peak grew by " << (peak - before) << " kB";
}

}  // namespace
}  // namespace pelnix::desktop
