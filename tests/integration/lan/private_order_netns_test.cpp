// The order of a room's texts, with private-chat services in network namespaces: when the host
// and a guest send bursts at the same moment, every member's view holds the texts in the order
// the host's does. The inversions found are printed.

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/lan/private_devices.hpp"
#include "tests/support/eventually.hpp"

namespace pelnix::private_chat {
namespace {

using namespace std::chrono_literals;
using pelnix::testing::eventually;
using testing::PrivateDevices;
using testing::room_of;

std::vector<std::string> texts_of(PrivateChat& service, const Uuid& room) {
  std::vector<std::string> out;
  if (auto view = view_private_room(service, room, 0))
    for (const auto& message : view->messages) out.push_back(message.text);
  return out;
}

// The pairs of texts that `b` holds in the other order than `a`.
std::size_t inversions(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    for (std::size_t j = i + 1; j < b.size(); ++j) {
      const auto x = std::ranges::find(a, b[i]), y = std::ranges::find(a, b[j]);
      if (x != a.end() && y != a.end() && y < x) ++out;
    }
  return out;
}

TEST(PrivateOrderNamespaces, EveryMemberSeesABurstOfHostAndGuestInTheHostsOrder) {
  std::string reason;
  auto devices = PrivateDevices::create({"alice", "bob", "carol"}, reason);
  if (!devices) GTEST_SKIP() << reason;
  auto alice = devices->start(0);
  auto bob = devices->start(1);
  auto carol = devices->start(2);
  ASSERT_TRUE(alice && bob && carol);
  const auto code = testing::open_room_joined_by(*devices, *alice, {bob.get(), carol.get()});
  ASSERT_TRUE(code);
  const Uuid room = code->room;
  ASSERT_TRUE(eventually(
      [&] {
        for (PrivateRuntime* member : {alice.get(), bob.get(), carol.get()}) {
          const auto listed = room_of(*member->service, room);
          if (!listed || listed->phase != records::PrivatePhase::Connected ||
              listed->participants.size() != 3)
            return false;
        }
        return true;
      },
      20s));

  // Alice and bob each send a burst of 30 at the same moment.
  constexpr int kBurst = 30;
  std::atomic<bool> go{false};
  const auto burst = [&](PrivateRuntime& member, const std::string& prefix) {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kBurst; ++i) {
      const std::string text = prefix + std::to_string(i);
      EXPECT_TRUE(eventually(
          [&] { return send_private_text(*member.service, room, text).has_value(); }, 5s))
          << text;
    }
  };
  std::thread from_alice([&] { burst(*alice, "alice "); });
  std::thread from_bob([&] { burst(*bob, "bob "); });
  go = true;
  from_alice.join();
  from_bob.join();

  ASSERT_TRUE(eventually(
      [&] {
        return texts_of(*alice->service, room).size() == 2 * kBurst &&
               texts_of(*bob->service, room).size() == 2 * kBurst &&
               texts_of(*carol->service, room).size() == 2 * kBurst;
      },
      20s));
  const auto host_order = texts_of(*alice->service, room);
  for (PrivateRuntime* guest : {bob.get(), carol.get()}) {
    const auto order = texts_of(*guest->service, room);
    std::cout << "[ measure ] " << guest->service->account().handle << " saw "
              << inversions(host_order, order) << " inversions against the host's order\n";
    EXPECT_EQ(order, host_order) << guest->service->account().handle;
  }
}

}  // namespace
}  // namespace pelnix::private_chat
