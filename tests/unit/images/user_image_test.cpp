/*
 * Checks which files the user image decoder accepts and which message it gives for the others. A
 * table of named cases pairs a function that makes a file with either the expected error text or
 * the expected size. One parameterised test runs each case: it makes the file, decodes it and
 * compares the outcome. Many cases come in pairs on both sides of a limit, and the helpers above
 * the table damage or relabel files from the shared fixtures.
 */
#include "core/images/user_image.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "tests/unit/images/image_fixtures.hpp"

namespace pelnix::desktop {
namespace {

namespace fx = testing::images;

// The comparison is exact, so a reworded message in the decoder has to be changed here too. The
// table copies these strings during static initialisation, so they must stay above it.
const std::string kTooLargeFile = "Images can be up to 16 MiB.";
const std::string kFormat = "Choose a PNG, JPEG, WebP, GIF or BMP image.";
// A megapixel is 1,000,000 here: 8192 × 1953 = 15,998,976 passes and 8192 × 1954 = 16,007,168 does
// not, while 4000 × 4000 meets the limit exactly.
const std::string kSize = "Images can be up to 8192 pixels per side and 16 megapixels in total.";
// The table shows two bounds. A canvas of 1,000,000 pixels may have 64 frames but not 65, and a
// canvas of 10,000 pixels stops at 240 frames although its pixel total is far lower.
const std::string kFrames = "This animation has too many frames for its image size.";
const std::string kNoFrames = "This animation has no image frames.";
// The table expects this text where PNG, JPEG and BMP exceed 8192 on a side, as with 10000 × 10.
// GIF and WebP files of that size get kSize instead.
const std::string kLimit = "This image exceeds the size or memory limit.";
const std::string kDamaged = "This image is damaged or could not be decoded.";

fx::Bytes text(const std::string& s) {
  return fx::Bytes(s.begin(), s.end());
}

// One bit per pixel keeps the large cases cheap: a row of 8192 pixels is 1024 bytes before
// compression.
fx::Bytes grey_png(std::uint32_t w, std::uint32_t h) {
  return fx::png(w, h, 1, PNG_COLOR_TYPE_GRAY);
}

// A small bitmap whose header claims another size.
fx::Bytes bmp_claiming(std::uint32_t width, std::uint32_t height) {
  fx::Bytes b = fx::bmp(16, 16, 24);
  // The width is at 14 + 4 = 18, after the file header and the info header's size field, and the
  // height is at 22, both little-endian. The pixel data remains that of 16 × 16.
  for (int i = 0; i < 4; ++i)
    b[18 + i] = std::uint8_t(width >> (8 * i)), b[22 + i] = std::uint8_t(height >> (8 * i));
  return b;
}

// The PNG with a text chunk after its header whose checksum is wrong.
fx::Bytes with_damaged_text_chunk(fx::Bytes png) {
  const fx::Bytes chunk{0, 0, 0, 3, 't', 'E', 'X', 't', 'a', 0, 'b', 1, 2, 3, 4};
  // Offset 33 is the end of IHDR: 8 bytes of signature, then 4 + 4 + 13 + 4. The chunk has 3 data
  // bytes, and its last four bytes stand where the CRC belongs. A text chunk is not needed for the
  // picture, so decoding is expected to succeed.
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());
  return png;
}

// The file with the checksum of the first chunk of this type changed.
fx::Bytes with_damaged_checksum(fx::Bytes png, const std::string& type) {
  // The search finds the type, with the length in the 4 bytes before it and the CRC after 4 bytes
  // of type and the data. The type must occur in the file, and not earlier by chance inside other
  // data. For IHDR the changed byte is at 12 + 4 + 13 = 29.
  const auto at = std::search(png.begin(), png.end(), type.begin(), type.end());
  const std::size_t length =
      std::size_t(at[-4]) << 24 | std::size_t(at[-3]) << 16 | std::size_t(at[-2]) << 8 | at[-1];
  // XOR with 0xFF changes the byte whatever its value, so the checksum is sure to be wrong.
  at[4 + std::ptrdiff_t(length)] ^= 0xFF;
  return png;
}

// The RIFF size is the file size less 8. A delta of 0 makes the field match the actual length
// again after bytes were appended, and -1 or 1 makes it wrong by one.
fx::Bytes with_riff_size(fx::Bytes webp, std::int64_t delta) {
  const std::uint32_t size = std::uint32_t(std::int64_t(webp.size()) - 8 + delta);
  for (int i = 0; i < 4; ++i) webp[4 + i] = std::uint8_t(size >> (8 * i));
  return webp;
}

fx::Bytes appended(fx::Bytes data, std::size_t count) {
  data.insert(data.end(), count, 0);
  return data;
}

// Width and height are compared when `error` is empty, so refused cases leave them at 0.
struct Case {
  const char* name;
  std::function<fx::Bytes()> make;
  std::optional<std::string> error;  // none: decodes
  std::uint32_t width = 0, height = 0;
};

// Which text wins for each format, and where each limit lies. Fixtures are made when the case
// runs, so a failure names the case.
const Case kCases[] = {
    {"empty input", [] { return fx::Bytes{}; }, kFormat},
    {"text", [] { return text("just some words"); }, kFormat},
    {"TIFF", [] { return text("II*\0\x08\0\0\0"); }, kFormat},
    {"ICO", [] { return fx::Bytes{0, 0, 1, 0, 1, 0, 16, 16}; }, kFormat},
    {"16 MiB exactly is examined", [] { return fx::Bytes(16'777'216, 'x'); }, kFormat},
    {"one byte over 16 MiB", [] { return fx::Bytes(16'777'217, 'x'); }, kTooLargeFile},
    {"BM without a bitmap header", [] { return text("BM this is no bitmap"); }, kDamaged},

    {"PNG 8192 x 1953", [] { return grey_png(8192, 1953); }, std::nullopt, 8192, 1953},
    {"PNG 8192 x 1954", [] { return grey_png(8192, 1954); }, kSize},
    {"PNG 4000 x 4000", [] { return grey_png(4000, 4000); }, std::nullopt, 4000, 4000},
    {"PNG 10000 x 10", [] { return grey_png(10000, 10); }, kLimit},
    {"PNG with a damaged text chunk", [] { return with_damaged_text_chunk(grey_png(9, 9)); },
     std::nullopt, 9, 9},
    {"PNG with a damaged header", [] { return with_damaged_checksum(grey_png(9, 9), "IHDR"); },
     kDamaged},
    {"APNG with a damaged frame control",
     [] { return with_damaged_checksum(fx::apng_with_frames(9, 9, 2), "fcTL"); }, kDamaged},
    {"PNG cut short",
     [] {
       auto p = grey_png(64, 64);
       // The last 12 bytes are the IEND chunk. The other 8 are the CRC of the image data and the
       // end of its compressed stream.
       p.resize(p.size() - 20);
       return p;
     },
     kDamaged},
    {"JPEG 10000 x 10", [] { return fx::jpeg(10000, 10, 1); }, kLimit},
    {"JPEG 4000 x 4001",
     [] {
       auto j = fx::jpeg(16, 16, 1);
       // The header claims 16,004,000 pixels, 4000 over the limit, while the data is still for 16
       // × 16. The size message must therefore come from the header, before missing data is
       // noticed.
       fx::set_jpeg_size(j, 4000, 4001);
       return j;
     },
     kSize},
    {"JPEG 64 x 48", [] { return fx::jpeg(64, 48, 3); }, std::nullopt, 64, 48},
    {"JPEG of 448 scans", [] { return fx::progressive_jpeg(8, 8, 6); }, std::nullopt, 8, 8},
    {"JPEG of 704 scans", [] { return fx::progressive_jpeg(8, 8, 10); }, kLimit},
    // Scans cost work in proportion to the image: many of them over a large one, holding next
    // to no data, would take seconds where a plain decode of that size takes a fraction.
    {"JPEG 4000 x 4000 of 448 scans", [] { return fx::progressive_jpeg(4000, 4000, 6); }, kDamaged},
    {"JPEG 4000 x 4000 in libjpeg's progression",
     [] { return fx::simply_progressive_jpeg(4000, 4000, 3); }, std::nullopt, 4000, 4000},
    {"grey JPEG 4000 x 4000 in libjpeg's progression",
     [] { return fx::simply_progressive_jpeg(4000, 4000, 1); }, std::nullopt, 4000, 4000},
    {"BMP 10000 x 10", [] { return fx::bmp(10000, 10, 24); }, kLimit},
    {"BMP 4000 x 4001", [] { return bmp_claiming(4000, 4001); }, kSize},
    {"BMP 0 x 16", [] { return bmp_claiming(0, 16); }, kDamaged},
    {"BMP cut short",
     [] {
       auto b = fx::bmp(16, 16, 24);
       // A row is 16 × 3 = 48 bytes and needs no padding, so the byte removed belongs to a pixel.
       b.resize(b.size() - 1);
       return b;
     },
     kDamaged},
    {"GIF 10000 x 10", [] { return fx::gif(10000, 10, 1); }, kSize},
    {"WebP lossy 10000 x 10", [] { return fx::webp_lossy(10000, 10); }, kSize},
    {"WebP lossless 10000 x 10", [] { return fx::webp_lossless(10000, 10); }, kSize},

    {"GIF 1000 x 1000, 64 frames", [] { return fx::gif(1000, 1000, 64); }, std::nullopt, 1000,
     1000},
    {"GIF 1000 x 1000, 65 frames", [] { return fx::gif(1000, 1000, 65); }, kFrames},
    {"GIF 100 x 100, 240 frames", [] { return fx::gif(100, 100, 240); }, std::nullopt, 100, 100},
    {"GIF 100 x 100, 241 frames", [] { return fx::gif(100, 100, 241); }, kFrames},
    {"GIF 4000 x 4000, one frame over the GIF memory limit", [] { return fx::gif(4000, 4000, 1); },
     kLimit},
    {"GIF cut inside a frame",
     [] {
       auto g = fx::gif(50, 50, 2);
       // The second frame is a single pixel, so half of the file ends within the data of the
       // first.
       g.resize(g.size() / 2);
       return g;
     },
     kDamaged},
    {"GIF without its trailer",
     [] {
       auto g = fx::gif(50, 50, 2);
       // The trailer is the last byte. Both frames are complete without it, so the file must still
       // decode.
       g.pop_back();
       return g;
     },
     std::nullopt, 50, 50},
    {"APNG 1000 x 1000, 64 frames", [] { return fx::apng_with_frames(1000, 1000, 64); },
     std::nullopt, 1000, 1000},
    {"APNG 1000 x 1000, 65 frames", [] { return fx::apng_with_frames(1000, 1000, 65); }, kFrames},
    {"APNG with no frames", [] { return fx::apng(8, 8, {}); }, kNoFrames},
    {"APNG frame outside the canvas",
     [] {
       // The second frame spans 5 to 9 on a canvas of 8, one pixel too far in both directions.
       return fx::apng(8, 8, {{8, 8, 0, 0, {}}, {4, 4, 5, 5, {}}});
     },
     kDamaged},
    {"WebP 1000 x 1000, 64 frames", [] { return fx::webp_with_frames(1000, 1000, 64); },
     std::nullopt, 1000, 1000},
    {"WebP 1000 x 1000, 65 frames", [] { return fx::webp_with_frames(1000, 1000, 65); }, kFrames},

    {"WebP RIFF size one short", [] { return with_riff_size(fx::webp_lossless(4, 4), -1); },
     kDamaged},
    {"WebP RIFF size one over", [] { return with_riff_size(fx::webp_lossless(4, 4), 1); },
     kDamaged},
    {"WebP odd last chunk without its pad byte",
     [] {
       // riff() counts the bytes that are there, so the size field is right and the absent pad
       // byte is the one irregularity.
       return fx::riff(
           {fx::image_chunk(fx::webp_lossless(4, 4)), fx::riff_chunk("XTRA", {1, 2, 3}, false)});
     },
     kDamaged},
    {"WebP with stray bytes after the last chunk",
     [] { return with_riff_size(appended(fx::webp_lossless(4, 4), 3), 0); }, kDamaged},
    {"WebP with VP8X second",
     [] {
       // Both chunks are well formed. What is wrong is the order, as VP8X has to come first.
       return fx::riff({fx::image_chunk(fx::webp_lossless(4, 4)), fx::vp8x(4, 4, 0)});
     },
     kDamaged},
    {"WebP VP8X payload of 12 bytes",
     [] {
       // A VP8X payload has 10 bytes, as vp8x() writes it.
       return fx::riff(
           {fx::riff_chunk("VP8X", fx::Bytes(12, 0)), fx::image_chunk(fx::webp_lossless(1, 1))});
     },
     kDamaged},
    {"WebP ANMF without VP8X",
     [] { return fx::riff({fx::anmf(0, 0, 1, 1, fx::image_chunk(fx::webp_lossless(1, 1)))}); },
     kFrames},
    {"WebP canvas 640 x 480, lossy frame 641 x 480",
     [] {
       // The image is one pixel wider than the canvas that VP8X declares.
       return fx::riff({fx::vp8x(640, 480, 0), fx::image_chunk(fx::webp_lossy(641, 480))});
     },
     kDamaged},
    {"WebP canvas 9000 x 10", [] { return fx::riff({fx::vp8x(9000, 10, 0)}); }, kSize},
    {"WebP ANMF frame 641 x 480 holding a 640 x 480 lossy image",
     [] {
       // Here the image is one pixel narrower than its own frame header says.
       return fx::riff({fx::vp8x(641, 480, 0x02),
                        fx::anmf(0, 0, 641, 480, fx::image_chunk(fx::webp_lossy(640, 480)))});
     },
     kDamaged},
    {"WebP ANMF frame holding no image",
     [] {
       return fx::riff({fx::vp8x(4, 4, 0x02), fx::anmf(0, 0, 4, 4, fx::riff_chunk("ICCP", {}))});
     },
     kDamaged},
    {"WebP lossy 16 x 8 inside VP8X",
     [] {
       // The accepted counterpart to the mismatches above: canvas and image agree, and a VP8X
       // header without flags around a still image is valid.
       return fx::riff({fx::vp8x(16, 8, 0), fx::image_chunk(fx::webp_lossy(16, 8))});
     },
     std::nullopt, 16, 8},
};

// GoogleTest finds this overload by argument type, so it has to stay in the namespace of Case.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class DecodeLimits : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeLimits, GivesItsText) {
  const Case& c = GetParam();
  // The file is made here and not when the table is built, so large inputs exist for one case at a
  // time.
  const auto result = images::decode_user_image(c.make());
  if (c.error) {
    ASSERT_FALSE(result) << "decoded " << result->image.width << " x " << result->image.height;
    EXPECT_EQ(result.error().message(), *c.error);
  } else {
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ(result->image.width, c.width);
    EXPECT_EQ(result->image.height, c.height);
    // The pixel buffer must hold exactly height rows of row_bytes(), with nothing missing or left
    // over.
    EXPECT_EQ(result->image.pixels.size(), result->image.row_bytes() * result->image.height);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeLimits, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  // Test names cannot contain spaces or punctuation, so "PNG 4000 x 4000" becomes PNG_4000_x_4000.
  // Names must also be unique, so two cases may not differ in punctuation alone. The cast is there
  // because isalnum is undefined for negative values.
  for (const char* p = info.param.name; *p; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

}  // namespace
}  // namespace pelnix::desktop
