// A device's private chat on a real LAN under floods of handshakes that nobody goes on with:
// from forty addresses of a host of their own, and from forged source addresses. Another
// device joins an open room by its QR code meanwhile, again and again, and must be admitted
// each time. The times to admission are printed; only a generous bound is checked.

#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <random>
#include <thread>

#include "core/lan/lan_socket.hpp"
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

TEST(HandshakeFloodNamespaces, AGuestIsAdmittedWhileHandshakesFloodTheHost) {
  std::string reason;
  auto lan = NamespaceLan::create(3, reason);
  if (!lan) GTEST_SKIP() << reason;
  // Forty addresses for the flooding host, on its own interface.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(lan->run(2, "ip addr add 10.77.0." + std::to_string(100 + i) + "/24 dev lan0"));

  runtime::Runtime rt{2, 1};
  testing::TestAuthority authority;
  const User host_user{Uuid::new_v4(), "hana"};
  const auto host_key = *lan::generate_device_key();
  ServiceDeps deps = lan_service_deps(rt.executor());
  deps.environment = &kNoVariables;
  auto host = lan->in(0, [&]() -> std::shared_ptr<PrivateRuntime> {
    auto started =
        start_private_chat(deps, {'p'}, host_user, host_key,
                           authority.credential(*host_key, host_user.id, host_user.handle), {},
                           make_dismissed_rooms());
    EXPECT_TRUE(started) << started.error().describe();
    return started ? *started : nullptr;
  });
  ASSERT_TRUE(host);
  PrivateChat& service = *host->service;
  const auto room_id = start_private_room(service, std::nullopt, {}, true, std::nullopt);
  ASSERT_TRUE(room_id);
  const Uuid secret = private_qr_code(service, *room_id)->secret;
  const Room room = service.lock_sessions()->hosted.at(*room_id).room;
  const SocketAddress host_address =
      SocketAddress::v4({10, 77, 0, 1}, service.lan()->endpoint()->local_address().port);
  const auto host_connections = [&] { return service.lan()->endpoint()->connection_count(); };

  Guest guest;
  const Uuid guest_account = Uuid::new_v4();
  const auto guest_key = *lan::generate_device_key();
  guest.identity = *lan::build_lan_tls_configs(guest_account, guest_key,
                                               authority.credential(*guest_key, guest_account));
  lan->in(1, [&] {
    guest.scope = *lan::lan_settings_from_env(kNoVariables);
    auto socket = *lan::LanSocket::bind(guest.scope, SocketAddress::v4({0, 0, 0, 0}, 0));
    guest.endpoint = *lan::QuicEndpoint::create(rt.executor(), socket, nullptr);
    return 0;
  });

  // The first datagrams are made on loopback by a device of the flooding host's own.
  lan::testing::Device flooding(rt, authority);
  lan::testing::InitialPackets initials(flooding, lan::peer_host_name(host_user.id));

  {
    const auto quiet = join(rt, guest, host_address, host_user.id, room, secret);
    ASSERT_TRUE(quiet);
    std::cout << "[ measure ] without a flood a join was admitted after " << ms(*quiet) << " ms\n";
  }

  // Phase one: every two seconds, eight new attempts from each of the forty addresses.
  {
    Figures figures;
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      NamespaceLan::in_namespace(lan->name(2), [&] {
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
      const auto took = join(rt, guest, host_address, host_user.id, room, secret);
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
      NamespaceLan::in_namespace(lan->name(2), [&] {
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
      const auto took = join(rt, guest, host_address, host_user.id, room, secret);
      EXPECT_TRUE(took) << "join " << i
                        << " was not admitted during the flood from forged addresses";
      if (took) figures.admitted_ms.push_back(ms(*took));
      std::this_thread::sleep_for(1s);
    }
    stop = true;
    flood.join();
    report("forged sources, 1,200 attempts a second", figures, host_connections());
  }

  lan->in(1, [&] {
    guest.endpoint->close(0, {});
    guest.endpoint.reset();
    return 0;
  });
  lan->in(0, [&] {
    host.reset();
    return 0;
  });
}

}  // namespace
}  // namespace pelnix::private_chat
