/*
 * Checks how the text of a byte-range request becomes an inclusive pair of first and last
 * position, or nothing when it is refused. Two tables try accepted and refused spellings against
 * one fixed size, and size zero is tried apart. The last test replays stored fuzz inputs through
 * the fuzz entry point.
 */
#include "desktop/media/byte_range.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace pelnix::desktop {
namespace {

constexpr std::uint64_t kVideo = 5'000'000;

// Both ends are inclusive. A suffix counts back from the end: -100 starts at 5'000'000 - 100 =
// 4'999'900, and one longer than the video takes it whole. An end past the video is clamped to
// 4'999'999.
TEST(ByteRange, AcceptedRangesOfA5MBVideo) {
  const struct {
    const char* value;
    ByteRange range;
  } cases[] = {
      {"bytes=0-", {0, 4'999'999}},
      {"bytes=1000000-", {1'000'000, 4'999'999}},
      {"bytes=1048576-2000000", {1'048'576, 2'000'000}},
      {"bytes=-100", {4'999'900, 4'999'999}},
      {"bytes=4999999-", {4'999'999, 4'999'999}},
      {"bytes=0-99999999", {0, 4'999'999}},
      {"bytes=0-18446744073709551615", {0, 4'999'999}},
      {"bytes=-5000001", {0, 4'999'999}},
      {"bytes=+5-+9", {5, 9}},
      {"bytes=7-7", {7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_byte_range(c.value, kVideo), c.range);
  }
}

// A start is not clamped: 5'000'000 is already one past the last byte. An end of 2^64 - 1 still
// clamps, but 2^64 does not fit the type and is refused.
TEST(ByteRange, RefusedValues) {
  for (const char* value : {"bytes=5000000-",
                            "bytes=10-5",
                            "bytes=-0",
                            "bytes=-",
                            "bytes=0-1,5-6",
                            "bytes= 0-1",
                            "bytes=0-1 ",
                            "Bytes=0-1",
                            "bytes 0-1",
                            "items=0-1",
                            "bytes=0",
                            "bytes=",
                            "",
                            "bytes=+-5",
                            "bytes=-+",
                            "bytes=--5",
                            "bytes=0x10-",
                            "bytes=18446744073709551616-",
                            "bytes=0-18446744073709551616",
                            "bytes=18446744073709551615-"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(parse_byte_range(value, kVideo), std::nullopt);
  }
  // With no bytes there is no last position to clamp to.
  EXPECT_EQ(parse_byte_range("bytes=0-", 0), std::nullopt);
  EXPECT_EQ(parse_byte_range("bytes=-1", 0), std::nullopt);
}

TEST(ByteRange, FuzzCorpusReplays) {
  const char* source = std::getenv("PELNIX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(source) /
                                                               "tests/fuzz/corpus/byte_range")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0) << entry.path();
    ++files;
  }
  // Without this count an empty corpus directory would pass with nothing replayed.
  EXPECT_GT(files, 10);
}

}  // namespace
}  // namespace pelnix::desktop
