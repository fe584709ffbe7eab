/*
 * Tests how profile pictures are re-encoded, reduced to thumbnails and checked when stored, and
 * the scaler on its own. Generated files go through the profile image functions, and the PNG that
 * comes back is decoded again with the user image decoder, so size, layout and pixels are judged
 * from the real output. Failures are compared by their exact message. The scaler tests skip the
 * files and use pixel arrays small enough to work out by hand.
 */
#include "core/images/profile_image.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <random>
#include <string>

#include "core/images/scaler.hpp"
#include "core/images/thumbnail.hpp"
#include "core/images/user_image.hpp"
#include "tests/unit/images/image_fixtures.hpp"

namespace pelnix::desktop {
namespace {

namespace fx = testing::images;

// Adds a test failure when decoding fails and returns an empty image, so the caller's size checks
// fail too instead of reading a missing result.
images::DecodedImage decoded(const std::vector<std::uint8_t>& png) {
  auto image = images::decode_user_image(png);
  EXPECT_TRUE(image) << image.error().describe();
  return image ? image->image : images::DecodedImage{};
}

// Noise in 3 × 3 blocks: the file stays under the 16 MiB input limit, while scaling to 1024
// pixels keeps nearly all of its detail.
fx::Bytes noise_png(std::uint32_t side) {
  // The fixed seed makes the same file in each run, so its compressed size does not vary.
  std::mt19937 random(7);
  std::vector<std::uint8_t> block_row(side * 3);
  return fx::png(side, side, 8, PNG_COLOR_TYPE_RGB, [&](std::uint32_t y, std::uint8_t* row) {
    // A block is 3 pixels of 3 bytes. Bytes 0 to 2 of each 9 are random and the other 6 copy the
    // byte 3 places back. The row is renewed at y = 0, 3, 6 and repeated for the two rows after,
    // which relies on rows being asked for once and in order.
    if (y % 3 == 0)
      for (std::uint32_t i = 0; i < side * 3; ++i)
        block_row[i] = i % 9 < 3 ? std::uint8_t(random()) : block_row[i - 3];
    std::copy(block_row.begin(), block_row.end(), row);
  });
}

// Red follows x and green follows y, both wrapping at 256, so the picture compresses far better
// than noise.
fx::Bytes gradient_png(std::uint32_t w, std::uint32_t h) {
  return fx::png(w, h, 8, PNG_COLOR_TYPE_RGB, [&](std::uint32_t y, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < w; ++x)
      row[3 * x] = std::uint8_t(x), row[3 * x + 1] = std::uint8_t(y), row[3 * x + 2] = 99;
  });
}

// Three noisy channels at 1024 × 1024 are 3,145,728 bytes, above 2 MiB (2,097,152), and noise
// hardly compresses. At 700 × 700 they are 1,470,000, which fits. The source has 9 megapixels, so
// the decoder's own 16 megapixel limit does not get in the way.
TEST(ProfileImage, NoiseTooLargeAt1024FallsBackTo700) {
  const auto png = images::reencode_profile_image(noise_png(3000));
  ASSERT_TRUE(png) << png.error().describe();
  EXPECT_LE(png->size(), images::kMaxProfileImageBytes);
  const images::DecodedImage image = decoded(*png);
  EXPECT_EQ(image.width, 700u);
  EXPECT_EQ(image.height, 700u);
  EXPECT_EQ(image.layout, images::PixelLayout::Rgba8);
}

// The longer side is brought down to 1024 and the other follows: 300 × 1024 / 5000 = 61.44, so 61.
// An image with both sides within 1024 keeps its size. The gradient has no alpha channel, yet the
// result must be RGBA.
TEST(ProfileImage, ReencodingKeepsSmallImagesAndScalesLargeOnes) {
  struct Case {
    std::uint32_t width, height, out_width, out_height;
  } cases[] = {
      {1024, 1024, 1024, 1024}, {2048, 1024, 1024, 512}, {300, 5000, 61, 1024}, {640, 10, 640, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const auto png = images::reencode_profile_image(gradient_png(c.width, c.height));
    ASSERT_TRUE(png) << png.error().describe();
    const images::DecodedImage image = decoded(*png);
    EXPECT_EQ(image.width, c.out_width);
    EXPECT_EQ(image.height, c.out_height);
    EXPECT_EQ(image.layout, images::PixelLayout::Rgba8);
  }
}

TEST(ProfileImage, ReencodingFailures) {
  // With 1000 as the second argument even this smooth gradient is refused. The message still names
  // 2 MiB, so it is not built from the argument.
  EXPECT_EQ(images::reencode_profile_image(gradient_png(800, 800), 1000).error().message(),
            "This profile image could not fit in 2 MiB.");
  const std::string text = "not an image";
  EXPECT_EQ(images::reencode_profile_image(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
                .error()
                .message(),
            "Choose a PNG, JPEG, WebP, GIF or BMP image.");
}

// Small images are enlarged as well. For 1 × 1024 the exact width would be 0.09, and the result
// must still be 1 pixel wide. For 1000 × 999 the height of 95.9 rounds to 96.
TEST(ProfileImage, ThumbnailsFit96EnlargedOrReduced) {
  struct Case {
    std::uint32_t width, height, out_width, out_height;
  } cases[] = {{48, 24, 96, 48},
               {1024, 512, 96, 48},
               {96, 96, 96, 96},
               {1, 1024, 1, 96},
               {1000, 999, 96, 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const auto thumbnail =
        images::profile_image_thumbnail(fx::png_rgba(c.width, c.height, {10, 200, 30, 255}));
    ASSERT_TRUE(thumbnail) << thumbnail.error().describe();
    const images::DecodedImage image = decoded(*thumbnail);
    EXPECT_EQ(image.width, c.out_width);
    EXPECT_EQ(image.height, c.out_height);
    ASSERT_EQ(image.layout, images::PixelLayout::Rgba8);
    // In a picture of one colour, averaging must give back the same values, so the first pixel can
    // be compared exactly whatever the scale. The layout assertion above makes sure that four
    // bytes are one pixel.
    EXPECT_EQ(std::vector<std::uint8_t>(image.pixels.begin(), image.pixels.begin() + 4),
              (std::vector<std::uint8_t>{10, 200, 30, 255}));
  }
}

// The check and the thumbnail function must accept the same files and give the same message for a
// refusal. Animated and 16-bit PNGs share one text. The JPEG, the PNG one pixel over 1024 and the
// empty input must be refused with some other text.
TEST(ProfileImage, StoredImageChecks) {
  const std::string kUnsupported = "Unsupported stored profile image";
  struct Case {
    const char* name;
    fx::Bytes png;
    bool accepted;
    bool unsupported_text;
  } cases[] = {
      {"8-bit RGBA 1024 x 1024", fx::png_rgba(1024, 1024, {}), true, false},
      {"8-bit grey", fx::png(30, 20, 8, PNG_COLOR_TYPE_GRAY), true, false},
      {"palette", fx::png(30, 20, 1, PNG_COLOR_TYPE_PALETTE), true, false},
      {"animated PNG", fx::apng_with_frames(8, 8, 2), false, true},
      {"16-bit PNG", fx::png(30, 20, 16, PNG_COLOR_TYPE_RGB), false, true},
      {"JPEG", fx::jpeg(16, 16, 3), false, false},
      {"PNG 1025 wide", fx::png_rgba(1025, 4, {}), false, false},
      {"empty", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = images::check_stored_profile_image(c.png);
    const auto thumbnail = images::profile_image_thumbnail(c.png);
    EXPECT_EQ(checked.has_value(), c.accepted);
    EXPECT_EQ(thumbnail.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(checked.error().message() == kUnsupported, c.unsupported_text)
          << checked.error().message();
      EXPECT_EQ(thumbnail.error().message(), checked.error().message());
    }
  }
}

// The flag is true for a cover, which gets no thumbnail. It must not affect the main PNG, so both
// calls have to return identical bytes, which also requires that encoding is repeatable.
TEST(ProfileImage, PreparedUploadThumbnailOnlyForAvatars) {
  const fx::Bytes upload = gradient_png(300, 200);
  const auto avatar = images::prepare_profile_image(upload, false);
  ASSERT_TRUE(avatar) << avatar.error().describe();
  ASSERT_TRUE(avatar->thumbnail);
  EXPECT_EQ(decoded(*avatar->thumbnail).width, 96u);
  EXPECT_EQ(decoded(avatar->png).width, 300u);
  const auto cover = images::prepare_profile_image(upload, true);
  ASSERT_TRUE(cover);
  EXPECT_FALSE(cover->thumbnail);
  EXPECT_EQ(cover->png, avatar->png);
  EXPECT_EQ(images::prepare_profile_image({}, false).error().message(),
            "Choose a PNG, JPEG, WebP, GIF or BMP image.");
}

TEST(Scaler, AveragesTheAreaEachPixelCovers) {
  // 3 grey pixels into 2: each target covers one and a half source pixels.
  const images::DecodedImage three{3, 1, images::PixelLayout::Grey8, {0, 90, 180}};
  // The first target takes all of 0 and half of 90: 45 / 1.5 = 30. The second takes half of 90 and
  // all of 180: 225 / 1.5 = 150. Grey input comes out as RGBA with full alpha. The unqualified
  // call is found through the namespace of its argument.
  const images::DecodedImage two = resize_image(three, {2, 1});
  EXPECT_EQ(two.pixels, (std::vector<std::uint8_t>{30, 30, 30, 255, 150, 150, 150, 255}));
  // Enlarging repeats a pixel over the area it covers.
  const images::DecodedImage four = images::resize_image(
      images::DecodedImage{2, 1, images::PixelLayout::Grey8, {10, 250}}, {4, 1});
  EXPECT_EQ(four.pixels, (std::vector<std::uint8_t>{10, 10, 10, 255, 10, 10, 10, 255, 250, 250, 250,
                                                    255, 250, 250, 250, 255}));
}

TEST(Scaler, TransparentPixelsDoNotDarkenColour) {
  // White beside fully transparent black: the average is white at half alpha, not grey.
  const images::DecodedImage pair{
      2, 1, images::PixelLayout::Rgba8, {255, 255, 255, 255, 0, 0, 0, 0}};
  // Colour is weighted by alpha, so the black pixel with alpha 0 adds nothing. Alpha itself is a
  // plain average, 255 / 2 = 127.5, rounded up to 128.
  EXPECT_EQ(images::resize_image(pair, {1, 1}).pixels,
            (std::vector<std::uint8_t>{255, 255, 255, 128}));
}

// The longer side becomes the limit, upwards or downwards. For 1 × 5000 the short side would be
// 0.02 and is held at 1, in both orientations, so that no image ends up without pixels.
TEST(Scaler, FitKeepsTheAspectRatio) {
  EXPECT_EQ(images::fit_within(48, 24, 96), (images::ImageSize{96, 48}));
  EXPECT_EQ(images::fit_within(1024, 512, 96), (images::ImageSize{96, 48}));
  EXPECT_EQ(images::fit_within(3000, 3000, 700), (images::ImageSize{700, 700}));
  EXPECT_EQ(images::fit_within(1, 5000, 96), (images::ImageSize{1, 96}));
  EXPECT_EQ(images::fit_within(5000, 1, 96), (images::ImageSize{96, 1}));
}

}  // namespace
}  // namespace pelnix::desktop
