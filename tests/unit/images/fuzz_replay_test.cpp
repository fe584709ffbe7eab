#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/unit/images/image_fixtures.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace pelnix::desktop {
namespace {

namespace fx = testing::images;

int replay(const std::vector<std::uint8_t>& input) {
  return LLVMFuzzerTestOneInput(input.data(), input.size());
}

// The fuzz target's checks over its committed corpus.
TEST(ImageFuzzReplay, Corpus) {
  const char* source = std::getenv("PELNIX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const auto dir = std::filesystem::path(source) / "tests/fuzz/corpus/user_image";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(replay(input), 0) << entry.path();
    ++files;
  }
  EXPECT_GT(files, 20);
}

// And over one well-formed file of each kind, which the corpus may hold only in mutated forms.
TEST(ImageFuzzReplay, WellFormedFiles) {
  for (const auto& input :
       {fx::png_rgba(5, 3, {}), fx::apng_with_frames(4, 4, 3), fx::jpeg(9, 9, 3), fx::gif(6, 6, 3),
        fx::webp_lossless(3, 3), fx::webp_with_frames(4, 4, 2), fx::bmp(3, 3, 32)})
    EXPECT_EQ(replay(input), 0);
}

}  // namespace
}  // namespace pelnix::desktop
