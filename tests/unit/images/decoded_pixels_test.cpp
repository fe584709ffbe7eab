#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/images/scaler.hpp"
#include "core/images/user_image.hpp"
#include "tests/unit/images/image_fixtures.hpp"

namespace pelnix::desktop {
namespace {

namespace fx = testing::images;

std::array<std::uint8_t, 4> rgba_at(const images::DecodedImage& image, std::uint32_t x,
                                    std::uint32_t y) {
  std::vector<std::uint8_t> row(std::size_t(image.width) * 4);
  images::row_to_rgba8(image, y, row.data());
  return {row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]};
}

images::UserImage decoded(const fx::Bytes& data) {
  auto result = images::decode_user_image(data);
  EXPECT_TRUE(result) << result.error().describe();
  return result ? std::move(*result) : images::UserImage{};
}

// 32 × 16: the left half black, the right half white.
constexpr std::uint32_t kW = 32, kH = 16;
void halves(std::uint32_t, std::uint8_t* row, unsigned channels) {
  for (std::uint32_t x = 0; x < kW; ++x)
    for (unsigned c = 0; c < channels; ++c) row[x * channels + c] = x < kW / 2 ? 0 : 255;
}
void halves_rgba(std::uint32_t y, std::uint8_t* row) {
  halves(y, row, 4);
  for (std::uint32_t x = 0; x < kW; ++x) row[4 * x + 3] = 255;
}

struct OrientationCase {
  const char* name;
  std::function<fx::Bytes(const fx::Bytes& exif)> make;
  images::ImageFormat format;
};

// Orientation 6 is stored rotated a quarter turn counter-clockwise: upright, the stored left half
// (black) is on top. Each format records it its own way.
TEST(DecodedPixels, RecordedOrientationIsApplied) {
  const OrientationCase cases[] = {
      {"JPEG",
       [](const fx::Bytes& exif) {
         return fx::jpeg(
             kW, kH, 1, [](std::uint32_t y, std::uint8_t* r) { halves(y, r, 1); }, exif);
       },
       images::ImageFormat::Jpeg},
      {"PNG",
       [](const fx::Bytes& exif) {
         return fx::png(
             kW, kH, 8, PNG_COLOR_TYPE_GRAY,
             [](std::uint32_t y, std::uint8_t* r) { halves(y, r, 1); }, exif);
       },
       images::ImageFormat::Png},
      {"WebP",
       [](const fx::Bytes& exif) {
         const fx::Bytes image = fx::image_chunk(fx::webp_lossless(kW, kH, halves_rgba));
         if (exif.empty()) return fx::riff({fx::vp8x(kW, kH, 0), image});
         return fx::riff({fx::vp8x(kW, kH, 0x08), image, fx::riff_chunk("EXIF", exif)});
       },
       images::ImageFormat::WebP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fx::Bytes exif =
        fx::exif_orientation(6, /*big_endian=*/c.format == images::ImageFormat::Png,
                             /*prefix=*/c.format == images::ImageFormat::Jpeg);
    const images::UserImage turned = decoded(c.make(exif));
    EXPECT_EQ(turned.format, c.format);
    ASSERT_EQ(turned.image.width, kH);
    ASSERT_EQ(turned.image.height, kW);
    EXPECT_LT(rgba_at(turned.image, 8, 4)[0], 40);
    EXPECT_GT(rgba_at(turned.image, 8, 28)[0], 215);

    const images::UserImage plain = decoded(c.make({}));
    EXPECT_EQ(plain.image.width, kW);
    EXPECT_EQ(plain.image.height, kH);
    EXPECT_LT(rgba_at(plain.image, 4, 8)[0], 40);
  }
}

TEST(DecodedPixels, EveryOrientationTurnsTheStoredPicture) {
  // Stored 3 × 2:  a b c / d e f; expected rows upright, one letter a pixel.
  const char* upright[] = {"abc/def",  "cba/fed",  "fed/cba",  "def/abc",
                           "ad/be/cf", "da/eb/fc", "fc/eb/da", "cf/be/ad"};
  images::DecodedImage stored{3, 2, images::PixelLayout::Grey8, {'a', 'b', 'c', 'd', 'e', 'f'}};
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const images::DecodedImage out = apply_orientation(stored, orientation);
    std::string rows;
    for (std::uint32_t y = 0; y < out.height; ++y) {
      if (y) rows += '/';
      rows.append(reinterpret_cast<const char*>(&out.pixels[y * out.width]), out.width);
    }
    EXPECT_EQ(rows, upright[orientation - 1]) << "orientation " << orientation;
  }
}

TEST(DecodedPixels, AnimationsGiveTheirFirstFrameOverTheCanvas) {
  const fx::Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  {
    SCOPED_TRACE("APNG whose default image is the first frame");
    const images::UserImage image =
        decoded(fx::apng(8, 8, {{8, 8, 0, 0, red}, {4, 4, 2, 2, blue}}));
    EXPECT_EQ(image.image.layout, images::PixelLayout::Rgba8);
    EXPECT_EQ(rgba_at(image.image, 3, 3), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  }
  {
    SCOPED_TRACE("APNG with a default image outside the animation");
    const images::UserImage image =
        decoded(fx::apng(8, 8, {{4, 4, 2, 2, blue}, {8, 8, 0, 0, red}}, false));
    EXPECT_EQ(rgba_at(image.image, 3, 3), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
    EXPECT_EQ(rgba_at(image.image, 0, 0)[3], 0);
  }
  {
    SCOPED_TRACE("animated WebP");
    const fx::Bytes red_square = fx::image_chunk(fx::webp_lossless(2, 2, red));
    const images::UserImage image =
        decoded(fx::riff({fx::vp8x(4, 4, 0x02), fx::riff_chunk("ANIM", {0, 0, 0, 0, 0, 0}),
                          fx::anmf(2, 2, 2, 2, red_square), fx::anmf(0, 0, 2, 2, red_square)}));
    EXPECT_EQ(image.format, images::ImageFormat::WebP);
    EXPECT_EQ(rgba_at(image.image, 3, 3), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(rgba_at(image.image, 0, 0)[3], 0);
  }
}

TEST(DecodedPixels, GifComesBackAsRgbaOfTheLogicalScreen) {
  // The fixture's first frame has colour index (x + y) % 4, index 0 transparent.
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
    const images::UserImage image = decoded(fx::gif(13, 11, 1, interlaced));
    EXPECT_EQ(image.format, images::ImageFormat::Gif);
    ASSERT_EQ(image.image.layout, images::PixelLayout::Rgba8);
    ASSERT_EQ(image.image.width, 13u);
    EXPECT_EQ(rgba_at(image.image, 0, 0)[3], 0);
    EXPECT_EQ(rgba_at(image.image, 1, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(rgba_at(image.image, 0, 6), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
    EXPECT_EQ(rgba_at(image.image, 3, 7), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  }
}

TEST(DecodedPixels, StillImagesKeepTheirLayout) {
  auto red_top_row = [](std::uint32_t y, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      row[4 * x] = y == 0 ? 255 : 0, row[4 * x + 2] = y == 0 ? 0 : 255, row[4 * x + 3] = 128;
    }
  };
  struct LayoutCase {
    const char* name;
    fx::Bytes data;
    images::PixelLayout layout;
  } cases[] = {
      {"PNG grey 1 bit", fx::png(8, 2, 1, PNG_COLOR_TYPE_GRAY), images::PixelLayout::Grey8},
      {"PNG palette", fx::png(8, 2, 1, PNG_COLOR_TYPE_PALETTE), images::PixelLayout::Rgb8},
      {"PNG RGBA 16 bits", fx::png(8, 2, 16, PNG_COLOR_TYPE_RGB_ALPHA),
       images::PixelLayout::Rgba16},
      {"JPEG grey", fx::jpeg(8, 8, 1), images::PixelLayout::Grey8},
      {"JPEG colour", fx::jpeg(8, 8, 3), images::PixelLayout::Rgb8},
      {"WebP with alpha", fx::webp_lossless(4, 4, fx::Rgba{1, 2, 3, 4}),
       images::PixelLayout::Rgba8},
      {"WebP opaque", fx::webp_lossy(4, 4), images::PixelLayout::Rgb8},
      {"BMP 24 bits", fx::bmp(4, 2, 24, red_top_row), images::PixelLayout::Rgb8},
      {"BMP 32 bits with alpha", fx::bmp(4, 2, 32, red_top_row), images::PixelLayout::Rgba8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(c.data).image.layout, c.layout);
  }
}

TEST(DecodedPixels, CmykJpegComesBackAsRgb) {
  // Stored inverted, as Adobe writes CMYK: red is no cyan and no black, full magenta and yellow.
  const images::UserImage image = decoded(fx::jpeg(16, 16, 4, [](std::uint32_t, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < 16; ++x)
      row[4 * x] = 255, row[4 * x + 1] = 0, row[4 * x + 2] = 0, row[4 * x + 3] = 255;
  }));
  ASSERT_EQ(image.image.layout, images::PixelLayout::Rgb8);
  const auto pixel = rgba_at(image.image, 8, 8);
  EXPECT_GT(pixel[0], 245);
  EXPECT_LT(pixel[1], 10);
  EXPECT_LT(pixel[2], 10);
}

TEST(DecodedPixels, BitmapRowsComeOutTopFirst) {
  // The fixture writes stored row 0 red; stored rows run bottom up unless the height is negative.
  auto first_stored_red = [](std::uint32_t y, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < 4; ++x)
      row[4 * x] = y == 0 ? 255 : 0, row[4 * x + 2] = y == 0 ? 0 : 255, row[4 * x + 3] = 200;
  };
  const images::UserImage bottom_up = decoded(fx::bmp(4, 3, 24, first_stored_red));
  EXPECT_EQ(rgba_at(bottom_up.image, 1, 2), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(rgba_at(bottom_up.image, 1, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  const images::UserImage top_down = decoded(fx::bmp(4, -3, 32, first_stored_red));
  EXPECT_EQ(rgba_at(top_down.image, 1, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 200}));
  EXPECT_EQ(top_down.format, images::ImageFormat::Bmp);
}

// Output buffers are not cleared before they are written, so a byte that no writer sets keeps
// whatever the memory held. Before each case the heap is left holding blocks of the output's size
// full of 0x5a (and AddressSanitizer fills every fresh block with 0xbe): the output must still be
// what the picture gives, in every row.
TEST(DecodedPixels, NoByteKeepsWhatTheMemoryHeld) {
  constexpr std::uint32_t w = 64, h = 48;
  constexpr int grey = 40;
  const fx::RowFill flat = [=](std::uint32_t, std::uint8_t* row) { std::fill(row, row + w, grey); };
  // Half of the first scan's data is gone: libjpeg still gives every row, the blocks it had no
  // data for mid-grey, and the one block where the data stops as whatever it made of it.
  auto cut = [](fx::Bytes file) {
    const std::uint8_t scan[] = {0xFF, 0xDA};
    const auto start =
        std::search(file.begin(), file.end(), std::begin(scan), std::end(scan)) - file.begin();
    file.resize(std::size_t(start) + (file.size() - std::size_t(start)) / 2);
    return file;
  };
  struct Case {
    const char* name;
    std::function<images::DecodedImage()> make;
    std::vector<int> expected;   // each sample one of these, give or take 3
    std::size_t others_per_row;  // how many samples of a row may be something else
  };
  const Case cases[] = {
      {"baseline JPEG cut short",
       [&] { return decoded(cut(fx::jpeg(w, h, 1, flat))).image; },
       {grey, 128},
       8},
      {"progressive JPEG cut short",
       [&] { return decoded(cut(fx::simply_progressive_jpeg(w, h, 1, flat))).image; },
       {grey, 128},
       8},
      // Seven passes, each writing its own pixels of a row, of an image widened from one bit.
      {"interlaced PNG",
       [] {
         const fx::RowFill white = [](std::uint32_t, std::uint8_t* row) {
           std::fill_n(row, 5, std::uint8_t(0xff));
         };
         return decoded(fx::png(40, 30, 1, PNG_COLOR_TYPE_PALETTE, white, {}, true)).image;
       },
       {255},
       0},
      {"JPEG turned a quarter",
       [&] { return decoded(fx::jpeg(w, h, 1, flat, fx::exif_orientation(6, false, true))).image; },
       {grey},
       0},
      // Wholly transparent: no colour to average, which must come out as transparent black.
      {"transparent pixels scaled",
       [] {
         return images::resize_image(
             images::DecodedImage{4, 4, images::PixelLayout::Rgba8, images::PixelBuffer(64, 0)},
             {3, 3});
       },
       {0},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t bytes : {std::size_t(w) * h, std::size_t(w) * h * 4, std::size_t(36)}) {
      std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
      for (int i = 0; i < 4; ++i) {
        blocks.emplace_back(new std::uint8_t[bytes]);
        std::fill_n(blocks.back().get(), bytes, std::uint8_t(0x5a));
      }
    }
    const images::DecodedImage image = c.make();
    ASSERT_EQ(image.pixels.size(), image.row_bytes() * image.height);
    ASSERT_FALSE(image.pixels.empty());
    for (std::uint32_t y = 0; y < image.height; ++y) {
      std::size_t others = 0;
      for (std::size_t i = 0; i < image.row_bytes(); ++i) {
        const int v = image.pixels[y * image.row_bytes() + i];
        others += std::ranges::none_of(c.expected, [&](int e) { return std::abs(v - e) <= 3; });
      }
      EXPECT_LE(others, c.others_per_row) << "row " << y;
    }
  }
}

}  // namespace
}  // namespace pelnix::desktop
