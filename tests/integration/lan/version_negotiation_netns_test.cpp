// A client of another QUIC version meets a device's private chat in a network namespace: its
// first datagram is answered at once with a Version Negotiation packet that lists version 1
// alone, the drafts included, and a datagram too small to start a connection is not answered.
// The time to the answer is printed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <vector>

#include "tests/integration/lan/private_devices.hpp"
#include "tests/support/handshake_flood.hpp"

namespace pelnix::private_chat {
namespace {

using namespace std::chrono_literals;
using testing::PrivateDevices;

// The first datagram of a client of `version`: a long header with an Initial's type, ids of
// eight bytes and padding up to `size`. Only the invariant header matters here.
std::vector<std::uint8_t> first_datagram(std::uint32_t version, std::size_t size,
                                         const std::vector<std::uint8_t>& dcid,
                                         const std::vector<std::uint8_t>& scid) {
  std::vector<std::uint8_t> out{0xc3};
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(version >> shift));
  out.push_back(static_cast<std::uint8_t>(dcid.size()));
  out.insert(out.end(), dcid.begin(), dcid.end());
  out.push_back(static_cast<std::uint8_t>(scid.size()));
  out.insert(out.end(), scid.begin(), scid.end());
  out.resize(size, 0);
  return out;
}

struct Negotiation {
  std::vector<std::uint8_t> dcid, scid;
  std::vector<std::uint32_t> versions;
};

// A Version Negotiation packet, or nothing when `packet` is none.
std::optional<Negotiation> read_negotiation(const std::vector<std::uint8_t>& packet) {
  if (packet.size() < 7 || (packet[0] & 0x80) == 0) return std::nullopt;
  if (packet[1] != 0 || packet[2] != 0 || packet[3] != 0 || packet[4] != 0) return std::nullopt;
  Negotiation out;
  std::size_t at = 5;
  for (auto* id : {&out.dcid, &out.scid}) {
    if (at >= packet.size() || at + 1 + packet[at] > packet.size()) return std::nullopt;
    id->assign(packet.begin() + static_cast<std::ptrdiff_t>(at + 1),
               packet.begin() + static_cast<std::ptrdiff_t>(at + 1 + packet[at]));
    at += 1 + packet[at];
  }
  if ((packet.size() - at) % 4 != 0) return std::nullopt;
  for (; at < packet.size(); at += 4)
    out.versions.push_back(std::uint32_t{packet[at]} << 24 | std::uint32_t{packet[at + 1]} << 16 |
                           std::uint32_t{packet[at + 2]} << 8 | packet[at + 3]);
  return out;
}

TEST(VersionNegotiationNamespaces, AClientOfAnotherVersionHearsAtOnceThatOnlyVersionOneIsSpoken) {
  std::string reason;
  auto devices = PrivateDevices::create({"alice", "bob"}, reason);
  if (!devices) GTEST_SKIP() << reason;
  auto alice = devices->start(0);
  ASSERT_TRUE(alice);
  const SocketAddress host =
      SocketAddress::v4({10, 77, 0, 1}, alice->service->lan()->endpoint()->local_address().port);
  const std::vector<std::uint8_t> dcid{1, 2, 3, 4, 5, 6, 7, 8}, scid{9, 10, 11, 12, 13, 14, 15};

  const struct {
    const char* what;
    std::uint32_t version;
    std::size_t size;
    bool answered;
  } cases[] = {
      {"a reserved version", 0x1a2a3a4a, 1200, true},
      {"draft 29", 0xff00001d, 1200, true},
      {"the draft of version 2", 0x709a50c4, 1252, true},
      {"a reserved version in a datagram too small to start a connection", 0x0a0a0a0a, 1199, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sent = std::chrono::steady_clock::now();
    const auto answer = devices->lan().in(1, [&] {
      const lan::testing::UdpSocket client({10, 77, 0, 2});
      EXPECT_TRUE(client.send(first_datagram(c.version, c.size, dcid, scid), host));
      // Generous: a LAN answer takes a millisecond, a client of that version gives up after 3 s.
      return client.receive(c.answered ? 10s : 2s);
    });
    if (!c.answered) {
      EXPECT_FALSE(answer) << "a datagram too small to start a connection was answered";
      continue;
    }
    ASSERT_TRUE(answer) << "no answer";
    std::cout << "[ measure ] " << c.what << " was answered after "
              << std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - sent)
                     .count()
              << " us\n";
    const auto negotiation = read_negotiation(answer->first);
    ASSERT_TRUE(negotiation) << "not a Version Negotiation packet";
    EXPECT_EQ(negotiation->dcid, scid);
    EXPECT_EQ(negotiation->scid, dcid);
    EXPECT_EQ(negotiation->versions, std::vector<std::uint32_t>{1});
  }
}

}  // namespace
}  // namespace pelnix::private_chat
