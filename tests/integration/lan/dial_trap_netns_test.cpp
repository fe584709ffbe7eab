// A room that waits for bob while another host of the LAN announces addresses for bob's account
// that nobody answers at: one fake device with sixty addresses, forty-eight fake devices at
// bob's own address on other ports, or forty-eight more addresses under bob's own host name.
// Each sorts before bob's real address. Bob must still be invited and be invited from the
// nearby list, and the host's dials must not become a stream of datagrams toward the addresses
// the announcements chose. How much of each trap discovery keeps is discovery's own bound; the
// dials must hold whatever it keeps. The times and rates are printed; generous bounds are
// checked.

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "core/lan/discovery/dns_message.hpp"
#include "core/lan/lan_service.hpp"
#include "core/private_chat/outgoing.hpp"
#include "tests/integration/lan/lan_traffic.hpp"
#include "tests/integration/lan/private_devices.hpp"
#include "tests/support/eventually.hpp"

namespace pelnix::private_chat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pelnix::testing::eventually;
using testing::PrivateDevices;
namespace dns = lan::dns;
namespace type = dns::type;

// Bob's device moves to this address, so that the fakes' addresses sort before it.
constexpr std::array<std::uint8_t, 4> kBob = {10, 77, 0, 250};
// The host that carries the fakes' addresses: it exists, so datagrams toward them reach the
// wire, and runs nothing that answers.
constexpr int kFakeHost = 3;
// Another account's device, which invites bob from its nearby list.
constexpr int kAnn = 4;
std::array<std::uint8_t, 4> fake_address(int i) {
  return {10, 77, 0, static_cast<std::uint8_t>(100 + i)};
}
// The aim is 4 s; a pass comes every 2 s, so this much even under a loaded machine.
constexpr auto kInviteBound = 10s;
constexpr auto kMeasureWindow = 10s;

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Counts the unicast UDP datagrams from `source` that arrive at an interface, per destination
// (address and port); those to `except` are left out.
class DatagramCounter {
 public:
  DatagramCounter(int packet_socket, std::array<std::uint8_t, 4> source, SocketAddress except)
      : watcher_(packet_socket, [this, source, except](const lan::testing::UdpSeen& seen) {
          const SocketAddress to = SocketAddress::v4(seen.destination, seen.destination_port);
          // Bob himself, or multicast DNS.
          if (seen.source != source || to == except || to.ip[0] >= 224) return;
          std::lock_guard lock(mutex_);
          ++by_destination_[to];
          bytes_ += seen.length;
        }) {}
  void reset() {
    std::lock_guard lock(mutex_);
    by_destination_.clear();
    bytes_ = 0;
  }
  // Datagrams in all, bytes in all, and the most that went to one destination.
  std::tuple<std::size_t, std::size_t, std::size_t> totals() const {
    std::lock_guard lock(mutex_);
    std::size_t all = 0, most = 0;
    for (const auto& [to, n] : by_destination_) {
      all += n;
      most = std::max(most, n);
    }
    return {all, bytes_, most};
  }

 private:
  mutable std::mutex mutex_;
  std::map<SocketAddress, std::size_t> by_destination_;
  std::size_t bytes_ = 0;
  lan::testing::UdpWatcher watcher_;  // last: its thread stops before the counts go
};

dns::Name name(const std::string& text) {
  return *dns::Name::from_text(text);
}

// One fake instance of bob's account: pointer, SRV to `host` on `port`, TXT with bob's tag.
void add_instance(dns::Message& m, const std::string& label, const std::string& tag,
                  const std::string& host, std::uint16_t port) {
  const std::string instance = label + "." + lan::kServiceType;
  m.answers.push_back(
      {name(lan::kServiceType), type::PTR, dns::kClassIn, false, 4500, name(instance)});
  m.answers.push_back(
      {name(instance), type::SRV, dns::kClassIn, true, 120, dns::SrvData{0, 0, port, name(host)}});
  m.answers.push_back(
      {name(instance), type::TXT, dns::kClassIn, true, 4500, dns::TxtStrings{"account=" + tag}});
}
void add_address(dns::Message& m, const std::string& host, std::array<std::uint8_t, 4> ip) {
  m.answers.push_back(
      {name(host), type::A, dns::kClassIn, false, 120, dns::Ipv4{ip[0], ip[1], ip[2], ip[3]}});
}
dns::Message answer() {
  dns::Message m;
  m.flags = dns::Message::kResponse | dns::Message::kAuthoritative;
  return m;
}

enum class Trap { ManyAddresses, LowerPorts, BobsHostName };

// The announcements of one trap, and where the datagrams toward its addresses arrive.
std::vector<std::vector<std::uint8_t>> trap_packets(Trap trap, const std::string& tag,
                                                    const std::string& bob_label,
                                                    const Uuid& bob_device,
                                                    std::uint16_t bob_port) {
  std::vector<std::vector<std::uint8_t>> out;
  switch (trap) {
    case Trap::ManyAddresses: {
      // One instance, sixty addresses, three packets. Its name carries bob's device id in
      // another text form, so the nearby list shows its addresses as bob's device's.
      const std::string host = Uuid::new_v4().to_simple() + ".local.";
      for (int part = 0; part < 3; ++part) {
        auto m = answer();
        if (part == 0) add_instance(m, bob_device.to_string(), tag, host, bob_port);
        for (int i = part * 20; i < part * 20 + 20; ++i) add_address(m, host, fake_address(i));
        out.push_back(*dns::write_message(m));
      }
      break;
    }
    case Trap::LowerPorts: {
      // Forty-eight instances on bob's address, each on a port below bob's.
      for (int first = 0; first < 48; first += 4) {
        auto m = answer();
        for (int i = first; i < first + 4; ++i) {
          const std::string label = Uuid::new_v4().to_simple();
          add_instance(m, label, tag, label + ".local.",
                       static_cast<std::uint16_t>(bob_port - 1 - i));
          add_address(m, label + ".local.", kBob);
        }
        out.push_back(*dns::write_message(m));
      }
      break;
    }
    case Trap::BobsHostName: {
      // Forty-eight more addresses for bob's own host name.
      auto m = answer();
      for (int i = 0; i < 48; ++i) add_address(m, bob_label + ".local.", fake_address(i));
      out.push_back(*dns::write_message(m));
      break;
    }
  }
  for (const auto& p : out) EXPECT_LE(p.size() + 28, 1500u);
  return out;
}

TEST(DialTrapNamespaces, BobIsInvitedAndDialsStayBoundedWhateverIsAnnouncedForHim) {
  struct Case {
    const char* what;
    Trap trap;
  };
  const Case cases[] = {
      {"one fake device with sixty addresses", Trap::ManyAddresses},
      {"forty-eight fake devices at bob's address on lower ports", Trap::LowerPorts},
      {"forty-eight more addresses under bob's host name", Trap::BobsHostName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reason;
    // alice, bob, the announcer, the host of the fake addresses, ann.
    auto devices = PrivateDevices::create({"alice", "bob", "mallory", "fay", "ann"}, reason);
    if (!devices) GTEST_SKIP() << reason;
    auto& lan = devices->lan();
    ASSERT_TRUE(lan.run(1, "ip addr del 10.77.0.2/24 dev lan0"));
    ASSERT_TRUE(lan.run(1, "ip addr add 10.77.0.250/24 dev lan0"));
    for (int i = 0; i < 60; ++i) {
      const auto ip = fake_address(i);
      ASSERT_TRUE(
          lan.run(kFakeHost, "ip addr add 10.77.0." + std::to_string(ip[3]) + "/32 dev lan0"));
    }
    auto alice = devices->start(0);
    auto bob = devices->start(1);
    auto ann = devices->start(kAnn);
    ASSERT_TRUE(alice && bob && ann);
    lan::LanService& alice_lan = *alice->service->lan()->lan_service();
    lan::LanService& bob_lan = *bob->service->lan()->lan_service();
    const SocketAddress bob_address = bob_lan.addresses.at(0);
    ASSERT_EQ(bob_address.ip, (SocketAddress::v4(kBob, 0).ip));
    const std::string bob_label = bob_lan.service_name.substr(0, 32);
    const Uuid bob_device = *lan::instance_id_from_name(bob_lan.service_name, lan::kServiceType);
    const std::string tag = lan::peer_account_tag(alice_lan, devices->user(1).id);

    // Where the datagrams toward the trap's addresses arrive.
    const int counted_device = c.trap == Trap::LowerPorts ? 1 : kFakeHost;
    const int packet_socket =
        lan.in(counted_device, [] { return lan::testing::open_packet_socket("lan0"); });
    ASSERT_GE(packet_socket, 0);
    DatagramCounter counter(packet_socket, {10, 77, 0, 1}, bob_address);

    const lan::testing::Announcer announcer(
        lan, 2, {{10, 77, 0, 3}},
        trap_packets(c.trap, tag, bob_label, bob_device, bob_address.port));
    ASSERT_TRUE(announcer.ok());
    // Alice and ann list bob's device and the trap's addresses for his account.
    const auto listed_by = [&](lan::LanService& by) {
      return by.records->with([&](const lan::DiscoveryTable& t) {
        std::size_t addresses = 0;
        bool bob_seen = false;
        for (const auto& [instance, record] : t) {
          if (record.account_tag != tag) continue;
          addresses += record.addresses.size();
          bob_seen = bob_seen ||
                     std::ranges::find(record.addresses, bob_address) != record.addresses.end();
        }
        return bob_seen ? addresses : 0;
      });
    };
    lan::LanService& ann_lan = *ann->service->lan()->lan_service();
    const auto listed = [&] { return std::min(listed_by(alice_lan), listed_by(ann_lan)); };
    // Bob and some of the trap; how much of it discovery keeps is discovery's own bound.
    ASSERT_TRUE(eventually([&] { return listed() >= 2; }, 10s)) << listed() << " listed";
    std::this_thread::sleep_for(1500ms);  // the rest of the trap's rounds

    // A room for bob's account: bob is offered it.
    const auto began = Clock::now();
    const auto room = start_private_room(*alice->service, devices->conversation(),
                                         {devices->user(1).id}, false, std::nullopt);
    ASSERT_TRUE(room) << room.error().describe();
    const bool invited = eventually(
        [&] {
          const auto offered = testing::room_of(*bob->service, *room);
          return offered && offered->phase == records::PrivatePhase::Invited;
        },
        kInviteBound);
    const auto took = Clock::now() - began;
    EXPECT_TRUE(invited);
    std::cout << "[ measure ] " << c.what << ": bob was offered the room after " << ms(took)
              << " ms (aim 4000 ms)\n";

    // Ann, who has not dialed bob before, invites his device from the nearby list. One that dialed
    // other addresses than bob's leaves them last for the next try, so a second try must reach him.
    int tries = 0;
    Result<Uuid> nearby = fail("not tried");
    const auto nearby_began = Clock::now();
    while (!nearby && tries < 2) {
      ++tries;
      // The command reads the LAN's interfaces where it runs: in ann's namespace.
      nearby = lan.in(kAnn, [&] {
        runtime::Runtime rt{1, 1};
        return lan::testing::run(rt, invite_nearby_device(ann->service, testing::kNoVariables,
                                                          bob_device, devices->user(1).id));
      });
    }
    EXPECT_TRUE(nearby) << nearby.error().describe();
    std::cout << "[ measure ] " << c.what << ": the nearby invitation "
              << (nearby ? "succeeded" : "failed") << " after " << tries << " tries, "
              << ms(Clock::now() - nearby_began) << " ms, " << listed()
              << " addresses listed for bob's account\n";

    // What the room's dials send toward the trap's addresses while it waits on.
    counter.reset();
    const auto window_began = Clock::now();
    std::this_thread::sleep_for(kMeasureWindow);
    const double seconds = std::chrono::duration<double>(Clock::now() - window_began).count();
    const auto [datagrams, bytes, most] = counter.totals();
    std::cout << "[ measure ] " << c.what << ": toward the trap's addresses "
              << static_cast<double>(datagrams) / seconds << " datagrams/s, "
              << static_cast<double>(bytes) / seconds / 1000 << " kB/s; toward one of them at most "
              << static_cast<double>(most) / seconds << " datagrams/s\n";
    // The endpoint's budget for peers that never answered, with a burst's worth of slack.
    EXPECT_LE(static_cast<double>(datagrams), 64 + 16 * seconds);
    // A few datagrams per attempt; an attempt toward an address that never answers holds its
    // place in the room's dials for the 3 s of its deadline.
    EXPECT_LE(static_cast<double>(most), 3 * (seconds / 3 + 1));
    EXPECT_GT(datagrams, 0u) << "the count itself works";

    // Every task of the services (dials under way among them) ends before their run time goes.
    for (const auto* device : {&alice, &bob, &ann}) {
      close_private_chat(**device, kCloseShutDown);
      EXPECT_TRUE(eventually([&] { return (*device)->service.use_count() == 1; }, 10s));
    }
  }
}

}  // namespace
}  // namespace pelnix::private_chat
