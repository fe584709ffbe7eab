// Writes one small well-formed file of each kind the image decoders read (and a few that sit on
// a limit) into the folder given, as starting points for the image fuzz target.

#include <png.h>

#include <fstream>
#include <string>

#include "tests/unit/images/image_fixtures.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace fx = pelnix::testing::images;
  const std::string dir = argv[1];
  auto write = [&](const std::string& name, const fx::Bytes& data) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  };
  write("grey.png", fx::png(7, 5, 1, PNG_COLOR_TYPE_GRAY));
  write("palette.png", fx::png(7, 5, 1, PNG_COLOR_TYPE_PALETTE));
  write("rgba16.png", fx::png(3, 3, 16, PNG_COLOR_TYPE_RGB_ALPHA));
  write("oriented.png",
        fx::png(4, 2, 8, PNG_COLOR_TYPE_GRAY, {}, fx::exif_orientation(6, true, false)));
  write("animated.png", fx::apng(6, 6, {{6, 6, 0, 0, {255, 0, 0, 255}}, {2, 2, 1, 1, {}}}));
  write("hidden-default.png", fx::apng(6, 6, {{2, 2, 1, 1, {}}, {6, 6, 0, 0, {}}}, false));
  write("grey.jpg", fx::jpeg(8, 8, 1));
  write("oriented.jpg", fx::jpeg(16, 8, 3, {}, fx::exif_orientation(6, false, true)));
  write("still.gif", fx::gif(5, 4, 1));
  write("interlaced.gif", fx::gif(9, 9, 2, true));
  write("lossless.webp", fx::webp_lossless(5, 3));
  write("lossy.webp", fx::webp_lossy(8, 8));
  write("animated.webp", fx::webp_with_frames(4, 4, 3));
  write("exif.webp", fx::riff({fx::vp8x(5, 3, 0x08), fx::image_chunk(fx::webp_lossless(5, 3)),
                               fx::riff_chunk("EXIF", fx::exif_orientation(8, false, false))}));
  write("rgb24.bmp", fx::bmp(5, 3, 24));
  write("top-down32.bmp", fx::bmp(3, -2, 32));
  return 0;
}
