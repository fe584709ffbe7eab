#include "core/lan/quic/send_chunks.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelnix::lan::detail {
namespace {

constexpr long kMin = static_cast<long>(kMinSendChunk);

// Writes of the given sizes; a zero stands for the peer acknowledging all but the last byte,
// which drops every chunk that covers wholly. Every byte carries its position in the stream.
struct Case {
  const char* name;
  std::vector<long> steps;
};

TEST(SendChunksTest, AnyStretchOfTheMinimumLiesInAtMostTwoChunks) {
  std::vector<long> texts(300, 37);
  std::vector<long> framed;  // a length, then its body, many times over
  for (int i = 0; i < 200; ++i) framed.insert(framed.end(), {4, 20 + i % 90});
  const std::vector<Case> cases{
      {"one small write", {10}},
      {"texts written one at a time", texts},
      {"lengths and bodies", framed},
      {"writes just short of, at and just past the minimum", {kMin - 1, 2, kMin, 1, kMin + 1, 7}},
      {"a large write after a small one", {5, 200000, 3}},
      {"a small write after a large one fills", {200000, 1, 1, 1}},
      {"acknowledged in between", {37, 37, 0, 37, 37, 0, 0, 37, kMin, 0, 37}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<SendChunk> chunks;
    std::uint64_t end = 0;
    std::vector<const std::uint8_t*> seen;  // where each chunk's bytes began
    for (const long step : c.steps) {
      if (step == 0) {
        while (!chunks.empty() && chunks.front().offset + chunks.front().bytes.size() < end)
          chunks.pop_front();
        seen.clear();
        for (const auto& chunk : chunks) seen.push_back(chunk.bytes.data());
        continue;
      }
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(step));
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((end + i) % 251);
      const std::uint64_t before = end;
      append_send_bytes(chunks, end, bytes);
      ASSERT_EQ(end, before + bytes.size());
      // What the transport points into stays where it was.
      for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(chunks[i].bytes.data(), seen[i]);
      seen.clear();
      for (const auto& chunk : chunks) seen.push_back(chunk.bytes.data());
    }
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().offset + chunks.back().bytes.size(), end);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto& chunk = chunks[i];
      for (std::size_t j = 0; j < chunk.bytes.size(); ++j)
        ASSERT_EQ(chunk.bytes[j], static_cast<std::uint8_t>((chunk.offset + j) % 251))
            << "chunk " << i << " byte " << j;
      if (i + 1 == chunks.size()) continue;
      EXPECT_EQ(chunks[i + 1].offset, chunk.offset + chunk.bytes.size()) << "chunk " << i;
      // Full, and no smaller than the minimum: a stretch that starts in it ends in the next.
      EXPECT_EQ(chunk.bytes.size(), chunk.bytes.capacity()) << "chunk " << i;
      EXPECT_GE(chunk.bytes.size(), kMinSendChunk) << "chunk " << i;
    }
  }
}

}  // namespace
}  // namespace pelnix::lan::detail
