// The responder and whole LAN services on loopback, with a port and group of the test's own.

#include "core/lan/lan_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <thread>

#include "core/lan/discovery/dns_message.hpp"
#include "tests/support/mdns_loopback.hpp"
#include "tests/support/quic_fixture.hpp"

namespace pelnix::lan {
namespace {

using namespace std::chrono_literals;
using testing::loopback_interface;
using testing::loopback_mdns;

// Polls `done` for up to `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5000ms) {
  // The deadline comes from the steady clock, so a change of the wall clock can neither stretch
  // nor cut the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline: a condition that came true during the final 20 ms sleep
  // still counts, and with a limit of zero `done` is still asked once.
  return done();
}

ServiceAnnouncement announcement(const std::string& label, std::uint16_t port) {
  auto a = register_lan_service(label, label + ".local.", {{127, 0, 0, 1}}, port,
                                {"account=" + std::string(64, 'c')});
  return *a;
}

TEST(MdnsResponder, TwoRespondersFindEachOtherAndSayGoodbye) {
  runtime::Runtime rt(2, 1);
  // Both responders get the same port, because multicast between them arrives only where both
  // listen on the port it is sent to.
  const auto port = testing::free_udp_port();
  auto a = MdnsResponder::start(loopback_mdns(port));
  auto b = MdnsResponder::start(loopback_mdns(port));
  // Picks the error of the side that failed: when `a` started, the failure must be b's. The
  // message is evaluated only if the assertion fails.
  ASSERT_TRUE(a && b) << (a ? b.error().describe() : a.error().describe());
  EXPECT_EQ((*b)->local_port(), port);
  // b starts browsing before a announces itself under "aaaa", so b's stream is already open when
  // that announcement goes out.
  auto events = browse_lan_service(**b, {loopback_interface()}, announcement("bbbb", 4001));
  ASSERT_TRUE(events) << events.error().describe();
  auto a_events = browse_lan_service(**a, {loopback_interface()}, announcement("aaaa", 4000));
  ASSERT_TRUE(a_events);

  // The inner lambda captures nothing and takes the stream as a pointer parameter. Parameters are
  // copied into the coroutine frame, whereas captures would live in the temporary closure and
  // could be gone when the coroutine resumes.
  const auto next = [&](BrowseEvents& from) {
    return testing::run(rt, [](BrowseEvents* e) -> awaitable<std::optional<BrowseEvent>> {
      co_return co_await e->receive();
    }(&from));
  };
  // b also sees its own announcement on loopback; wait for a's.
  std::optional<BrowseEvent> seen;
  // Events with another name are skipped, for at most four reads, so a missing announcement can't
  // make the loop endless. The kind is left to the checks below.
  for (int i = 0; i < 4 && !(seen && seen->full_name == std::string("aaaa.") + kServiceType); ++i)
    seen = next(*events);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, BrowseEvent::Kind::Resolved);
  EXPECT_EQ(seen->full_name, std::string("aaaa.") + kServiceType);
  EXPECT_EQ(seen->port, 4000);
  EXPECT_EQ(seen->ipv4, (std::vector<Ipv4Address>{{127, 0, 0, 1}}));

  // The call itself only shows that the request was taken; its outcome arrives later through the
  // receiver and has to be true.
  auto answer = (*a)->unregister(std::string("aaaa.") + kServiceType);
  ASSERT_TRUE(answer);
  EXPECT_EQ(testing::run(rt,
                         [](runtime::Receiver<bool>* r) -> awaitable<std::optional<bool>> {
                           co_return co_await r->receive();
                         }(&*answer)),
            std::optional<bool>(true));
  // Other events may still be queued ahead of the removal, so up to eight are read. An ended
  // stream leaves the loop at once with `seen` empty, which the assertion below reports.
  for (int i = 0; i < 8; ++i) {
    seen = next(*events);
    if (!seen || (seen->kind == BrowseEvent::Kind::Removed &&
                  seen->full_name == std::string("aaaa.") + kServiceType))
      break;
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, BrowseEvent::Kind::Removed);

  // After shut-down every request is refused and the event stream ends.
  (*b)->shutdown();
  EXPECT_FALSE((*b)->confine({}));
  EXPECT_EQ((*b)->browse(kServiceType).error().message(), "The mDNS responder has stopped.");
  // Events from before the shut-down may come out first, so the stream is drained until the empty
  // optional that marks its end.
  for (int i = 0; i < 8 && seen; ++i) seen = next(*events);
  EXPECT_FALSE(seen);
}

// A plain DNS client on a loopback address of its own.
struct LegacyClient {
  // Owned by this object and closed in the destructor, so clients are built in place and not
  // copied.
  int fd = -1;
  explicit LegacyClient(Ipv4Address ip) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // The four bytes are already in network order, so they are copied as they are; INADDR_LOOPBACK
    // in `ask` is a host-order number and needs htonl.
    std::memcpy(&at.sin_addr, ip.data(), 4);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }
  ~LegacyClient() { ::close(fd); }
  void ask(std::uint16_t port) const {
    dns::Message q;
    // `answers` counts only replies that carry this id, which keeps other traffic out of the
    // count.
    q.id = 0x4242;
    q.questions.push_back(
        {*dns::Name::from_text(kServiceType), dns::type::PTR, dns::kClassIn, false});
    const auto bytes = *dns::write_message(q);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Answers that arrived, waiting up to `wait` for the first.
  int answers(std::chrono::milliseconds wait) const {
    int n = 0;
    std::array<std::uint8_t, 9000> buffer{};
    pollfd p{fd, POLLIN, 0};
    // While nothing has been counted, each poll may take the whole `wait`; after the first answer
    // the timeout drops to 0 and only what is already queued is read. With a `wait` of 0 ms this
    // is a plain look at the queue.
    while (::poll(&p, 1, n == 0 ? static_cast<int>(wait.count()) : 0) > 0) {
      const auto got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got <= 0) break;
      const auto m = dns::parse_message({buffer.data(), static_cast<std::size_t>(got)});
      // Packets that don't parse, have another id or hold no answers are passed over and don't end
      // the loop.
      if (m && m->id == 0x4242 && !m->answers.empty()) ++n;
    }
    return n;
  }
};

TEST(MdnsResponder, AnswersPlainDnsClientsOnTheLinkOnceASecond) {
  // Only 127.0.0.1 is on the responder's link here: 127.0.0.2 stands for an address off it.
  const auto port = testing::free_udp_port();
  auto r = MdnsResponder::start(loopback_mdns(port));
  ASSERT_TRUE(r) << r.error().describe();
  auto on_link = loopback_interface();
  on_link.prefix_length = 32;
  ASSERT_TRUE(browse_lan_service(**r, {on_link}, announcement("host", 4000)));

  // `near` and `other_port` share an address, so they show that the limit goes by address and port
  // together.
  const LegacyClient near({127, 0, 0, 1}), other_port({127, 0, 0, 1}), far({127, 0, 0, 2});
  // Asked until the instance is past its probes.
  ASSERT_TRUE(eventually(
      [&] {
        // Asks anew on each round, since a query sent during the probes gets no answer later. The
        // answer that ends the wait also opens the one-second window that the next query from
        // `near` has to fall into.
        near.ask(port);
        return near.answers(200ms) > 0;
      },
      10s));
  // The responder takes packets in order and answers each at once, so once a later query's
  // answer is here, an answer to an earlier one would have come too.
  far.ask(port);
  near.ask(port);  // again within the second
  other_port.ask(port);
  EXPECT_EQ(other_port.answers(5000ms), 1)
      << "another port of the same host is another destination";
  EXPECT_EQ(near.answers(0ms), 0) << "the same destination within a second";
  EXPECT_EQ(far.answers(0ms), 0) << "an address off the link";
  // After a second the same destination is answered again.
  std::this_thread::sleep_for(1100ms);
  near.ask(port);
  EXPECT_EQ(near.answers(5000ms), 1);
}

// Both sides share one authority, so their credentials have the same issuer, and one mDNS port, so
// they hear each other. Tests declare the pair before the sides: the services are then destroyed
// before the runtime they run on.
struct ServicePair {
  runtime::Runtime rt{2, 1};
  pelnix::testing::TestAuthority authority;
  std::uint16_t mdns_port = testing::free_udp_port();

  struct Side {
    Uuid account = Uuid::new_v4();
    std::shared_ptr<const LanIdentity> identity;
    std::unique_ptr<LanService> service;
  };

  LanServiceTestHooks hooks() const { return testing::loopback_service_hooks(mdns_port); }
  // Each call makes a new device key and a random account, has the authority issue a credential
  // that ties them together, and starts a service on loopback with the result. Two sides therefore
  // never share a key or an account tag.
  Side start() {
    Side side;
    const auto key = *generate_device_key();
    side.identity =
        *build_lan_tls_configs(side.account, key, authority.credential(*key, side.account));
    const auto h = hooks();
    auto started = start_lan_service(rt.executor(), testing::loopback_scope(), *side.identity,
                                     "https://chat.example/", side.account, &h);
    EXPECT_TRUE(started) << started.error().describe();
    side.service = std::move(*started);
    return side;
  }
};

TEST(LanService, ServicesAnnounceFindAndDialEachOther) {
  ServicePair pair;
  auto a = pair.start();
  auto b = pair.start();
  ASSERT_TRUE(a.service && b.service);
  const auto& sa = *a.service;
  EXPECT_EQ(sa.service_name.size(), 60u);
  // The instance label is derived from the key digest, so a device keeps its service name for as
  // long as it keeps its key.
  EXPECT_EQ(sa.service_name,
            discovery_instance(a.identity->key_digest).to_simple() + "." + kServiceType);
  ASSERT_EQ(sa.addresses.size(), 1u);
  EXPECT_EQ(sa.addresses[0], sa.endpoint->local_address());
  EXPECT_FALSE(sa.resolver) << "no discovery domain, no resolver";
  EXPECT_TRUE(lan_discovery_running(sa));
  // The tag depends on the server text as well as the account, so this must be the same text that
  // `start` passes to the service.
  EXPECT_EQ(peer_account_tag(sa, b.account),
            discovery_account_tag("https://chat.example/", b.account));

  // Each finds the other's announcement with its tag and address.
  const auto found = [](const LanService& in, const LanService& of, const Uuid& account) {
    // The table is looked at only inside the callback, because discovery goes on changing it; a
    // bool is handed out and not the iterator.
    return in.records->with([&](const DiscoveryTable& t) {
      const auto it = t.find(of.service_name);
      return it != t.end() &&
             it->second.account_tag == discovery_account_tag("https://chat.example/", account) &&
             it->second.addresses == of.addresses;
    });
  };
  EXPECT_TRUE(eventually(
      [&] { return found(sa, *b.service, b.account) && found(*b.service, sa, a.account); }));
  // Both addresses are on loopback and in scope; a's own is turned down because it is its own.
  EXPECT_TRUE(sa.usable_peer(b.service->addresses[0]));
  EXPECT_FALSE(sa.usable_peer(sa.addresses[0]));

  const auto dialed = testing::run(
      pair.rt,
      connect_lan_peer(b.service->addresses[0], sa, a.identity, peer_host_name(b.account)));
  ASSERT_TRUE(dialed) << dialed.error().describe();
  (*dialed)->close(0, {});
  const auto outside =
      testing::run(pair.rt, connect_lan_peer(SocketAddress::v4({192, 168, 1, 2}, 4000), sa,
                                             a.identity, peer_host_name(b.account)));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "This device is outside the allowed LAN.");

  // Stopping: the endpoint closed, then the goodbye and the endpoint's idleness awaited (the
  // stop path bounds this by 500 ms); the goodbye removes b from a's table, and shut-down ends
  // discovery.
  b.service->endpoint->close(1, {});
  const auto stopping = std::chrono::steady_clock::now();
  testing::run(pair.rt, wait_lan_service_idle(*b.service));
  const auto took = std::chrono::steady_clock::now() - stopping;
  // The time is only printed, not checked, so a slow machine doesn't fail the test.
  std::cout << "[ measure ] goodbye sent and endpoint idle after "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
  // Sending the goodbye and a's handling of it are separate steps, so the entry may outlive the
  // wait above for a moment.
  EXPECT_TRUE(eventually([&] {
    return sa.records->with(
        [&](const DiscoveryTable& t) { return !t.contains(b.service->service_name); });
  }));
  shutdown_lan_service(*b.service);
  shutdown_lan_service(*b.service);  // a second time changes nothing
  EXPECT_TRUE(eventually([&] { return !lan_discovery_running(*b.service); }));
}

TEST(LanService, FixedPortInUseFailsTheStart) {
  ServicePair pair;
  auto a = pair.start();
  ASSERT_TRUE(a.service);
  auto h = pair.hooks();
  // The address includes the port a's endpoint holds, so the second start has to bind exactly what
  // is taken.
  h.bind_address = a.service->addresses[0];
  const auto again = start_lan_service(pair.rt.executor(), testing::loopback_scope(), *a.identity,
                                       "p", a.account, &h);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().describe().find("in use"), std::string::npos) << again.error().describe();
}

TEST(LanService, AdvertisedAddresses) {
  const auto iface = [](std::uint8_t last) {
    LanInterface i;
    i.address = SocketAddress::v4({10, 0, 0, last}, 0);
    return i;
  };
  const std::vector<LanInterface> interfaces = {iface(1), iface(2)};
  // A wildcard bind advertises every interface, a specific one just its own address, and an
  // address no interface has gives an empty list. The results carry port 0 even when the bound
  // port is 45000.
  EXPECT_EQ(collect_advertised_addresses(interfaces, SocketAddress::v4({0, 0, 0, 0}, 0)),
            (std::vector<SocketAddress>{SocketAddress::v4({10, 0, 0, 1}, 0),
                                        SocketAddress::v4({10, 0, 0, 2}, 0)}));
  EXPECT_EQ(collect_advertised_addresses(interfaces, SocketAddress::v4({10, 0, 0, 2}, 45000)),
            (std::vector<SocketAddress>{SocketAddress::v4({10, 0, 0, 2}, 0)}));
  EXPECT_TRUE(
      collect_advertised_addresses(interfaces, SocketAddress::v4({10, 0, 0, 3}, 0)).empty());
}

}  // namespace
}  // namespace pelnix::lan
