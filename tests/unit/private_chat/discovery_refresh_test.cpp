// The refresh pass over hosted rooms and discovery records, and the dial task.

#include "core/private_chat/discovery_refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/private_chat/private_chat.hpp"
#include "tests/support/mdns_loopback.hpp"
#include "tests/support/quic_fixture.hpp"
#include "tests/support/test_dns_server.hpp"

namespace pelnix::lan {
namespace {

using namespace std::chrono_literals;
using private_chat::dial_lan_peer;
using private_chat::DialJob;
using private_chat::DialSession;
using private_chat::HostedRoom;
using private_chat::PrivateChat;
using private_chat::refresh_lan_discovery;

struct Host {
  runtime::Runtime rt{2, 1};
  pelnix::testing::TestAuthority authority;
  runtime::ManualClock clock;
  records::User user{Uuid::new_v4(), "host"};
  Uuid bob = Uuid::new_v4(), carol = Uuid::new_v4();
  std::shared_ptr<const LanIdentity> identity;
  std::unique_ptr<LanService> service;
  std::shared_ptr<PrivateChat> chat;
  std::vector<DialJob> dials;

  // With a name server, the service is in company mode with the domain "corp.example".
  explicit Host(std::optional<SocketAddress> name_server = std::nullopt) {
    const auto key = *generate_device_key();
    identity = *build_lan_tls_configs(user.id, key, authority.credential(*key, user.id));
    auto hooks = testing::loopback_service_hooks(testing::free_udp_port());
    auto scope = testing::loopback_scope();
    if (name_server) {
      hooks.name_servers = {*name_server};
      scope.dns_domain = "corp.example";
    }
    service = *start_lan_service(rt.executor(), scope, *identity, "prefix", user.id, &hooks);
    private_chat::PrivateChatParts parts;
    parts.account = user;
    parts.identity = identity;
    parts.advertised = service->addresses;
    parts.dismissed = private_chat::make_dismissed_rooms();
    parts.clock = &clock;
    chat = std::make_shared<PrivateChat>(std::move(parts));
  }

  Uuid host_room(std::vector<Uuid> invited, bool nearby = false) {
    const Uuid id = Uuid::new_v4();
    HostedRoom room;
    room.room.id = id;
    room.room.host = user.id;
    room.room.invited = std::move(invited);
    room.nearby = nearby;
    room.log.last_activity = clock.now();
    private_chat::lock_private_sessions(*chat)->hosted.emplace(id, std::move(room));
    return id;
  }
  template <class F>
  auto room(const Uuid& id, F f) {
    auto sessions = private_chat::lock_private_sessions(*chat);
    return f(sessions->hosted.at(id));
  }
  void announce(const std::string& name, const std::string& tag,
                std::vector<SocketAddress> addresses) {
    (*service->records->lock())[name] = DiscoveryRecord{tag, std::move(addresses)};
  }
  // One pass; the dials it starts are collected.
  std::vector<DialJob> pass() {
    dials.clear();
    testing::run(rt, refresh_lan_discovery(chat, *service,
                                           [this](const DialJob& job) { dials.push_back(job); }));
    return dials;
  }
};

const SocketAddress kPeer1 = SocketAddress::v4({127, 0, 0, 5}, 4000);
const SocketAddress kPeer2 = SocketAddress::v4({127, 0, 0, 6}, 4000);

TEST(DiscoveryRefresh, DialsEachUsableAddressOncePerRoom) {
  Host h;
  EXPECT_TRUE(h.pass().empty()) << "no room waits";
  const Uuid room = h.host_room({h.bob});
  const auto tag = peer_account_tag(*h.service, h.bob);
  h.announce(
      "one", tag,
      {kPeer1, SocketAddress::v4({192, 168, 1, 5}, 4000), SocketAddress::v4({127, 0, 0, 7}, 0)});
  h.announce("two", tag,
             {kPeer2, kPeer1, h.service->addresses[0]});  // kPeer1 again, and our own address
  h.announce("upper", std::string(tag.size(), 'X'), {SocketAddress::v4({127, 0, 0, 8}, 4000)});
  std::string upper = tag;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  h.announce("same tag in upper case", upper, {SocketAddress::v4({127, 0, 0, 9}, 4000)});

  auto dials = h.pass();
  std::sort(dials.begin(), dials.end(),
            [](const DialJob& a, const DialJob& b) { return a.address < b.address; });
  EXPECT_EQ(dials, (std::vector<DialJob>{{room, h.bob, kPeer1}, {room, h.bob, kPeer2}}));
  EXPECT_TRUE(h.pass().empty()) << "both addresses are still being dialed";
  h.room(room, [&](HostedRoom& r) { return r.dialing.erase(kPeer2); });
  EXPECT_EQ(h.pass(), (std::vector<DialJob>{{room, h.bob, kPeer2}}));

  // A second room waiting for the same account gets dials of its own.
  const Uuid other = h.host_room({h.carol, h.bob});
  EXPECT_EQ(h.pass().size(), 2u);
  EXPECT_EQ(h.room(other, [](HostedRoom& r) { return r.dialing.size(); }), 2u);
}

TEST(DiscoveryRefresh, NoAnnouncementPinsWhichAddressesARoomDials) {
  // A fake record with bob's tag lists 60 addresses that sort before bob's one; every pass must
  // still dial bob's among its 48, and the fakes in an order of its own each time.
  Host h;
  const Uuid room = h.host_room({h.bob});
  const auto tag = peer_account_tag(*h.service, h.bob);
  std::vector<SocketAddress> fakes;
  for (std::uint8_t i = 10; i < 70; ++i) fakes.push_back(SocketAddress::v4({127, 0, 0, i}, 4000));
  const auto bob = SocketAddress::v4({127, 0, 1, 200}, 4000);
  h.announce("a fake", tag, fakes);
  h.announce("bob", tag, {bob});
  std::set<std::vector<SocketAddress>> orders;
  for (int pass = 0; pass < 4; ++pass) {
    h.room(room, [](HostedRoom& r) { return r.dialing.clear(), 0; });
    const auto dials = h.pass();
    ASSERT_EQ(dials.size(), private_chat::kMaxDialing);
    std::vector<SocketAddress> order;
    for (const auto& dial : dials) order.push_back(dial.address);
    EXPECT_NE(std::find(order.begin(), order.begin() + 2, bob), order.begin() + 2)
        << "a record of one address gets one of the first places as a record of 60 does";
    orders.insert(order);
  }
  EXPECT_GT(orders.size(), 1u) << "the order is drawn anew";
}

TEST(DiscoveryRefresh, DialsTheInstancesAnAccountHadTheOldestFirst) {
  // Copies of bob's tag pushed his device out of the listing; the pass still dials where it was,
  // before the newer copies, and leaves out what other tags had.
  Host h;
  const Uuid room = h.host_room({h.bob});
  const auto tag = peer_account_tag(*h.service, h.bob);
  const auto now = std::chrono::steady_clock::now();
  const auto bob = SocketAddress::v4({127, 0, 1, 200}, 4000);
  const auto carol = SocketAddress::v4({127, 0, 1, 201}, 4000);
  std::vector<SocketAddress> copies;
  for (std::uint8_t i = 10; i < 14; ++i) copies.push_back(SocketAddress::v4({127, 0, 0, i}, 4000));
  {
    auto seen = h.service->seen->lock();
    (*seen)["bob"] = SeenInstance{tag, {bob}, now - 60s, now - 5s, false};
    (*seen)["carol"] =
        SeenInstance{peer_account_tag(*h.service, h.carol), {carol}, now - 90s, now - 5s, false};
    for (std::size_t i = 0; i < copies.size(); ++i) {
      const std::string name = "copy" + std::to_string(i);
      h.announce(name, tag, {copies[i]});
      (*seen)[name] = SeenInstance{tag, {copies[i]}, now - 1s, {}, true};
    }
  }
  const auto dials = h.pass();
  ASSERT_EQ(dials.size(), copies.size() + 1);
  EXPECT_EQ(dials.front(), (DialJob{room, h.bob, bob}));
}

TEST(DialOrder, ProvenFirstThenEachRecordInTurnThenTheLongestFailed) {
  using private_chat::DialCandidate;
  using private_chat::DialHistory;
  const Uuid bob = Uuid::new_v4(), carol = Uuid::new_v4();
  const auto at = [](std::uint8_t i) { return SocketAddress::v4({10, 0, 0, i}, 4000); };
  // Record 0 lists 30 addresses of bob's, record 1 one of bob's, record 2 one of carol's.
  std::vector<DialCandidate> candidates;
  for (std::uint8_t i = 0; i < 30; ++i) candidates.push_back({bob, at(i), 0});
  candidates.push_back({bob, at(100), 1});
  candidates.push_back({carol, at(101), 2});
  const auto position = [](const std::vector<DialCandidate>& order, const SocketAddress& a) {
    return std::find_if(order.begin(), order.end(), [&](const auto& c) { return c.address == a; }) -
           order.begin();
  };

  DialHistory history;
  auto order = private_chat::order_dial_candidates(candidates, history);
  ASSERT_EQ(order.size(), candidates.size());
  EXPECT_LT(position(order, at(100)), 3) << "one of each record first";
  EXPECT_LT(position(order, at(101)), 3);

  // The address that proved bob goes first; a proven carol does not move bob's addresses.
  private_chat::note_dial_authenticated(history, bob, at(17));
  private_chat::note_dial_authenticated(history, carol, at(101));
  order = private_chat::order_dial_candidates(candidates, history);
  EXPECT_TRUE(order[0].address == at(17) || order[0].address == at(101));
  EXPECT_TRUE(order[1].address == at(17) || order[1].address == at(101));

  // Failed addresses come after every untried one, the longest failed first; a failure that
  // proves itself later is forgotten.
  DialHistory failing;
  for (std::uint8_t i : {5, 3, 9, 100}) private_chat::note_dial_failed(failing, at(i));
  private_chat::note_dial_authenticated(failing, bob, at(100));
  order = private_chat::order_dial_candidates(candidates, failing);
  EXPECT_EQ(order[0].address, at(100));
  const std::vector<SocketAddress> last = {order[order.size() - 3].address,
                                           order[order.size() - 2].address, order.back().address};
  EXPECT_EQ(last, (std::vector<SocketAddress>{at(5), at(3), at(9)}));

  // Within a turn, the record known longest first.
  std::vector<DialCandidate> aged = {
      {bob, at(1), 0, 1s}, {bob, at(2), 1, 90s}, {bob, at(3), 2, 5s}};
  DialHistory fresh;
  order = private_chat::order_dial_candidates(aged, fresh);
  EXPECT_EQ(order[0].address, at(2));
  EXPECT_EQ(order[1].address, at(3));

  // Each draw is a new one.
  std::set<std::vector<SocketAddress>> draws;
  for (int i = 0; i < 4; ++i) {
    std::vector<SocketAddress> addresses;
    for (const auto& c : private_chat::order_dial_candidates(candidates, history))
      addresses.push_back(c.address);
    draws.insert(addresses);
  }
  EXPECT_GT(draws.size(), 1u);

  // The history stays bounded however many addresses fail.
  DialHistory many;
  for (std::uint32_t i = 0; i < private_chat::kMaxRememberedFailures + 10; ++i)
    private_chat::note_dial_failed(
        many, SocketAddress::v4({10, static_cast<std::uint8_t>(i >> 16),
                                 static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
                                1));
  EXPECT_EQ(many.failed.size(), private_chat::kMaxRememberedFailures);
  EXPECT_FALSE(many.failed.contains(SocketAddress::v4({10, 0, 0, 0}, 1))) << "the oldest goes";
}

TEST(DiscoveryRefresh, LeavesOutDeclinedNearbyAndFullRooms) {
  Host h;
  h.announce("bob", peer_account_tag(*h.service, h.bob), {kPeer1});
  h.announce("carol", peer_account_tag(*h.service, h.carol), {kPeer2});

  h.host_room({h.bob}, /*nearby=*/true);
  EXPECT_TRUE(h.pass().empty());

  const Uuid declined = h.host_room({h.bob, h.carol});
  h.room(declined, [&](HostedRoom& r) { return r.approvals.emplace(h.bob, std::nullopt); });
  EXPECT_EQ(h.pass(), (std::vector<DialJob>{{declined, h.carol, kPeer2}}));

  // An account with an answer but not invited is sought too.
  const Uuid answered = h.host_room({});
  h.room(answered, [&](HostedRoom& r) {
    records::Consent consent;
    return r.approvals.emplace(h.carol, consent);
  });
  EXPECT_EQ(h.pass(), (std::vector<DialJob>{{answered, h.carol, kPeer2}}));

  const Uuid full = h.host_room({h.bob});
  h.room(full, [&](HostedRoom& r) {
    for (std::uint8_t i = 0; i < 48; ++i) r.dialing.insert(SocketAddress::v4({127, 1, 0, i}, 1));
    return 0;
  });
  EXPECT_TRUE(h.pass().empty());
  h.room(full, [&](HostedRoom& r) {
    return r.dialing.erase(SocketAddress::v4({127, 1, 0, 0}, 1));
  });
  EXPECT_EQ(h.pass(), (std::vector<DialJob>{{full, h.bob, kPeer1}}));
}

TEST(DiscoveryRefresh, UnicastFindingsJoinOnceAndASlowWalkIsDropped) {
  testing::TestDnsServer dns;
  Host h(dns.address());
  const std::string service = "_pelnix-private._udp.corp.example.";
  const std::string instance = "0123456789abcdef0123456789abcdef." + service;
  dns.add(service, dns::type::PTR, *dns::Name::from_text(instance));
  dns.add(instance, dns::type::TXT,
          dns::TxtStrings{"account=" + peer_account_tag(*h.service, h.bob)});
  dns.add(instance, dns::type::SRV,
          dns::SrvData{0, 0, 4000, *dns::Name::from_text("h.corp.example.")});
  dns.add("h.corp.example.", dns::type::A, dns::Ipv4{127, 0, 0, 5});
  dns.add("h.corp.example.", dns::type::A, dns::Ipv4{127, 0, 0, 6});
  h.announce("bob", peer_account_tag(*h.service, h.bob), {kPeer1});  // also found by multicast
  const Uuid room = h.host_room({h.bob});
  auto dials = h.pass();
  std::sort(dials.begin(), dials.end(),
            [](const DialJob& a, const DialJob& b) { return a.address < b.address; });
  EXPECT_EQ(dials, (std::vector<DialJob>{{room, h.bob, kPeer1}, {room, h.bob, kPeer2}}));

  // A name server slower than the deadline: the pass goes on with what multicast found.
  h.room(room, [](HostedRoom& r) { return r.dialing.clear(), 0; });
  dns.set_delay(5s);
  auto pass = runtime::spawn(
      h.rt.executor(), refresh_lan_discovery(h.chat, *h.service,
                                             [&h](const DialJob& job) { h.dials.push_back(job); }));
  h.dials.clear();
  // Time moves on in small steps until the pass ends: the walk's deadline starts waiting
  // whenever the loaded machine gets there, and passes 3 s after.
  for (int i = 0; i < 4000 && !pass.finished(); ++i) {
    h.clock.advance(200ms);
    std::this_thread::sleep_for(5ms);
  }
  testing::run(h.rt, pass.wait());
  EXPECT_EQ(h.dials, (std::vector<DialJob>{{room, h.bob, kPeer1}}));
}

TEST(DiscoveryRefresh, RoomsAgeOutInThePass) {
  Host h;
  const Uuid room = h.host_room({h.bob});
  h.clock.advance(89s);
  h.pass();
  EXPECT_EQ(private_chat::lock_private_sessions(*h.chat)->hosted.count(room), 1u);
  h.clock.advance(1s);
  h.pass();
  EXPECT_EQ(private_chat::lock_private_sessions(*h.chat)->hosted.count(room), 0u);
}

TEST(DiscoveryRefresh, DialRunsTheSessionAndFreesTheAddress) {
  Host h;
  // The peer: a device of bob's account with a service of its own.
  const auto key = *generate_device_key();
  const auto bob_identity = *build_lan_tls_configs(h.bob, key, h.authority.credential(*key, h.bob));
  const auto hooks = testing::loopback_service_hooks(testing::free_udp_port());
  auto bob = *start_lan_service(h.rt.executor(), testing::loopback_scope(), *bob_identity, "prefix",
                                h.bob, &hooks);
  const Uuid room = h.host_room({h.bob});
  const auto peer = bob->addresses[0];
  h.room(room, [&](HostedRoom& r) { return r.dialing.insert(peer); });

  std::atomic<int> sessions = 0;
  DialSession session = [&](std::shared_ptr<PrivateChat>, SharedConnection connection,
                            QuicStreamPair, Uuid in) -> runtime::awaitable<void> {
    if (in == room && !connection->is_closed()) ++sessions;
    co_return;
  };
  // bob accepts like a supervisor does, and holds what it accepts.
  auto accepted = testing::run(
      h.rt,
      [](std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<PrivateChat> chat,
         const LanService* service, DialJob job,
         DialSession session) -> runtime::awaitable<std::optional<SharedConnection>> {
        auto executor = co_await runtime::asio::this_coro::executor;
        auto dial = runtime::spawn(executor, dial_lan_peer(chat, *service, job, session));
        auto incoming = co_await endpoint->accept();
        if (incoming) (void)co_await (*incoming)->handshake(3s);
        co_await dial.wait();
        co_return incoming;
      }(bob->endpoint, h.chat, h.service.get(), DialJob{room, h.bob, peer}, session));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(sessions, 1);
  EXPECT_TRUE(h.room(room, [](HostedRoom& r) { return r.dialing.empty(); }));

  // A device of another account than the one expected: no session, and the address is free again.
  h.room(room, [&](HostedRoom& r) { return r.dialing.insert(peer); });
  testing::run(h.rt, dial_lan_peer(h.chat, *h.service, DialJob{room, h.carol, peer}, session));
  EXPECT_EQ(sessions, 1);
  EXPECT_TRUE(h.room(room, [](HostedRoom& r) { return r.dialing.empty(); }));

  // Outside the allowed LAN; and a room that went away meanwhile.
  testing::run(
      h.rt,
      dial_lan_peer(h.chat, *h.service,
                    DialJob{Uuid::new_v4(), h.bob, SocketAddress::v4({8, 8, 8, 8}, 1)}, session));
  EXPECT_EQ(sessions, 1);
}

}  // namespace
}  // namespace pelnix::lan
