// LAN services in network namespaces made by the test: multicast discovery on a bridged LAN of
// three devices, a device whose one interface carries several addresses, a host that claims
// another device's name, and company mode with unicast DNS-SD, a name server of the test's own
// and a second interface outside the allowed LAN that must hear nothing; floods of fake devices,
// also ones that copy a known account's tag.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <span>

#include "core/lan/lan_sites.hpp"
#include "core/private_chat/discovery_refresh.hpp"
#include "core/private_chat/outgoing.hpp"
#include "core/private_chat/private_chat.hpp"
#include "tests/integration/lan/lan_traffic.hpp"
#include "tests/integration/lan/namespaces.hpp"
#include "tests/integration/lan/private_devices.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/quic_fixture.hpp"
#include "tests/support/test_dns_server.hpp"

namespace pelnix::lan {
namespace {

using namespace std::chrono_literals;
using private_chat::DialJob;
using private_chat::refresh_lan_discovery;
using testing::NamespaceLan;
namespace type = dns::type;

const std::string kPrefix = "https://chat.example/";

using pelnix::testing::eventually;

LanEnvironment environment(std::map<std::string, std::string> variables) {
  return {[variables](const char* name) -> std::optional<std::string> {
            const auto it = variables.find(name);
            if (it == variables.end()) return std::nullopt;
            return it->second;
          },
          list_host_interfaces};
}

struct Node {
  Uuid account = Uuid::new_v4();
  std::shared_ptr<const LanIdentity> identity;
  std::unique_ptr<LanService> service;

  bool sees(const Node& other) const {
    return service->records->with([&](const DiscoveryTable& t) {
      const auto it = t.find(other.service->service_name);
      return it != t.end() && it->second.addresses == other.service->addresses &&
             it->second.account_tag == discovery_account_tag(kPrefix, other.account);
    });
  }
};

struct Lan {
  std::unique_ptr<NamespaceLan> lan;
  runtime::Runtime rt{2, 1};
  pelnix::testing::TestAuthority authority;

  Node start(int device, const LanEnvironment& env, const LanServiceTestHooks& hooks,
             const Uuid& account = Uuid::new_v4()) {
    Node node;
    node.account = account;
    const auto key = *generate_device_key();
    node.identity =
        *build_lan_tls_configs(node.account, key, authority.credential(*key, node.account));
    node.service = lan->in(device, [&]() -> std::unique_ptr<LanService> {
      if (!testing::in_test_namespace()) return nullptr;
      auto scope = lan_settings_from_env(env);
      EXPECT_TRUE(scope) << scope.error().describe();
      if (!scope) return nullptr;
      auto service =
          start_lan_service(rt.executor(), *scope, *node.identity, kPrefix, node.account, &hooks);
      EXPECT_TRUE(service) << service.error().describe();
      return service ? std::move(*service) : nullptr;
    });
    return node;
  }

  // `from` dials `to` and `to` accepts; the dialer's view of the peer's account.
  Result<Uuid> dial(const Node& from, const Node& to) {
    return testing::run(
        rt,
        [](const LanService* a, std::shared_ptr<const LanIdentity> id, const LanService* b,
           Uuid account) -> awaitable<Result<Uuid>> {
          auto executor = co_await runtime::asio::this_coro::executor;
          auto accepting = std::make_shared<std::optional<SharedConnection>>();
          auto acceptor =
              runtime::spawn(executor, [endpoint = b->endpoint, accepting]() -> awaitable<void> {
                auto incoming = co_await endpoint->accept();
                if (incoming) (void)co_await (*incoming)->handshake(3s);
                *accepting = incoming;
              });
          PELNIX_CO_TRY_ASSIGN(connection, co_await connect_lan_peer(b->addresses[0], *a, id,
                                                                     peer_host_name(account)));
          co_await acceptor.wait();
          PELNIX_CO_TRY_ASSIGN(peer, peer_device_identity(*connection));
          connection->close(0, {});
          co_return peer.account;
        }(from.service.get(), from.identity, to.service.get(), to.account));
  }
};

TEST(LanDiscoveryNamespaces, ThreeDevicesFindEachOtherSayGoodbyeAndExpire) {
  Lan l;
  std::string reason;
  l.lan = NamespaceLan::create(3, reason);
  if (!l.lan) GTEST_SKIP() << reason;
  LanServiceTestHooks hooks;
  hooks.host_ttl = 4;  // so that a vanished device expires within seconds
  const auto env = environment({});
  const auto started = std::chrono::steady_clock::now();
  std::vector<Node> nodes;
  for (int i = 0; i < 3; ++i) nodes.push_back(l.start(i, env, hooks));
  for (const auto& n : nodes) ASSERT_TRUE(n.service);
  EXPECT_EQ(nodes[0].service->addresses,
            (std::vector<SocketAddress>{SocketAddress::v4(
                {10, 77, 0, 1}, nodes[0].service->endpoint->local_address().port)}));

  const auto all_seen = [&] {
    for (const auto& a : nodes)
      for (const auto& b : nodes)
        if (&a != &b && !a.sees(b)) return false;
    return true;
  };
  ASSERT_TRUE(eventually(all_seen, 5s));
  std::cout << "[ measure ] three devices found each other in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";

  const auto dialed = l.dial(nodes[0], nodes[1]);
  ASSERT_TRUE(dialed) << dialed.error().describe();
  EXPECT_EQ(*dialed, nodes[1].account);

  // A plain DNS client's one-shot queries (another implementation than ours) get our answers.
  // It takes answers only from the address it asked, so it asks the device itself.
  const std::string dig = "dig +short +time=2 +tries=2 -p 5353 @10.77.0.1 ";
  const auto& name0 = nodes[0].service->service_name;
  const std::string host0 = name0.substr(0, 32) + ".local.";
  EXPECT_EQ(l.lan->output(2, dig + name0 + " SRV"),
            "0 0 " + std::to_string(nodes[0].service->addresses[0].port) + " " + host0 + "\n");
  EXPECT_EQ(l.lan->output(2, dig + host0 + " A"), "10.77.0.1\n");
  EXPECT_EQ(l.lan->output(2, dig + name0 + " TXT"),
            "\"account=" + discovery_account_tag(kPrefix, nodes[0].account) + "\"\n");
  EXPECT_EQ(l.lan->output(2, dig + kServiceType + " PTR"), name0 + "\n")
      << "each device answers for itself";

  // A goodbye removes the device at once; a device whose link went down, at expiry.
  testing::run(l.rt, withdraw_lan_announcement(*nodes[2].service));
  EXPECT_TRUE(eventually([&] { return !nodes[0].sees(nodes[2]) && !nodes[1].sees(nodes[2]); }, 2s));
  ASSERT_TRUE(l.lan->link(1, false));
  const auto down = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return !nodes[0].sees(nodes[1]); }, 8s));
  std::cout << "[ measure ] a device whose link went down was removed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - down)
                   .count()
            << " ms (address lifetime 4 s)\n";
}

TEST(LanDiscoveryNamespaces, AnInterfaceWithSeveralAddressesAnnouncesThemAll) {
  Lan l;
  std::string reason;
  l.lan = NamespaceLan::create(2, reason);
  if (!l.lan) GTEST_SKIP() << reason;
  // Device 0's one interface also carries a secondary address and a link-local one.
  ASSERT_TRUE(l.lan->run(0, "ip addr add 10.77.0.101/24 dev lan0"));
  ASSERT_TRUE(l.lan->run(0, "ip addr add 169.254.7.1/16 dev lan0"));
  const auto env = environment({});
  Node a = l.start(0, env, {});
  Node b = l.start(1, env, {});
  ASSERT_TRUE(a.service && b.service);
  const auto port = a.service->endpoint->local_address().port;
  EXPECT_EQ(a.service->addresses,
            (std::vector<SocketAddress>{SocketAddress::v4({10, 77, 0, 1}, port),
                                        SocketAddress::v4({10, 77, 0, 101}, port),
                                        SocketAddress::v4({169, 254, 7, 1}, port)}));
  EXPECT_TRUE(eventually([&] { return a.sees(b) && b.sees(a); }, 5s));
}

TEST(LanDiscoveryNamespaces, AHostClaimingADevicesNameDoesNotHideIt) {
  Lan l;
  std::string reason;
  l.lan = NamespaceLan::create(3, reason);
  if (!l.lan) GTEST_SKIP() << reason;
  const auto env = environment({});
  Node a = l.start(0, env, {});
  ASSERT_TRUE(a.service);

  // Device 2 claims a's instance with another port and host, every 500 ms, from the moment a
  // starts to probe.
  dns::Message claim;
  claim.flags = dns::Message::kResponse | dns::Message::kAuthoritative;
  claim.answers.push_back(
      {*dns::Name::from_text(a.service->service_name), type::SRV, dns::kClassIn, true, 120,
       dns::SrvData{0, 0, static_cast<std::uint16_t>(a.service->addresses[0].port + 1),
                    *dns::Name::from_text("rogue.local.")}});
  const testing::Announcer claiming(*l.lan, 2, {{0, 0, 0, 0}}, {*dns::write_message(claim)});
  ASSERT_TRUE(claiming.ok());
  std::this_thread::sleep_for(2s);

  // A device that starts browsing while the claims go on still finds a, as a announces it.
  Node b = l.start(1, env, {});
  ASSERT_TRUE(b.service);
  EXPECT_TRUE(eventually([&] { return b.sees(a); }, 5s));
}

// Frames of IPv4 UDP from `source` that a packet socket on the interface has seen.
int count_udp_from(int packet_socket, const std::array<std::uint8_t, 4>& source) {
  int n = 0;
  std::array<std::uint8_t, 2048> frame{};
  for (;;) {
    const auto got = ::recv(packet_socket, frame.data(), frame.size(), MSG_DONTWAIT);
    if (got < 0) return n;
    if (static_cast<std::size_t>(got) < sizeof(iphdr)) continue;
    iphdr ip{};
    std::memcpy(&ip, frame.data(), sizeof ip);
    if (ip.protocol == IPPROTO_UDP && std::memcmp(&ip.saddr, source.data(), 4) == 0) ++n;
  }
}

// Multicast dropped both ways at the device, as on a company LAN that does not carry it.
bool drop_multicast(NamespaceLan& lan, int device) {
  return lan.run(
      device,
      "nft 'add table ip nomc; add chain ip nomc out { type filter hook output priority 0; }; "
      "add chain ip nomc in { type filter hook input priority 0; }; "
      "add rule ip nomc out ip daddr 224.0.0.0/4 drop; add rule ip nomc in ip daddr 224.0.0.0/4 "
      "drop'");
}

// The company's DNS-SD records of a node under corp.example., at port 45000.
void publish(testing::TestDnsServer& dns, const Node& n) {
  const std::string service = "_pelnix-private._udp.corp.example.";
  const std::string label = n.service->service_name.substr(0, 32);
  const std::string host = label + ".corp.example.";
  dns.add(service, type::PTR, *dns::Name::from_text(label + "." + service));
  dns.add(label + "." + service, type::TXT,
          dns::TxtStrings{"account=" + discovery_account_tag(kPrefix, n.account)});
  dns.add(label + "." + service, type::SRV, dns::SrvData{0, 0, 45000, *dns::Name::from_text(host)});
  const auto ip = n.service->addresses[0].ip;
  dns.add(host, type::A, dns::Ipv4{ip[0], ip[1], ip[2], ip[3]});
}

// The private chat of `host`, hosting room `room` that invites `invited`.
std::shared_ptr<private_chat::PrivateChat> hosting(const Node& host, const Uuid& room,
                                                   const Uuid& invited) {
  private_chat::PrivateChatParts parts;
  parts.account = {host.account, "a"};
  parts.identity = host.identity;
  parts.advertised = host.service->addresses;
  parts.dismissed = private_chat::make_dismissed_rooms();
  auto chat = std::make_shared<private_chat::PrivateChat>(std::move(parts));
  private_chat::HostedRoom hosted;
  hosted.room.id = room;
  hosted.room.invited = {invited};
  hosted.log.last_activity = chat->clock().now();
  private_chat::lock_private_sessions(*chat)->hosted.emplace(room, std::move(hosted));
  return chat;
}

TEST(LanDiscoveryNamespaces, CompanyModeFindsAndDialsByUnicastAndStaysInsideTheAllowedLan) {
  Lan l;
  std::string reason;
  l.lan = NamespaceLan::create(3, reason);
  if (!l.lan) GTEST_SKIP() << reason;
  // Device 0 has a second interface outside the company network.
  const std::string side = l.lan->add_side_link(0, "192.168.88.1/24", "192.168.88.2/24");
  ASSERT_FALSE(side.empty());
  const int packets =
      NamespaceLan::in_namespace(side, [] { return testing::open_packet_socket("out0"); });
  ASSERT_GE(packets, 0);

  // The name server on device 2.
  auto dns = l.lan->in(2, [] {
    return std::make_unique<testing::TestDnsServer>(SocketAddress::v4({10, 77, 0, 3}, 53));
  });
  const auto env = environment({{"PELNIX_LAN_SITE_SUBNETS", "10.77.0.0/24"},
                                {"PELNIX_LAN_PORT", "45000"},
                                {"PELNIX_LAN_DISCOVERY_DOMAIN", "Corp.Example."}});
  // Multicast is dropped on the company LAN, so what is found is found by unicast.
  for (int device : {0, 1}) ASSERT_TRUE(drop_multicast(*l.lan, device));
  LanServiceTestHooks hooks;
  hooks.name_servers = {dns->address()};
  Node a = l.start(0, env, hooks);
  Node b = l.start(1, env, hooks);
  ASSERT_TRUE(a.service && b.service);
  EXPECT_EQ(a.service->addresses,
            (std::vector<SocketAddress>{SocketAddress::v4({10, 77, 0, 1}, 45000)}));
  ASSERT_TRUE(a.service->resolver);

  for (const Node* n : {&a, &b}) publish(*dns, *n);

  const auto sites = testing::run(l.rt, discover_lan_sites(*a.service, std::nullopt));
  ASSERT_TRUE(sites) << sites.error().describe();
  ASSERT_EQ(sites->size(), 1u);
  const auto b_id = *instance_id_from_name(b.service->service_name, kServiceType);
  EXPECT_EQ(sites->at(b_id).addresses,
            (std::set<SocketAddress>{SocketAddress::v4({10, 77, 0, 2}, 45000)}));
  EXPECT_TRUE(a.service->records->with([](const DiscoveryTable& t) { return t.size() <= 1; }))
      << "only its own, if any";

  // A room waiting for b's account: one dial, to b's address, and it connects.
  const Uuid room = Uuid::new_v4();
  const auto chat = hosting(a, room, b.account);
  std::vector<DialJob> jobs;
  testing::run(
      l.rt, refresh_lan_discovery(chat, *a.service, [&](const DialJob& j) { jobs.push_back(j); }));
  ASSERT_EQ(jobs,
            (std::vector<DialJob>{{room, b.account, SocketAddress::v4({10, 77, 0, 2}, 45000)}}));
  const auto dialed = l.dial(a, b);
  ASSERT_TRUE(dialed) << dialed.error().describe();
  EXPECT_EQ(*dialed, b.account);

  // Questions from outside the allowed LAN get no answer.
  const bool answered = NamespaceLan::in_namespace(side, [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    dns::Message q;
    q.questions.push_back({*dns::Name::from_text(kServiceType), type::PTR, dns::kClassIn, true});
    const auto bytes = *dns::write_message(q);
    const in_addr via{htonl(0xC0A85802)};  // 192.168.88.2
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    for (const auto& to :
         {SocketAddress::v4({192, 168, 88, 1}, 5353), SocketAddress::v4({224, 0, 0, 251}, 5353)}) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(to.port);
      std::memcpy(&addr.sin_addr, to.ip.data(), 4);
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    pollfd p{fd, POLLIN, 0};
    const bool got = ::poll(&p, 1, 1500) > 0;
    ::close(fd);
    return got;
  });
  EXPECT_FALSE(answered);

  // A name server slower than the deadline, with nothing found by multicast.
  dns->set_delay(3500ms);
  const auto slow_start = std::chrono::steady_clock::now();
  const auto slow = testing::run(l.rt, discover_lan_sites(*a.service, std::nullopt));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "Site discovery failed.");
  EXPECT_LT(std::chrono::steady_clock::now() - slow_start, 3500ms);

  shutdown_lan_service(*a.service);
  shutdown_lan_service(*b.service);
  EXPECT_EQ(count_udp_from(packets, {192, 168, 88, 1}), 0)
      << "nothing left through the interface outside the scope";
  // The count itself works: one datagram sent there on purpose is seen.
  l.lan->in(0, [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0xC0A85802);
    ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return 0;
  });
  EXPECT_TRUE(eventually(
      [&, seen = 0]() mutable {
        return (seen += count_udp_from(packets, {192, 168, 88, 1})) == 1;
      },
      2s));
  ::close(packets);
}

// UDP datagrams with any source address and port, as a host that forges them sends them.
class RawUdp {
 public:
  explicit RawUdp(int fd) : fd_(fd) {}
  ~RawUdp() { ::close(fd_); }
  static int open() { return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); }
  // The bytes sent, headers included.
  std::size_t send(const SocketAddress& from, const SocketAddress& to,
                   std::span<const std::uint8_t> payload) const {
    std::vector<std::uint8_t> packet(28 + payload.size());
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 255;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    std::memcpy(&ip.saddr, from.ip.data(), 4);
    std::memcpy(&ip.daddr, to.ip.data(), 4);
    std::memcpy(packet.data(), &ip, sizeof ip);
    const std::uint16_t udp[4] = {htons(from.port), htons(to.port),
                                  htons(static_cast<std::uint16_t>(8 + payload.size())), 0};
    std::memcpy(packet.data() + 20, udp, 8);
    std::memcpy(packet.data() + 28, payload.data(), payload.size());
    sockaddr_in at{};
    at.sin_family = AF_INET;
    std::memcpy(&at.sin_addr, to.ip.data(), 4);
    const auto n =
        ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  int fd_;
};

// Counts the bytes of the IPv4 UDP datagrams from port 5353 of `sources` to `destination` that
// arrive at an interface.
class ArrivalCounter {
 public:
  ArrivalCounter(int packet_socket, std::vector<std::array<std::uint8_t, 4>> sources,
                 std::array<std::uint8_t, 4> destination)
      : watcher_(packet_socket,
                 [this, sources = std::move(sources), destination](const testing::UdpSeen& seen) {
                   if (seen.source_port == 5353 && seen.destination == destination &&
                       std::ranges::find(sources, seen.source) != sources.end())
                     bytes_ += seen.length;
                 }) {}
  std::size_t bytes() const { return bytes_; }

 private:
  std::atomic<std::size_t> bytes_{0};
  testing::UdpWatcher watcher_;
};

// Sends `packets` over `duration` at an even rate, in bursts every 10 ms; the bytes sent.
template <class Packet>
std::size_t paced(int packets, std::chrono::milliseconds duration, Packet packet) {
  const int slots = static_cast<int>(duration / 10ms);
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  for (int slot = 0, i = 0; slot < slots; ++slot) {
    for (const int end = (slot + 1) * packets / slots; i < end; ++i) sent += packet(i);
    std::this_thread::sleep_until(start + (slot + 1) * 10ms);
  }
  return sent;
}

TEST(LanDiscoveryNamespaces, QueriesFromAnyAddressDrawNoMoreThanTheyCost) {
  // Devices 0 and 1 run the service; device 2 floods them with questions, once from its own
  // address, once with the address of device 3, which stays silent, and once with an address
  // of a network that device 0 reaches through a second link, where a host listens.
  Lan l;
  std::string reason;
  l.lan = NamespaceLan::create(4, reason);
  if (!l.lan) GTEST_SKIP() << reason;
  const std::string side = l.lan->add_side_link(0, "10.77.9.1/24", "10.77.9.2/24");
  ASSERT_FALSE(side.empty());
  // A multi-homed host often filters sources loosely; with a strict filter the kernel would
  // drop the forged off-link source before the responder saw it.
  ASSERT_TRUE(
      l.lan->run(0, "sysctl -qw net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.lan0.rp_filter=2"));
  const auto env = environment({});
  Node a = l.start(0, env, {});
  Node b = l.start(1, env, {});
  ASSERT_TRUE(a.service && b.service);
  ASSERT_TRUE(eventually([&] { return a.sees(b) && b.sees(a); }, 10s));

  const int raw = l.lan->in(2, [] { return RawUdp::open(); });
  ASSERT_GE(raw, 0);
  const RawUdp attacker(raw);
  dns::Message question;
  question.questions.push_back(
      {*dns::Name::from_text(kServiceType), type::PTR, dns::kClassIn, false});
  const auto legacy = *dns::write_message(question);
  question.questions[0].unicast_response = true;
  const auto qu = *dns::write_message(question);
  const auto group = SocketAddress::v4({224, 0, 0, 251}, 5353);
  const std::vector<std::array<std::uint8_t, 4>> devices = {
      {10, 77, 0, 1}, {10, 77, 0, 2}, {10, 77, 9, 1}};

  struct Case {
    const char* what;
    std::array<std::uint8_t, 4> source;
    std::function<int()> listener;  // where answers to it would arrive
    bool off_link;
  };
  const Case cases[] = {
      {"its own address",
       {10, 77, 0, 3},
       [&] { return l.lan->in(2, [] { return testing::open_packet_socket("lan0"); }); },
       false},
      {"a silent host's address on the link",
       {10, 77, 0, 4},
       [&] { return l.lan->in(3, [] { return testing::open_packet_socket("lan0"); }); },
       false},
      {"an address off the link",
       {10, 77, 9, 2},
       [&] {
         return NamespaceLan::in_namespace(side,
                                           [] { return testing::open_packet_socket("out0"); });
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = c.listener();
    ASSERT_GE(fd, 0);
    std::size_t sent = 0, answered = 0;
    {
      const ArrivalCounter counter(fd, devices, c.source);
      // 10,000 queries a second for two seconds: legacy ones from ports of their own and ones
      // that ask for unicast answers from port 5353.
      sent = paced(20'000, 2000ms, [&](int i) {
        const bool plain = i % 2 == 0;
        const auto from = SocketAddress::v4(
            c.source, plain ? static_cast<std::uint16_t>(20'000 + i % 30'000) : 5353);
        return attacker.send(from, group, plain ? legacy : qu);
      });
      std::this_thread::sleep_for(500ms);  // answers still under way
      answered = counter.bytes();
    }
    std::cout << "[ measure ] queries from " << c.what << ": " << sent << " bytes sent, "
              << answered << " bytes of answers arrived there ("
              << static_cast<double>(answered) / static_cast<double>(sent) << "x)\n";
    if (c.off_link)
      EXPECT_EQ(answered, 0u);
    else
      EXPECT_LE(static_cast<double>(answered), 1.5 * static_cast<double>(sent));
  }
  // A plain DNS client still gets its answer.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(l.lan->output(2, "dig +short +time=2 +tries=2 -p 5353 @10.77.0.1 " +
                                 std::string(kServiceType) + " PTR"),
            a.service->service_name + "\n");
}

// The announcements of `count` fake devices, as whole as a real one's (pointer, SRV, TXT with a
// valid account tag, address), four to a packet that fits the link without fragments. Fake i
// copies the tag `tags[i % tags.size()]`; without tags each has one of its own.
std::vector<std::vector<std::uint8_t>> fake_announcements(
    int count, const std::vector<std::string>& tags = {}) {
  const auto type_name = *dns::Name::from_text(kServiceType);
  std::vector<std::vector<std::uint8_t>> out;
  for (int first = 0; first < count; first += 4) {
    dns::Message m;
    m.flags = dns::Message::kResponse | dns::Message::kAuthoritative;
    for (int i = first; i < std::min(count, first + 4); ++i) {
      const std::string label = Uuid::new_v4().to_simple();
      auto instance = type_name;
      instance.labels.insert(instance.labels.begin(), label);
      const auto host = *dns::Name::from_text(label + ".local.");
      m.answers.push_back({type_name, type::PTR, dns::kClassIn, false, 4500, instance});
      m.answers.push_back(
          {instance, type::SRV, dns::kClassIn, true, 120, dns::SrvData{0, 0, 45000, host}});
      m.answers.push_back(
          {instance, type::TXT, dns::kClassIn, true, 4500,
           dns::TxtStrings{"account=" + (tags.empty()
                                             ? discovery_account_tag(kPrefix, Uuid::new_v4())
                                             : tags[static_cast<std::size_t>(i) % tags.size()])}});
      m.answers.push_back({host, type::A, dns::kClassIn, true, 120,
                           dns::Ipv4{10, 77, 0, static_cast<std::uint8_t>(100 + i % 100)}});
    }
    out.push_back(*dns::write_message(m));
  }
  return out;
}

TEST(LanDiscoveryNamespaces, AFloodOfFakeDevicesHidesNoRealOne) {
  // Device 2 announces 570 fake devices again every second; device 1 starts during the flood
  // and device 0 must list it.
  struct Case {
    const char* what;
    bool forged;  // the fakes come from a hundred addresses of the link, else from device 2's own
    bool known;   // device 1's account is one that device 0's user knows
  };
  const Case cases[] = {
      {"a known account's device, fakes from a hundred forged addresses", true, true},
      {"an unknown account's device, fakes from one address", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lan l;
    std::string reason;
    l.lan = NamespaceLan::create(3, reason);
    if (!l.lan) GTEST_SKIP() << reason;
    const auto env = environment({});
    Node a = l.start(0, env, {});
    ASSERT_TRUE(a.service);
    const Uuid b_account = Uuid::new_v4();
    if (c.known) {
      ASSERT_TRUE(favour_lan_accounts(*a.service, {b_account}));
    }

    const int raw = l.lan->in(2, [] { return RawUdp::open(); });
    ASSERT_GE(raw, 0);
    const RawUdp flooder(raw);
    const auto packets = fake_announcements(570);
    std::size_t bytes = 0;
    for (const auto& p : packets) {
      ASSERT_LE(p.size() + 28, 1500u);
      bytes += p.size() + 28;
    }
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      while (!stop) {
        // Spread over half a second, so that what arrives is not only the head of each burst.
        const auto round = std::chrono::steady_clock::now();
        paced(static_cast<int>(packets.size()), 500ms, [&](int i) {
          const std::array<std::uint8_t, 4> from =
              c.forged
                  ? std::array<std::uint8_t, 4>{10, 77, 0, static_cast<std::uint8_t>(100 + i % 100)}
                  : std::array<std::uint8_t, 4>{10, 77, 0, 3};
          return flooder.send(SocketAddress::v4(from, 5353),
                              SocketAddress::v4({224, 0, 0, 251}, 5353),
                              packets[static_cast<std::size_t>(i)]);
        });
        std::this_thread::sleep_until(round + 1s);
      }
    });
    const std::size_t fill = c.forged ? kMaxDiscoveryRecords : kMdnsMaxInstancesPerSource;
    const auto listed = [&] {
      return a.service->records->with([](const DiscoveryTable& t) { return t.size(); });
    };
    EXPECT_TRUE(eventually([&] { return listed() >= fill; }, 10s)) << listed() << " listed";
    std::cout << "[ measure ] " << packets.size() << " packets, " << bytes << " bytes a round; "
              << listed() << " fakes listed\n";

    // Device 1, with its own account, starts while the flood goes on.
    Node b;
    const auto key = *generate_device_key();
    b.account = b_account;
    b.identity = *build_lan_tls_configs(b.account, key, l.authority.credential(*key, b.account));
    const auto started = std::chrono::steady_clock::now();
    b.service = l.lan->in(1, [&]() -> std::unique_ptr<LanService> {
      auto scope = lan_settings_from_env(env);
      if (!scope) return nullptr;
      auto service =
          start_lan_service(l.rt.executor(), *scope, *b.identity, kPrefix, b.account, nullptr);
      return service ? std::move(*service) : nullptr;
    });
    ASSERT_TRUE(b.service);
    const bool seen = eventually([&] { return a.sees(b); }, 20s);
    const auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    flood.join();
    EXPECT_TRUE(seen);
    std::cout
        << "[ measure ] " << c.what << ": listed "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms after it started (its first announcement comes some 0.75 to 1 s after the start)\n";
    EXPECT_LE(listed(), kMaxDiscoveryRecords);
  }
}

TEST(LanDiscoveryNamespaces, CopiesOfAKnownAccountsTagHideNoDeviceOfIt) {
  // Device 2 announces 640 fake devices with the tag of bob's account from 20 forged addresses,
  // in one burst, again and again; alice (device 0) knows bob and hosts a room that invites him.
  // Bob's device (1) starts after a burst: alice lists it and it is offered the room. Once it
  // proved itself, by alice's dial or by a dial of its own that alice accepts, the next burst
  // leaves it listed.
  using private_chat::testing::PrivateDevices;
  using Steady = std::chrono::steady_clock;
  std::string reason;
  auto devices = PrivateDevices::create({"alice", "bob", "mallory"}, reason);
  if (!devices) GTEST_SKIP() << reason;
  auto alice = devices->start(0);
  ASSERT_TRUE(alice);
  const records::User bob_user = devices->user(1);
  const std::string tag = discovery_account_tag(devices->stand_in().url(), bob_user.id);
  const auto room = private_chat::start_private_room(*alice->service, devices->conversation(),
                                                     {bob_user.id}, false, std::nullopt);
  ASSERT_TRUE(room) << room.error().describe();

  const int raw = devices->lan().in(2, [] { return RawUdp::open(); });
  ASSERT_GE(raw, 0);
  const RawUdp flooder(raw);
  const auto burst = [&] {
    const auto packets = fake_announcements(640, {tag});
    return paced(static_cast<int>(packets.size()), 500ms, [&](int i) {
      const std::array<std::uint8_t, 4> from{10, 77, 0, static_cast<std::uint8_t>(100 + i % 20)};
      return flooder.send(SocketAddress::v4(from, 5353), SocketAddress::v4({224, 0, 0, 251}, 5353),
                          packets[static_cast<std::size_t>(i)]);
    });
  };
  const auto claims = [&] {
    return alice->service->lan()->lan_service()->records->with([&](const DiscoveryTable& t) {
      return std::ranges::count_if(t, [&](const auto& e) { return e.second.account_tag == tag; });
    });
  };

  // The nearby list as alice's page asks for it, with her namespace's interfaces.
  const LanEnvironment alice_lan{
      [](const char*) { return std::optional<std::string>(); },
      [&] { return devices->lan().in(0, [] { return list_host_interfaces(); }); }};
  const auto nearby = [&] {
    return testing::run(devices->runtime(),
                        private_chat::list_nearby_devices(alice->service, alice_lan));
  };
  const auto listed = [&](const std::shared_ptr<private_chat::PrivateRuntime>& device) {
    const Uuid id = discovery_instance(device->service->lan_identity()->key_digest);
    const auto list = nearby();
    return std::ranges::any_of(list.devices, [&](const records::NearbyDevice& d) {
      return d.id == id && d.matched_account && d.matched_account->id == bob_user.id;
    });
  };
  const auto offered = [&](const private_chat::PrivateRuntime& device, const Uuid& id) {
    const auto found = private_chat::testing::room_of(*device.service, id);
    return found && found->phase == records::PrivatePhase::Invited;
  };
  // A burst, and the device listed at every look in the 2 s after it: one that did not prove
  // itself is pushed out, and comes back only when it next announces itself.
  const auto stays_listed = [&](const std::shared_ptr<private_chat::PrivateRuntime>& device) {
    (void)burst();
    bool always = true;
    for (const auto until = Steady::now() + 2s; Steady::now() < until;) {
      always = listed(device) && always;
      std::this_thread::sleep_for(200ms);
    }
    return always;
  };
  // Starts a device of bob's, then `then` with it, and waits until alice lists it and `invited`
  // holds; the milliseconds each took from the start, or -1.
  const auto arrives = [&](std::shared_ptr<private_chat::PrivateRuntime>& device, auto then,
                           auto invited) {
    const auto started = Steady::now();
    device = devices->start(1);
    std::array<long long, 2> took{-1, -1};
    if (!device) return took;
    then();
    (void)eventually(
        [&] {
          const auto ms = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started)
                .count();
          };
          if (took[0] < 0 && listed(device)) took[0] = ms();
          if (took[1] < 0 && invited()) took[1] = ms();
          return took[0] >= 0 && took[1] >= 0;
        },
        10s);
    return took;
  };

  const std::size_t bytes = burst();
  std::this_thread::sleep_for(1500ms);
  const auto held = claims();
  std::cout << "[ measure ] a burst of 640 fakes with bob's tag from 20 addresses, " << bytes
            << " bytes: " << held << " listed\n";
  EXPECT_LE(held, static_cast<long>(kMdnsMaxInstancesPerPreferred));

  // Both within the aim of 5 s.
  const auto within_aim = [](const char* what, const std::array<long long, 2>& took) {
    std::cout << "[ measure ] " << what << ": listed after " << took[0] << " ms, invited after "
              << took[1] << " ms\n";
    for (const auto ms : took) {
      EXPECT_GE(ms, 0) << what;
      EXPECT_LE(ms, 5000) << what;
    }
  };

  std::shared_ptr<private_chat::PrivateRuntime> bob;
  within_aim("bob's device started after the burst, offered alice's room",
             arrives(
                 bob, [] {}, [&] { return offered(*bob, *room); }));

  // The burst again: the device that proved itself to alice's dial stays listed.
  EXPECT_TRUE(stays_listed(bob));
  EXPECT_LE(claims(), static_cast<long>(kMdnsMaxInstancesPerPreferred));

  // Alice's room ends, and bob's device starts again with a new key (a new instance at the same
  // address) after one more burst; this time it invites alice, whose device accepts its dial.
  private_chat::end_private_room(*alice->service, *room);
  bob.reset();
  devices->stop(1);
  (void)burst();
  std::this_thread::sleep_for(1500ms);
  Result<Uuid> bob_room = fail("not started");
  within_aim("bob's device started again after another burst, inviting alice",
             arrives(
                 bob,
                 [&] {
                   bob_room =
                       private_chat::start_private_room(*bob->service, devices->conversation(),
                                                        {devices->user(0).id}, false, std::nullopt);
                 },
                 [&] { return bob_room && offered(*alice, *bob_room); }));

  // It proved itself when alice accepted it: it stays listed through the next burst.
  EXPECT_TRUE(stays_listed(bob));
  EXPECT_LE(claims(), static_cast<long>(kMdnsMaxInstancesPerPreferred));
}

// Samples `listed` every 100 ms for `duration`: whether it held at the last look, and the
// longest run of looks at which it did not, in milliseconds.
struct Watched {
  bool at_end = false;
  long long longest_gap_ms = 0;
};
Watched watch(const std::function<bool()>& listed, std::chrono::milliseconds duration) {
  using Steady = std::chrono::steady_clock;
  Watched out;
  std::optional<Steady::time_point> gone;
  for (const auto until = Steady::now() + duration; Steady::now() < until;) {
    out.at_end = listed();
    if (!out.at_end && !gone) gone = Steady::now();
    if (out.at_end && gone) {
      out.longest_gap_ms = std::max<long long>(
          out.longest_gap_ms,
          std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - *gone).count());
      gone.reset();
    }
    std::this_thread::sleep_for(100ms);
  }
  if (gone)
    out.longest_gap_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - *gone).count();
  return out;
}

TEST(LanDiscoveryNamespaces, AForgedGoodbyeHidesNoDevice) {
  // Alice (device 0) and bob (device 1) have been up so long that their browses ask again only
  // in an hour; bob is of an account alice knows, and her dial proved him. Device 2 forges one
  // goodbye for bob's pointer from another address of the link: to the group, where bob hears
  // it too, and to alice alone, where only her own check can tell it is false.
  Lan l;
  std::string reason;
  l.lan = NamespaceLan::create(3, reason);
  if (!l.lan) GTEST_SKIP() << reason;
  const auto env = environment({});
  LanServiceTestHooks long_up;
  long_up.mdns.second_query_after = 3600s;
  // Bob's own two announcements (all five records, longer than his probes and answers), which
  // would bring him back by themselves while they go on.
  std::atomic<int> announced{0};
  const int packets = l.lan->in(0, [] { return testing::open_packet_socket("lan0"); });
  ASSERT_GE(packets, 0);
  const testing::UdpWatcher watcher(packets, [&](const testing::UdpSeen& seen) {
    if (seen.source == std::array<std::uint8_t, 4>{10, 77, 0, 2} && seen.source_port == 5353 &&
        seen.destination == std::array<std::uint8_t, 4>{224, 0, 0, 251} && seen.length > 280)
      ++announced;
  });
  Node a = l.start(0, env, long_up);
  Node b = l.start(1, env, long_up);
  ASSERT_TRUE(a.service && b.service);
  ASSERT_TRUE(favour_lan_accounts(*a.service, {b.account}));
  ASSERT_TRUE(eventually([&] { return a.sees(b); }, 10s));
  const auto dialed = l.dial(a, b);
  ASSERT_TRUE(dialed) << dialed.error().describe();
  ASSERT_TRUE(eventually([&] { return announced >= 2; }, 10s));

  const int raw = l.lan->in(2, [] { return RawUdp::open(); });
  ASSERT_GE(raw, 0);
  const RawUdp forger(raw);
  dns::Message goodbye;
  goodbye.flags = dns::Message::kResponse | dns::Message::kAuthoritative;
  goodbye.answers.push_back({*dns::Name::from_text(kServiceType), type::PTR, dns::kClassIn, false,
                             0, *dns::Name::from_text(b.service->service_name)});
  const auto packet = *dns::write_message(goodbye);

  struct Case {
    const char* what;
    SocketAddress to;
  };
  const Case cases[] = {
      {"to the group", SocketAddress::v4({224, 0, 0, 251}, 5353)},
      {"to alice alone", SocketAddress::v4({10, 77, 0, 1}, 5353)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(forger.send(SocketAddress::v4({10, 77, 0, 50}, 5353), c.to, packet), 0u);
    // Alice may drop a withdrawn record one second after the goodbye; she must list bob
    // again well within the aim of 5 s.
    const auto seen = watch([&] { return a.sees(b); }, 4s);
    std::cout << "[ measure ] a forged goodbye for bob's pointer " << c.what << " ("
              << packet.size() << " bytes): bob unlisted for at most " << seen.longest_gap_ms
              << " ms\n";
    EXPECT_TRUE(seen.at_end);
    // A room that invites bob dials him where he answers.
    const Uuid room = Uuid::new_v4();
    std::vector<DialJob> jobs;
    testing::run(l.rt, refresh_lan_discovery(hosting(a, room, b.account), *a.service,
                                             [&](const DialJob& j) { jobs.push_back(j); }));
    EXPECT_EQ(jobs, (std::vector<DialJob>{{room, b.account, b.service->addresses[0]}}));
    const auto again = l.dial(a, b);
    EXPECT_TRUE(again) << again.error().describe();
  }
}

TEST(LanDiscoveryNamespaces, CompanyModeRecoversWhenTheNameServerAnswersAgain) {
  // The company's name server (device 2) is silent for a while, so that walks give up, and
  // then answers again: the next walks find bob (device 1) again, as fast as before, and so
  // does the pass that turns a room into dials.
  using Steady = std::chrono::steady_clock;
  Lan l;
  std::string reason;
  l.lan = NamespaceLan::create(3, reason);
  if (!l.lan) GTEST_SKIP() << reason;
  auto dns = l.lan->in(2, [] {
    return std::make_unique<testing::TestDnsServer>(SocketAddress::v4({10, 77, 0, 3}, 53));
  });
  const auto env = environment({{"PELNIX_LAN_SITE_SUBNETS", "10.77.0.0/24"},
                                {"PELNIX_LAN_PORT", "45000"},
                                {"PELNIX_LAN_DISCOVERY_DOMAIN", "Corp.Example."}});
  for (int device : {0, 1}) ASSERT_TRUE(drop_multicast(*l.lan, device));
  LanServiceTestHooks hooks;
  hooks.name_servers = {dns->address()};
  Node a = l.start(0, env, hooks);
  Node b = l.start(1, env, hooks);
  ASSERT_TRUE(a.service && b.service && a.service->resolver);
  for (const Node* n : {&a, &b}) publish(*dns, *n);
  const auto b_id = *instance_id_from_name(b.service->service_name, kServiceType);
  // A walk, whether it found bob, and how long it took in milliseconds.
  const auto walk = [&] {
    const auto start = Steady::now();
    const auto sites = testing::run(l.rt, discover_lan_sites(*a.service, std::nullopt));
    const bool found = sites && sites->contains(b_id);
    return std::pair{
        found,
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count()};
  };
  ASSERT_TRUE(walk().first);

  dns->set_silent(true);
  EXPECT_FALSE(walk().first);
  dns->set_silent(false);
  const auto answering = Steady::now();
  EXPECT_TRUE(eventually([&] { return walk().first; }, 15s));
  std::cout
      << "[ measure ] after the name server answered again, a walk found bob after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - answering).count()
      << " ms\n";
  long long slowest = 0;
  for (int i = 0; i < 5; ++i) {
    const auto [found, ms] = walk();
    EXPECT_TRUE(found);
    slowest = std::max<long long>(slowest, ms);
  }

  // The pass over hosted rooms, which dials bob for a room that invites him.
  const Uuid room = Uuid::new_v4();
  const auto chat = hosting(a, room, b.account);
  std::vector<DialJob> jobs;
  const auto pass_start = Steady::now();
  testing::run(
      l.rt, refresh_lan_discovery(chat, *a.service, [&](const DialJob& j) { jobs.push_back(j); }));
  const auto pass_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - pass_start).count();
  EXPECT_EQ(jobs,
            (std::vector<DialJob>{{room, b.account, SocketAddress::v4({10, 77, 0, 2}, 45000)}}));
  std::cout << "[ measure ] then walks took at most " << slowest << " ms, the rooms' pass "
            << pass_ms << " ms\n";
}

TEST(LanDiscoveryNamespaces, CopiesOfManyKnownTagsLeaveRoomForAnotherKnownAccount) {
  // Alice (device 0) knows 130 accounts. Device 2 sends one burst of 512 fakes that copy the
  // tags of 128 of them, four copies of each tag from four forged addresses of the link; then
  // bob (device 1), of a known account whose tag nobody copied, starts: alice lists him and
  // reaches him. The fakes are never heard again, so by their lifetime they would stay.
  using Steady = std::chrono::steady_clock;
  struct Case {
    const char* what;
    int sources;
  };
  const Case cases[] = {
      {"from 16 addresses, 32 fakes each", 16},
      {"from 64 addresses, 8 fakes each", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lan l;
    std::string reason;
    l.lan = NamespaceLan::create(3, reason);
    if (!l.lan) GTEST_SKIP() << reason;
    const auto env = environment({});
    Node a = l.start(0, env, {});
    ASSERT_TRUE(a.service);
    std::vector<Uuid> known(130);
    for (auto& id : known) id = Uuid::new_v4();
    ASSERT_TRUE(favour_lan_accounts(*a.service, known));
    std::vector<std::string> copied;
    for (std::size_t i = 0; i < 128; ++i)
      copied.push_back(discovery_account_tag(kPrefix, known[i]));

    const int raw = l.lan->in(2, [] { return RawUdp::open(); });
    ASSERT_GE(raw, 0);
    const RawUdp flooder(raw);
    const auto packets = fake_announcements(512, copied);
    // Packet p holds fakes 4p to 4p + 3; the copies of one tag are 32 packets apart, and each
    // run of 32 packets moves on by one address, so that they come from four addresses.
    (void)paced(static_cast<int>(packets.size()), 500ms, [&](int p) {
      const auto source = static_cast<std::uint8_t>(100 + (p + p / 32) % c.sources);
      return flooder.send(SocketAddress::v4({10, 77, 0, source}, 5353),
                          SocketAddress::v4({224, 0, 0, 251}, 5353),
                          packets[static_cast<std::size_t>(p)]);
    });
    const auto listed = [&] {
      return a.service->records->with([](const DiscoveryTable& t) { return t.size(); });
    };
    EXPECT_TRUE(eventually([&] { return listed() >= 128; }, 10s));
    std::cout << "[ measure ] 512 fakes copying 128 known tags " << c.what << ": " << listed()
              << " listed\n";

    const auto started = Steady::now();
    Node b = l.start(1, env, {}, known[128]);
    ASSERT_TRUE(b.service);
    EXPECT_TRUE(eventually([&] { return a.sees(b); }, 20s));
    const auto dialed = l.dial(a, b);
    EXPECT_TRUE(dialed) << dialed.error().describe();
    std::cout
        << "[ measure ] bob listed and reached "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count()
        << " ms after his start; " << listed() << " listed then\n";
  }
}

}  // namespace
}  // namespace pelnix::lan
