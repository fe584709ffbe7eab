/*
 * Feeds packets of chosen sizes through DatagramRun and checks both the bytes that leave and how
 * they are grouped. Each packet is written straight into the span from room() and committed with
 * add(), which may hand a finished run to the sink; a closing flush() pushes out what is still
 * held. The captured runs are then cut at their segment size and compared with the expected sizes
 * and with the input.
 */
#include "core/lan/quic/datagram_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace pelnix::lan::detail {
namespace {

struct Sent {
  std::vector<std::uint8_t> bytes;
  std::size_t segment;
};

// Packets of the given sizes through a run of at most four 100-byte datagrams, each packet
// filled with its own index; the runs that leave, and each run's sizes as the socket splits it.
struct Case {
  const char* name;
  std::vector<std::size_t> packets;
  std::vector<std::vector<std::size_t>> runs;
};

TEST(DatagramRunTest, RunsKeepEveryPacketInOrderAndOnlyTheLastShorter) {
  const std::vector<Case> cases{
      {"equal packets fill a run, then the next",
       {100, 100, 100, 100, 100},
       {{100, 100, 100, 100}, {100}}},
      {"a shorter packet ends the run", {100, 100, 40, 100}, {{100, 100, 40}, {100}}},
      {"a longer packet starts the next run", {30, 100, 100}, {{30}, {100, 100}}},
      {"longer after equal ones", {60, 60, 100, 20}, {{60, 60}, {100, 20}}},
  };
  for (const auto& test : cases) {
    DatagramRun run(100, 4);
    std::vector<Sent> sent;
    const auto out = [&](std::span<const std::uint8_t> bytes, std::size_t segment) {
      // The bytes are copied, so the checks do not depend on the run's own buffer once the sink
      // has returned.
      sent.push_back({{bytes.begin(), bytes.end()}, segment});
    };
    std::vector<std::uint8_t> written;
    for (std::size_t i = 0; i < test.packets.size(); ++i) {
      const auto room = run.room();
      // A full datagram's room is needed even after a shorter packet, because the next one may be
      // longer.
      ASSERT_EQ(room.size(), 100u);
      std::fill_n(room.begin(), test.packets[i], static_cast<std::uint8_t>(i + 1));
      written.insert(written.end(), test.packets[i], static_cast<std::uint8_t>(i + 1));
      run.add(test.packets[i], out);
    }
    run.flush(out);
    std::vector<std::vector<std::size_t>> runs;
    std::vector<std::uint8_t> delivered;
    for (const auto& s : sent) {
      std::vector<std::size_t> sizes;
      // A 240-byte run with segment 100 is cut at 0, 100 and 200, giving 100, 100 and min(100, 40)
      // = 40.
      for (std::size_t at = 0; at < s.bytes.size(); at += s.segment)
        sizes.push_back(std::min(s.segment, s.bytes.size() - at));
      runs.push_back(sizes);
      delivered.insert(delivered.end(), s.bytes.begin(), s.bytes.end());
    }
    EXPECT_EQ(runs, test.runs) << test.name;
    EXPECT_EQ(delivered, written) << test.name;
  }
}

}  // namespace
}  // namespace pelnix::lan::detail
