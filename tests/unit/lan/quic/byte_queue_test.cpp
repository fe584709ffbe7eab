#include "core/lan/quic/byte_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelnix::lan::detail {
namespace {

constexpr std::size_t kBlock = ByteQueue::kBlockSize;

// Appends of the given sizes, then takes of the given sizes (interleaved as listed: a positive
// size appends, a negative one takes); every byte carries its position in the stream, so what
// comes out must be the stream in order.
struct Case {
  const char* name;
  std::vector<long> steps;
};

TEST(ByteQueueTest, TakesGiveTheBytesInTheOrderTheyCame) {
  const std::vector<Case> cases{
      {"one small packet, read whole", {100, -100}},
      {"a read larger than what waits", {100, -4096}},
      {"packets that cross a block's end", {1200, static_cast<long>(kBlock), 1200, -70000}},
      {"reads that end inside a block", {static_cast<long>(2 * kBlock), -1, -5000, -100000}},
      {"empty, then appended to again", {10, -10, 20, -5, 30, -100}},
      {"a read that ends on a block's end",
       {static_cast<long>(kBlock) + 1, -static_cast<long>(kBlock), -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteQueue q;
    std::uint64_t in = 0, out = 0;
    for (const long step : c.steps) {
      if (step > 0) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(step));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(in++ % 251);
        q.append(bytes);
      } else {
        std::vector<std::uint8_t> got(static_cast<std::size_t>(-step));
        const std::size_t n = q.take(got);
        ASSERT_EQ(n, std::min<std::uint64_t>(got.size(), in - out));
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_EQ(got[i], static_cast<std::uint8_t>(out++ % 251)) << "byte " << out;
      }
      EXPECT_EQ(q.size(), in - out);
      EXPECT_EQ(q.empty(), in == out);
    }
  }
}

}  // namespace
}  // namespace pelnix::lan::detail
