// Transfers that share a slow link all finish, with the client's own limits (a stall window of
// 20 s, a floor of 256 bytes a second). The test's process and the stand-in service run in a
// network namespace of the test's own, whose loopback tc's token bucket holds to the link's
// rate: the client's sockets are on the slow link itself, so what they hold back and what the
// link drops is what a slow radio link does to them. Minutes each; label `long`.

#include <sched.h>

#include <chrono>
#include <iostream>

#include "tests/integration/lan/namespaces.hpp"
#include "tests/integration/transfer/transfer_fixture.hpp"

namespace pelnix::client::transfer_tests {
namespace {

// Entered first, by the test's thread, so that the run time's threads and the stand-in service,
// made after it, are inside too. The namespace ends with the test's process.
class OwnNamespace {
 protected:
  OwnNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
      reason_ = "network namespaces cannot be created here (unshare failed; root needed)";
      return;
    }
    // Packets of a LAN's size rather than the loopback's 64 KiB, which the bucket's burst could
    // not hold.
    if (!lan::testing::sh("ip link set lo mtu 1500") || !lan::testing::sh("ip link set lo up")) {
      reason_ = "the namespace's loopback could not be set up (iproute2 needed)";
      return;
    }
    entered_ = true;
  }
  // Everything on the loopback, both ways, from now on at `rate` (tc's notation, "64kbit").
  bool limit(const std::string& rate) {
    return lan::testing::sh("tc qdisc add dev lo root tbf rate " + rate +
                            " burst 16kb latency 200ms");
  }

  bool entered_ = false;
  std::string reason_;
};

struct SharedLink {
  const char* test_name;
  const char* name;
  Direction direction;
  unsigned transfers;
  std::size_t size;
  const char* rate;
};

void PrintTo(const SharedLink& c, std::ostream* os) {
  *os << c.name;
}

class SlowLinks : public OwnNamespace,
                  public TransferFixture,
                  public ::testing::WithParamInterface<SharedLink> {
 protected:
  void SetUp() override {
    if (!entered_) GTEST_SKIP() << reason_;
    TransferFixture::SetUp();
  }
};

TEST_P(SlowLinks, EveryTransferFinishes) {
  const SharedLink& link = GetParam();
  const bool upload = link.direction == Direction::Upload;
  // Each transfer on a profile of its own, so that none waits for another's place.
  std::vector<ChatClientRef> who;
  std::vector<StoredTransfer> transfers;
  std::vector<std::string> contents;
  for (unsigned i = 0; i < link.transfers; ++i) {
    who.push_back(profile_with(upload ? *alice : *bob, service.url()));
    ASSERT_TRUE(who.back());
    contents.push_back(pattern(link.size, i + 1));
    // What is downloaded is shared before the link slows down.
    transfers.push_back(upload ? staged_upload(*who.back(), contents.back())
                               : download_by(*who.back(), shared_file(contents.back()),
                                             data / ("copy-" + std::to_string(i) + ".bin")));
  }
  ASSERT_TRUE(limit(link.rate)) << "the namespace's loopback could not be limited (tc needed)";

  const auto started = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < link.transfers; ++i) {
    auto resumed = resume(who[i], key(transfers[i]));
    ASSERT_TRUE(resumed) << resumed.error().describe();
  }
  for (const ChatClientRef& c : who) wait_idle(*c);
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << link.name << ": " << seconds << " s\n";
  RecordProperty("seconds", std::to_string(seconds));

  for (unsigned i = 0; i < link.transfers; ++i) {
    SCOPED_TRACE(i);
    StoredTransfer ended = row(*who[i], key(transfers[i]));
    EXPECT_EQ(ended.transfer.status, TransferStatus::Complete) << ended.transfer.error.value_or("");
    if (!upload) {
      EXPECT_TRUE(read_file(*transfers[i].destination) == contents[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    SharedLinks, SlowLinks,
    ::testing::Values(SharedLink{"FourUploadsAt256kbit", "four uploads of 1.5 MiB over 256 kbit/s",
                                 Direction::Upload, 4, 1'572'864, "256kbit"},
                      SharedLink{"TwoUploadsAt64kbit", "two uploads of 1 MiB over 64 kbit/s",
                                 Direction::Upload, 2, 1'048'576, "64kbit"},
                      SharedLink{"FourDownloadsAt64kbit", "four downloads of 1 MiB over 64 kbit/s",
                                 Direction::Download, 4, 1'048'576, "64kbit"}),
    [](const auto& info) { return std::string(info.param.test_name); });

}  // namespace
}  // namespace pelnix::client::transfer_tests
