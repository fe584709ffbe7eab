// Private chat on a LAN with a hostile device among the others, in network namespaces: a device
// that holds valid certificates of its accounts and floods whatever the frames allow. Its
// invitations hide no other account's, however many connections it keeps up. The times and
// counts are printed; only generous bounds are checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include "tests/integration/lan/hostile_peer.hpp"
#include "tests/integration/lan/private_devices.hpp"
#include "tests/support/eventually.hpp"

namespace pelnix::private_chat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pelnix::testing::eventually;
using testing::HostileLink;
using testing::HostilePeer;
using testing::PrivateDevices;
using testing::room_of;

long long millis_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The invitations a device lists, by the account that sent them.
std::map<Uuid, std::size_t> invitations_by_host(PrivateChat& service) {
  std::map<Uuid, std::size_t> out;
  for (const auto& room : list_private_rooms(service))
    if (!room.hosted && room.phase == records::PrivatePhase::Invited) ++out[room.host.id];
  return out;
}

TEST(PrivateHostileNamespaces, AFloodOfInvitationsHidesNoOtherAccountsInvitation) {
  std::string reason;
  auto devices = PrivateDevices::create({"alice", "bob", "zoe"}, reason);
  if (!devices) GTEST_SKIP() << reason;
  auto alice = devices->start(0);
  auto bob = devices->start(1);
  ASSERT_TRUE(alice && bob);
  const User bob_user = devices->user(1);
  const SocketAddress bob_address = testing::endpoint_address(*bob, 1);

  // Carol and two more accounts on one host keep thirty connections to bob up, each with a
  // nearby invitation of its own, and replace each one bob ends at once.
  HostilePeer carol(*devices, 2, "carol");
  HostilePeer dave(carol, "dave");
  HostilePeer erin(carol, "erin");
  HostilePeer* const hostile[] = {&carol, &dave, &erin};
  std::atomic<bool> stop{false};
  std::atomic<int> offers{0}, carols{0};
  std::thread flood([&] {
    std::vector<HostileLink> links;
    for (std::size_t turn = 0; !stop; ++turn) {
      std::erase_if(links, [](const HostileLink& l) { return l.connection->is_closed(); });
      if (links.size() >= 30) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      HostilePeer& peer = *hostile[turn % 3];
      auto link = peer.dial(bob_address, bob_user.id);
      if (!link) continue;
      if (!peer.write(*link, records::WireOffer{peer.nearby_room(bob_user.id), false})) continue;
      ++offers;
      if (&peer == &carol) ++carols;
      links.push_back(std::move(*link));
    }
  });
  ASSERT_TRUE(eventually([&] { return offers >= 60; }, 30s));

  // Watches bob's list until `done`: the most invitations of one hostile account, and of them
  // all, listed at once.
  std::size_t most_of_one = 0, most_of_all = 0;
  const auto watch_until = [&](auto done, std::chrono::seconds limit) {
    return eventually(
        [&] {
          const auto listed = invitations_by_host(*bob->service);
          std::size_t all = 0;
          for (const HostilePeer* peer : hostile) {
            const auto found = listed.find(peer->user().id);
            const std::size_t n = found == listed.end() ? 0 : found->second;
            most_of_one = std::max(most_of_one, n);
            all += n;
          }
          most_of_all = std::max(most_of_all, all);
          return done();
        },
        limit);
  };

  // Alice's invitation reaches bob meanwhile.
  const auto invited = Clock::now();
  const auto room =
      start_private_room(*alice->service, devices->conversation(), {bob_user.id}, false, {});
  ASSERT_TRUE(room) << room.error().describe();
  const bool arrived = watch_until(
      [&] {
        const auto offered = room_of(*bob->service, *room);
        return offered && offered->phase == records::PrivatePhase::Invited;
      },
      30s);
  EXPECT_TRUE(arrived) << "alice's invitation never reached bob";
  std::cout << "[ measure ] alice's invitation reached bob after " << millis_since(invited)
            << " ms, with " << offers << " hostile offers so far\n";
  (void)watch_until([] { return false; }, 2s);
  std::cout << "[ measure ] at most " << most_of_one << " invitations of one hostile account and "
            << most_of_all << " of its host were listed at once\n";
  EXPECT_LE(most_of_one, kMaxOffersPerAccount);
  EXPECT_LE(most_of_all, kMaxOffersPerSource);

  // Bob dismisses carol's: her next offers stay out of his list for a while, nobody else's do.
  for (const auto& listed : list_private_rooms(*bob->service))
    if (listed.host.id == carol.user().id) end_private_room(*bob->service, listed.id);
  const int before = carols;
  const bool refused = watch_until(
      [&] {
        return invitations_by_host(*bob->service).contains(carol.user().id) ||
               carols >= before + 20;
      },
      30s);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(invitations_by_host(*bob->service).contains(carol.user().id))
      << "carol's offers were listed again at once";
  EXPECT_TRUE(invitations_by_host(*bob->service).contains(dave.user().id));
  EXPECT_TRUE(room_of(*bob->service, *room).has_value());

  stop = true;
  flood.join();
}

}  // namespace
}  // namespace pelnix::private_chat
