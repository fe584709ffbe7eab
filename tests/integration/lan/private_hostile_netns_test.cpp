// Private chat on a LAN with a hostile device among the others, in network namespaces: a device
// that holds valid certificates of its accounts and floods whatever the frames allow. Its
// invitations hide no other account's, however many connections it keeps up. The times and
// counts are printed; only generous bounds are checked.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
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

// What a page sees of a room: it asks every 300 ms for what came after the newest it has.
class PageView {
 public:
  PageView(PrivateChat& service, const Uuid& room) : service_(service), room_(room) {}
  void poll() {
    const auto view = view_private_room(service_, room_, after_);
    if (!view) return;
    for (const auto& message : view->messages) {
      seen_.insert(message.text);
      after_ = std::max(after_, message.seq);
    }
  }
  bool saw(const std::string& text) const { return seen_.contains(text); }
  std::uint64_t newest() const { return after_; }

 private:
  PrivateChat& service_;
  Uuid room_;
  std::uint64_t after_ = 0;
  std::set<std::string> seen_;
};

TEST(PrivateHostileNamespaces, AGuestFloodingTheRoomHidesNobodyElsesTexts) {
  std::string reason;
  auto devices = PrivateDevices::create({"alice", "bob", "zoe"}, reason);
  if (!devices) GTEST_SKIP() << reason;
  auto alice = devices->start(0);
  auto bob = devices->start(1);
  ASSERT_TRUE(alice && bob);
  const auto code = testing::open_room_joined_by(*devices, *alice, {bob.get()});
  ASSERT_TRUE(code);
  const Uuid room = code->room;

  // Carol joins by the same code, reads what the room sends her and says as much as her
  // stream takes, whatever her budget.
  HostilePeer carol(*devices, 2, "carol");
  auto link = carol.join_open_room(testing::endpoint_address(*alice, 0), devices->user(0).id, room,
                                   code->secret);
  ASSERT_TRUE(link) << link.error().describe();
  std::mutex carol_mutex;
  std::set<std::string> carol_saw;
  carol.drain(*link, [&](const Wire& frame) {
    if (const auto* message = std::get_if<records::WireMessage>(&frame)) {
      std::lock_guard lock(carol_mutex);
      carol_saw.insert(message->text);
    }
  });
  ASSERT_TRUE(eventually(
      [&] {
        const auto listed = room_of(*bob->service, room);
        return listed && listed->participants.size() == 3;
      },
      20s));
  std::atomic<bool> stop{false};
  std::uint64_t flooded = 0;
  std::thread flood([&] { flooded = carol.flood_texts(*link, stop); });

  // Alice and bob each say twenty things, one every 300 ms, while their pages look on.
  PageView alice_page(*alice->service, room), bob_page(*bob->service, room);
  std::vector<std::string> said;
  const auto began = Clock::now();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < 20; ++i) {
    const std::pair<const char*, PrivateChat*> members[] = {{"alice", alice->service.get()},
                                                            {"bob", bob->service.get()}};
    for (const auto& [who, service] : members) {
      const std::string text = std::string(who) + " " + std::to_string(i);
      EXPECT_TRUE(
          eventually([&] { return send_private_text(*service, room, text).has_value(); }, 5s))
          << text;
      said.push_back(text);
    }
    alice_page.poll();
    bob_page.poll();
    std::this_thread::sleep_until(began + (i + 1) * 300ms);
  }
  const auto seen_by_all = [&] {
    alice_page.poll();
    bob_page.poll();
    std::lock_guard lock(carol_mutex);
    return std::ranges::all_of(said, [&](const std::string& text) {
      return alice_page.saw(text) && bob_page.saw(text) && carol_saw.contains(text);
    });
  };
  (void)eventually(seen_by_all, 10s);
  const auto lasted = Clock::now() - began;
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  stop = true;
  link->connection->close(kCloseNormal, {});
  flood.join();

  const auto seconds = std::chrono::duration<double>(lasted).count();
  const auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  std::cout << "[ measure ] carol wrote " << flooded << " texts in " << seconds
            << " s; the room's log took " << alice_page.newest() << " entries ("
            << (alice_page.newest() > 0 ? seconds * 100 / static_cast<double>(alice_page.newest())
                                        : 0)
            << " s a log of 100); the three devices used " << (cpu(after) - cpu(before)) / seconds
            << " of a core\n";
  std::size_t missed = 0;
  for (const std::string& text : said) {
    std::lock_guard lock(carol_mutex);
    if (!alice_page.saw(text) || !bob_page.saw(text) || !carol_saw.contains(text)) ++missed;
    EXPECT_TRUE(alice_page.saw(text)) << "alice's page never showed " << text;
    EXPECT_TRUE(bob_page.saw(text)) << "bob's page never showed " << text;
    EXPECT_TRUE(carol_saw.contains(text)) << "carol never got " << text;
  }
  std::cout << "[ measure ] " << missed << " of the others' " << said.size()
            << " texts went unseen by somebody\n";
}

}  // namespace
}  // namespace pelnix::private_chat
