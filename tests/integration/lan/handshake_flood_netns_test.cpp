// A device's private chat on a real LAN under floods of handshakes that nobody goes on with:
// from forty addresses of a host of their own, from forged source addresses, and from forty
// addresses whose attempts answer every Retry and then never finish. Another device joins an
// open room by its QR code meanwhile, again and again, and must be admitted each time. The
// times to admission are printed; only a generous bound is checked.

#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iostream>
#include <random>
#include <thread>

#include "core/lan/net/lan_socket.hpp"
#include "core/private_chat/frames.hpp"
#include "core/private_chat/quic_stream.hpp"
#include "core/private_chat/room_operations.hpp"
#include "core/private_chat/service.hpp"
#include "tests/integration/lan/namespaces.hpp"
#include "tests/support/handshake_flood.hpp"

namespace pelnix::private_chat {
namespace {

using namespace std::chrono_literals;
using lan::testing::NamespaceLan;
using Clock = std::chrono::steady_clock;

const lan::LanEnvironment kNoVariables{[](const char*) { return std::optional<std::string>(); },
                                       lan::list_host_interfaces};

// A join starts new attempts for this long after failures; an attempt under way when it ends
// is waited for, so a machine under heavy load may show a longer figure.
constexpr auto kAdmissionBound = 20s;
// Joins during each flood, a second apart.
constexpr int kJoins = 8;

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The guest: a device of another account with an endpoint inside namespace 1.
struct Guest {
  std::shared_ptr<const lan::LanIdentity> identity;
  lan::Scope scope;
  std::shared_ptr<lan::QuicEndpoint> endpoint;
};

// Scans the room and reads the host's offer: admitted, with a permit and a session. After a
// failure it dials again on the next tick of the refresh period, as a host's refresh would;
// the time until the offer came.
std::optional<Clock::duration> join(runtime::Runtime& rt, Guest& guest, const SocketAddress& host,
                                    const Uuid& host_account, const Room& room,
                                    const Uuid& secret) {
  const auto began = Clock::now();
  for (auto tick = began; Clock::now() - began < kAdmissionBound;) {
    std::this_thread::sleep_until(tick);
    while (tick <= Clock::now()) tick += kRefreshPeriod;
    const Result<void> offered = lan::testing::run(rt, [&]() -> awaitable<Result<void>> {
      PELNIX_CO_TRY_ASSIGN(connection, co_await lan::connect_lan_peer(
                                           host, guest.endpoint, guest.scope, guest.identity,
                                           lan::peer_host_name(host_account)));
      PELNIX_CO_TRY_ASSIGN(streams, co_await connection->open_bi());
      auto send = quic_send_stream(streams.send);
      auto recv = quic_recv_stream(streams.recv);
      PELNIX_CO_TRY_VOID(co_await write_private_frame(*send, records::WireScan{room.id, secret}));
      PELNIX_CO_TRY_ASSIGN(offer, co_await read_private_frame(*recv));
      if (!std::holds_alternative<records::WireOffer>(offer)) co_return fail("no offer");
      connection->close(kCloseNormal, {});
      co_return Result<void>{};
    }());
    if (offered) return Clock::now() - began;
    std::cout << "[ measure ] a join failed after " << ms(Clock::now() - began)
              << " ms: " << offered.error().message() << "\n";
  }
  return std::nullopt;
}

// A UDP datagram with a source address of our choosing, from a raw socket.
class ForgedSender {
 public:
  ForgedSender() : fd_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
  ~ForgedSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const SocketAddress& from, const SocketAddress& to,
            std::span<const std::uint8_t> payload) const {
    std::vector<std::uint8_t> datagram(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(datagram.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(datagram.size()));
    std::memcpy(&ip->saddr, from.ip.data(), 4);
    std::memcpy(&ip->daddr, to.ip.data(), 4);
    auto* udp = reinterpret_cast<udphdr*>(datagram.data() + sizeof(iphdr));
    udp->source = htons(from.port);
    udp->dest = htons(to.port);
    udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
    udp->check = 0;  // none: allowed over IPv4
    std::copy(payload.begin(), payload.end(), datagram.begin() + sizeof(iphdr) + sizeof(udphdr));
    const sockaddr_in dest = lan::to_sockaddr(to);
    return ::sendto(fd_, datagram.data(), datagram.size(), 0,
                    reinterpret_cast<const sockaddr*>(&dest),
                    sizeof dest) == static_cast<ssize_t>(datagram.size());
  }

 private:
  int fd_;
};

struct Figures {
  std::vector<long long> admitted_ms;
  std::atomic<std::size_t> sent{0};
  Clock::time_point began = Clock::now();
};

void report(const char* phase, Figures& f, std::size_t host_connections) {
  std::sort(f.admitted_ms.begin(), f.admitted_ms.end());
  const double seconds = std::chrono::duration<double>(Clock::now() - f.began).count();
  std::cout << "[ measure ] " << phase << ": " << f.sent.load() << " first datagrams sent in "
            << seconds << " s; joins admitted after";
  for (const auto t : f.admitted_ms) std::cout << " " << t;
  std::cout << " ms; connections on the host at the end: " << host_connections << "\n";
}

// Whether a datagram holds a packet of the Handshake space: its long-header packets are walked
// one after another by their length fields (RFC 9000, 17.2).
bool carries_handshake(std::span<const std::uint8_t> d) {
  const auto varint = [&](std::size_t& p, std::uint64_t& out) {
    if (p >= d.size()) return false;
    const std::size_t n = std::size_t{1} << (d[p] >> 6);
    if (p + n > d.size()) return false;
    out = d[p] & 0x3f;
    for (std::size_t i = 1; i < n; ++i) out = (out << 8) | d[p + i];
    p += n;
    return true;
  };
  for (std::size_t at = 0; at < d.size();) {
    const std::uint8_t first = d[at];
    const int type = (first >> 4) & 0x3;
    if ((first & 0x80) == 0 || type == 3) return false;  // a short header, a Retry
    if (type == 2) return true;
    std::size_t p = at + 5;
    for (int id = 0; id < 2; ++id) {
      if (p >= d.size()) return false;
      p += 1 + d[p];
    }
    std::uint64_t n = 0;
    if (type == 0 && !varint(p, n)) return false;  // the token of an Initial
    p += n;
    if (!varint(p, n)) return false;
    at = p + n;
  }
  return false;
}

// Between attempts made on loopback and the host: each of the forty addresses has a socket of
// its own toward the host, and every datagram of an attempt that holds a Handshake packet is
// dropped, so the attempt answers Retry and never finishes.
class HandshakeHolder {
 public:
  explicit HandshakeHolder(const SocketAddress& host) : host_(host) {
    for (int i = 0; i < 40; ++i) {
      outer_.push_back(std::make_unique<lan::testing::UdpSocket>(
          std::array<std::uint8_t, 4>{10, 77, 0, static_cast<std::uint8_t>(100 + i)}));
      inner_.push_back(
          std::make_unique<lan::testing::UdpSocket>(std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    }
    clients_.resize(40);
  }
  // Where attempt source `i` dials.
  SocketAddress entry(std::size_t i) const { return inner_[i]->address(); }
  std::size_t dropped() const { return dropped_; }
  // Relays until `stop`.
  void run(const std::atomic<bool>& stop) {
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < 40; ++i) {
      fds.push_back({inner_[i]->fd(), POLLIN, 0});
      fds.push_back({outer_[i]->fd(), POLLIN, 0});
    }
    std::vector<std::uint8_t> buffer(2048);
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if ((fds[k].revents & POLLIN) == 0) continue;
        const std::size_t i = k / 2;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fds[k].fd, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
        if (k % 2 == 0) {
          clients_[i] = lan::from_sockaddr(from);
          if (carries_handshake(datagram)) {
            ++dropped_;
            continue;
          }
          (void)outer_[i]->send(datagram, host_);
        } else if (clients_[i]) {
          (void)inner_[i]->send(datagram, *clients_[i]);
        }
      }
    }
  }

 private:
  SocketAddress host_;
  std::vector<std::unique_ptr<lan::testing::UdpSocket>> outer_, inner_;
  std::vector<std::optional<SocketAddress>> clients_;
  std::size_t dropped_ = 0;
};

// The host with an open room in namespace 0, the guest's endpoint in namespace 1, and forty
// addresses for the flooding host in namespace 2.
class FloodedHost {
 public:
  static std::unique_ptr<FloodedHost> create(std::string& reason) {
    auto made = NamespaceLan::create(3, reason);
    if (!made) return nullptr;
    for (int i = 0; i < 40; ++i)
      if (!made->run(2, "ip addr add 10.77.0." + std::to_string(100 + i) + "/24 dev lan0")) {
        reason = "the flooding host's addresses could not be added";
        return nullptr;
      }
    auto out = std::unique_ptr<FloodedHost>(new FloodedHost(std::move(made)));
    if (!out->start()) {
      reason = "the host could not start";
      return nullptr;
    }
    return out;
  }
  ~FloodedHost() {
    net->in(1, [&] {
      if (guest.endpoint) guest.endpoint->close(0, {});
      guest.endpoint.reset();
      return 0;
    });
    net->in(0, [&] {
      host.reset();
      return 0;
    });
  }

  std::optional<Clock::duration> join_room() {
    return join(rt, guest, address, host_user.id, room, secret);
  }
  std::size_t host_connections() const {
    return host->service->lan()->endpoint()->connection_count();
  }

  std::unique_ptr<NamespaceLan> net;
  runtime::Runtime rt{2, 1};
  testing::TestAuthority authority;
  const User host_user{Uuid::new_v4(), "hana"};
  std::shared_ptr<PrivateRuntime> host;
  Room room;
  Uuid secret;
  SocketAddress address;
  Guest guest;

 private:
  explicit FloodedHost(std::unique_ptr<NamespaceLan> made) : net(std::move(made)) {}

  bool start() {
    const auto host_key = *lan::generate_device_key();
    ServiceDeps deps = lan_service_deps(rt.executor());
    deps.environment = &kNoVariables;
    host = net->in(0, [&]() -> std::shared_ptr<PrivateRuntime> {
      auto started =
          start_private_chat(deps, {'p'}, host_user, host_key,
                             authority.credential(*host_key, host_user.id, host_user.handle), {},
                             make_dismissed_rooms());
      EXPECT_TRUE(started) << started.error().describe();
      return started ? *started : nullptr;
    });
    if (!host) return false;
    PrivateChat& service = *host->service;
    const auto room_id = start_private_room(service, std::nullopt, {}, true, std::nullopt);
    if (!room_id) return false;
    secret = private_qr_code(service, *room_id)->secret;
    room = service.lock_sessions()->hosted.at(*room_id).room;
    address = SocketAddress::v4({10, 77, 0, 1}, service.lan()->endpoint()->local_address().port);

    const Uuid guest_account = Uuid::new_v4();
    const auto guest_key = *lan::generate_device_key();
    guest.identity = *lan::build_lan_tls_configs(guest_account, guest_key,
                                                 authority.credential(*guest_key, guest_account));
    net->in(1, [&] {
      guest.scope = *lan::lan_settings_from_env(kNoVariables);
      auto socket = *lan::LanSocket::bind(guest.scope, SocketAddress::v4({0, 0, 0, 0}, 0));
      guest.endpoint = *lan::QuicEndpoint::create(rt.executor(), socket, nullptr);
      return 0;
    });
    return true;
  }
};

TEST(HandshakeFloodNamespaces, AGuestIsAdmittedWhileHandshakesFloodTheHost) {
  std::string reason;
  auto flooded = FloodedHost::create(reason);
  if (!flooded) GTEST_SKIP() << reason;
  NamespaceLan* net = flooded->net.get();
  runtime::Runtime& rt = flooded->rt;
  const SocketAddress host_address = flooded->address;
  const auto host_connections = [&] { return flooded->host_connections(); };
  const auto join_room = [&] { return flooded->join_room(); };

  // The first datagrams are made on loopback by a device of the flooding host's own.
  lan::testing::Device flooding(rt, flooded->authority, lan::testing::flooding_options());
  lan::testing::InitialPackets initials(flooding, lan::peer_host_name(flooded->host_user.id));

  {
    const auto quiet = join_room();
    ASSERT_TRUE(quiet);
    std::cout << "[ measure ] without a flood a join was admitted after " << ms(*quiet) << " ms\n";
  }

  // Phase one: every two seconds, eight new attempts from each of the forty addresses.
  {
    Figures figures;
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      NamespaceLan::in_namespace(net->name(2), [&] {
        std::vector<std::unique_ptr<lan::testing::UdpSocket>> sources;
        for (std::uint8_t i = 0; i < 40; ++i)
          sources.push_back(std::make_unique<lan::testing::UdpSocket>(
              std::array<std::uint8_t, 4>{10, 77, 0, static_cast<std::uint8_t>(100 + i)}));
        // Spread over the two seconds, as attempts from forty hosts arrive.
        while (!stop) {
          const auto packets = initials.take(320);
          const auto round = Clock::now();
          for (std::size_t i = 0; i < packets.size() && !stop; ++i) {
            std::this_thread::sleep_until(round + i * 2000ms / packets.size());
            if (sources[i % sources.size()]->send(packets[i], host_address)) ++figures.sent;
          }
          std::this_thread::sleep_until(round + 2s);
        }
        return 0;
      });
    });
    // Two seconds of flood before the first join.
    while (figures.sent < 320) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < kJoins; ++i) {
      const auto took = join_room();
      EXPECT_TRUE(took) << "join " << i
                        << " was not admitted during the flood from forty addresses";
      if (took) figures.admitted_ms.push_back(ms(*took));
      std::this_thread::sleep_for(1s);
    }
    stop = true;
    flood.join();
    report("forty addresses, 320 attempts every 2 s", figures, host_connections());
  }

  // Phase two: 1,200 attempts a second from 150 forged source addresses of the LAN. The
  // datagrams are made beforehand, as fast as the device makes them, and sent in steps of 10 ms.
  {
    const auto packets = initials.take(1200 * 14);
    ASSERT_EQ(packets.size(), 1200u * 14);
    Figures figures;
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      NamespaceLan::in_namespace(net->name(2), [&] {
        ForgedSender sender;
        EXPECT_TRUE(sender.ok()) << "no raw socket";
        std::mt19937 random(7);
        auto next = Clock::now();
        for (std::size_t i = 0; i < packets.size() && !stop && sender.ok();) {
          for (int k = 0; k < 12 && i < packets.size(); ++k, ++i) {
            const auto source = static_cast<std::uint8_t>(100 + random() % 150);
            const auto port = static_cast<std::uint16_t>(20000 + random() % 40000);
            if (sender.send(SocketAddress::v4({10, 77, 0, source}, port), host_address, packets[i]))
              ++figures.sent;
          }
          next += 10ms;
          std::this_thread::sleep_until(next);
        }
        return 0;
      });
    });
    while (figures.sent < 1200) std::this_thread::sleep_for(10ms);
    for (int i = 0; i < kJoins; ++i) {
      const auto took = join_room();
      EXPECT_TRUE(took) << "join " << i
                        << " was not admitted during the flood from forged addresses";
      if (took) figures.admitted_ms.push_back(ms(*took));
      std::this_thread::sleep_for(1s);
    }
    stop = true;
    flood.join();
    report("forged sources, 1,200 attempts a second", figures, host_connections());
  }
}

// Attempts from forty addresses that answer every Retry and then never finish: each of their
// datagrams that holds a Handshake packet is dropped on the way, so each attempt holds a place
// on the host until something ends it.
TEST(HandshakeFloodNamespaces, HandshakesThatAnswerRetryGiveWayToOneThatFinishes) {
  std::string reason;
  auto flooded = FloodedHost::create(reason);
  if (!flooded) GTEST_SKIP() << reason;
  NamespaceLan& net = *flooded->net;
  {
    const auto quiet = flooded->join_room();
    ASSERT_TRUE(quiet);
    std::cout << "[ measure ] without a flood a join was admitted after " << ms(*quiet) << " ms\n";
  }

  lan::testing::Device flooding(flooded->rt, flooded->authority);
  lan::QuicClientConfig config = flooding.identity->client_config;
  config.transport = lan::quic_transport_config();
  const std::string server_name = lan::peer_host_name(flooded->host_user.id);
  std::unique_ptr<HandshakeHolder> holder;
  std::vector<std::shared_ptr<lan::QuicEndpoint>> sources;
  net.in(2, [&] {
    holder = std::make_unique<HandshakeHolder>(flooded->address);
    for (int i = 0; i < 40; ++i) {
      auto socket = *lan::LanSocket::bind_for_test(lan::testing::loopback,
                                                   SocketAddress::v4({127, 0, 0, 1}, 0));
      sources.push_back(*lan::QuicEndpoint::create(flooded->rt.executor(), socket, nullptr,
                                                   lan::testing::flooding_options()));
    }
    return 0;
  });

  Figures figures;
  std::atomic<bool> stop{false};
  std::thread relay([&] { holder->run(stop); });
  std::thread flood([&] {
    // 100 attempts a second, each given up after five seconds (longer than the host waits).
    std::deque<std::pair<Clock::time_point, lan::SharedConnection>> held;
    auto next = Clock::now();
    for (std::size_t i = 0; !stop; ++i) {
      const std::size_t source = i % sources.size();
      if (auto attempt = sources[source]->connect(config, holder->entry(source), server_name)) {
        held.emplace_back(Clock::now(), *attempt);
        ++figures.sent;
      }
      while (!held.empty() && Clock::now() - held.front().first > 5s) held.pop_front();
      // Behind time (a busy machine), the pace goes on from now rather than catching up in a
      // burst: the rate stays at most the one intended.
      next = std::max(next + 10ms, Clock::now());
      std::this_thread::sleep_until(next);
    }
  });
  while (figures.sent < 300) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < kJoins; ++i) {
    const auto took = flooded->join_room();
    EXPECT_TRUE(took) << "join " << i << " was not admitted while retried attempts held the host";
    if (took) figures.admitted_ms.push_back(ms(*took));
    std::this_thread::sleep_for(1s);
  }
  stop = true;
  flood.join();
  relay.join();
  std::cout << "[ measure ] datagrams of the Handshake space held back: " << holder->dropped()
            << "\n";
  report("forty addresses answering Retry, 100 attempts a second", figures,
         flooded->host_connections());
  net.in(2, [&] {
    for (auto& source : sources) source->close(0, {});
    sources.clear();
    holder.reset();
    return 0;
  });
}

}  // namespace
}  // namespace pelnix::private_chat
