// The private-chat service on a real QUIC endpoint on loopback: accepting connections and
// their deadlines, the 128 connection permits, the refresh ticker, renewing the credential,
// closing, and the LAN checks the desktop runtime makes.

#include "core/private_chat/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "core/lan/identity/consent.hpp"
#include "core/private_chat/approval.hpp"
#include "core/private_chat/frames.hpp"
#include "core/private_chat/quic_stream.hpp"
#include "core/private_chat/room_operations.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/handshake_flood.hpp"
#include "tests/support/loopback_lan.hpp"
#include "tests/support/quic_fixture.hpp"

namespace pelnix::private_chat {
namespace {

using namespace std::chrono_literals;
using namespace runtime::asio::experimental::awaitable_operators;
using lan::testing::run;
using records::WireDecision;
using records::WireJoined;
using records::WireOffer;
using records::WireScan;

// A generous limit for what happens at once.
template <class F>
bool eventually(F done) {
  return testing::eventually(std::move(done), 5000ms);
}

std::optional<lan::ConnectionClosed> closed_by(const std::optional<Error>& reason) {
  const auto* closed = reason ? reason->find<lan::ConnectionClosed>() : nullptr;
  if (closed == nullptr) return std::nullopt;
  return *closed;
}

class Service : public ::testing::Test {
 protected:
  Service() {
    environment.set_interfaces({testing::approved_adapter({192, 168, 77, 1})});
    lan_services.executor = rt.executor();
    lan_services.environment = &environment;
    lan_services.refresh = [this](std::shared_ptr<PrivateChat>) -> awaitable<void> {
      ++refreshes;
      co_return;
    };
  }

  std::shared_ptr<PrivateRuntime> start(runtime::Clock* clock = &runtime::system_clock()) {
    lan_services.clock = clock;
    auto started = start_private_chat(lan_services.deps(), {'p'}, account, key,
                                      authority.credential(*key, account.id, account.handle), {},
                                      make_dismissed_rooms());
    EXPECT_TRUE(started) << started.error().describe();
    return started ? *started : nullptr;
  }
  SocketAddress address() const {
    return lan_services.started->back()->endpoint()->local_address();
  }

  // A device of another account dials the service; the handshake has finished when this returns.
  Result<lan::SharedConnection> dial(lan::testing::Device& from) {
    return run(rt,
               [](lan::testing::Device& d, SocketAddress to,
                  Uuid host) -> awaitable<Result<lan::SharedConnection>> {
                 lan::QuicClientConfig config = d.identity->client_config;
                 config.transport = lan::quic_transport_config();
                 PELNIX_CO_TRY_ASSIGN(connection,
                                      d.endpoint->connect(config, to, lan::peer_host_name(host)));
                 PELNIX_CO_TRY_VOID(co_await connection->handshake(3000ms));
                 co_return connection;
               }(from, address(), account.id));
  }

  struct Admitted {
    lan::SharedConnection connection;
    std::unique_ptr<SendStream> send;
    std::unique_ptr<RecvStream> recv;
  };
  // A device of another account joins the open room `record` by its QR code: scan, the host's
  // offer, a decision with the device's approval, and the host's joined.
  Result<Admitted> join_by_qr(lan::testing::Device& guest, const Room& record, const Uuid& secret) {
    auto connection = dial(guest);
    if (!connection) return std::unexpected(connection.error());
    return run(rt, [&]() -> awaitable<Result<Admitted>> {
      PELNIX_CO_TRY_ASSIGN(streams, co_await (*connection)->open_bi());
      Admitted admitted{*connection, quic_send_stream(streams.send),
                        quic_recv_stream(streams.recv)};
      const Wire scan = WireScan{record.id, secret};
      PELNIX_CO_TRY_VOID(co_await write_private_frame(*admitted.send, scan));
      PELNIX_CO_TRY_ASSIGN(offer, co_await read_private_frame(*admitted.recv));
      EXPECT_EQ(std::get<WireOffer>(offer).room, record);
      const Wire decision =
          WireDecision{*lan::sign_consent(*guest.identity, approval_signing_bytes(record))};
      PELNIX_CO_TRY_VOID(co_await write_private_frame(*admitted.send, decision));
      PELNIX_CO_TRY_ASSIGN(joined, co_await read_private_frame(*admitted.recv));
      if (!std::holds_alternative<WireJoined>(joined))
        co_return fail("The host did not admit the guest.");
      co_return std::move(admitted);
    }());
  }

  // Declared before the run time: a task aborted when a test's runtime goes may still read the
  // clock until the run time's threads are joined.
  runtime::ManualClock clock;
  runtime::Runtime rt{2};
  testing::TestAuthority authority;
  testing::FakeLanEnvironment environment;
  testing::LoopbackServices lan_services;
  std::atomic<int> refreshes{0};
  User account{Uuid::new_v4(), "hana"};
  lan::SharedDeviceKey key = *lan::generate_device_key();
};

TEST_F(Service, AQrGuestIsAdmittedAndSeesTheShutDownCode) {
  auto runtime = start();
  ASSERT_TRUE(runtime);
  PrivateChat& service = *runtime->service;
  const Uuid room = *start_private_room(service, std::nullopt, {}, true, std::nullopt);
  const Uuid secret = private_qr_code(service, room)->secret;
  const Room record = service.lock_sessions()->hosted.at(room).room;

  lan::testing::Device guest(rt, authority);
  auto admitted = join_by_qr(guest, record, secret);
  ASSERT_TRUE(admitted) << admitted.error().describe();
  const lan::SharedConnection connection = admitted->connection;
  EXPECT_TRUE(service.lock_sessions()->hosted.at(room).approvals.at(guest.account).has_value());

  close_private_chat(*runtime, kCloseShutDown);
  const Error why = run(rt, connection->closed());
  const auto* closed = why.find<lan::ConnectionClosed>();
  ASSERT_NE(closed, nullptr) << why.describe();
  EXPECT_EQ(closed->by, lan::ConnectionClosed::By::Peer);
  EXPECT_TRUE(closed->application);
  EXPECT_EQ(closed->code, kCloseShutDown);
  EXPECT_TRUE(service.lock_sessions()->hosted.empty());
  run(rt, wait_private_chat_idle(runtime->service));
  EXPECT_EQ(lan_services.started->back()->withdrawals.load(), 1);
  EXPECT_EQ(lan_services.started->back()->endpoint()->connection_count(), 0u);
}

// Frames back to back, as one write puts them on the stream.
std::vector<std::uint8_t> framed(const std::vector<Wire>& frames) {
  std::vector<std::uint8_t> out;
  for (const Wire& frame : frames) {
    const std::string body = records::wire_to_json(frame);
    const auto n = static_cast<std::uint32_t>(body.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// Reads the host's frames as they come until `wanted` texts have arrived or the stream ends;
// how many texts arrived.
awaitable<std::size_t> read_texts(RecvStream& recv, std::size_t wanted) {
  std::size_t texts = 0;
  while (texts < wanted) {
    Result<Wire> frame = co_await read_private_frame(recv);
    if (!frame) break;
    if (std::holds_alternative<records::WireMessage>(*frame)) ++texts;
  }
  co_return texts;
}

TEST_F(Service, AGuestsBurstOfTextsDropsNoGuestThatReads) {
  auto runtime = start();
  ASSERT_TRUE(runtime);
  PrivateChat& service = *runtime->service;
  // More texts in one write than a connection's queue holds, and more than the sender's pace
  // lets through at once.
  for (const std::size_t texts : {kFrameQueueCapacity + 1, kGuestTextBurst + 10}) {
    SCOPED_TRACE(texts);
    const Uuid room = *start_private_room(service, std::nullopt, {}, true, std::nullopt);
    const Uuid secret = private_qr_code(service, room)->secret;
    const Room record = service.lock_sessions()->hosted.at(room).room;
    lan::testing::Device sender(rt, authority), bystander(rt, authority);
    auto burst = join_by_qr(sender, record, secret);
    ASSERT_TRUE(burst) << burst.error().describe();
    auto quiet = join_by_qr(bystander, record, secret);
    ASSERT_TRUE(quiet) << quiet.error().describe();

    std::vector<Wire> says;
    for (std::size_t i = 0; i < texts; ++i)
      says.push_back(records::WireSay{"text " + std::to_string(i)});
    const std::vector<std::uint8_t> bytes = framed(says);
    const auto [sender_read, bystander_read] =
        run(rt, [&]() -> awaitable<std::tuple<std::size_t, std::size_t>> {
          const Result<void> wrote = co_await burst->send->write_all(bytes);
          EXPECT_TRUE(wrote) << wrote.error().describe();
          co_return co_await (read_texts(*burst->recv, texts) && read_texts(*quiet->recv, texts));
        }());
    // Every text comes back to its sender too, as to everyone admitted.
    EXPECT_EQ(sender_read, texts);
    EXPECT_EQ(bystander_read, texts);
    EXPECT_EQ(service.lock_sessions()->hosted.at(room).connections.size(), 2u);
  }
}

TEST_F(Service, SilentConnectionsHoldPermitsUntilTheFirstFrameDeadline) {
  auto runtime = start(&clock);
  ASSERT_TRUE(runtime);
  lan::testing::Device guest(rt, authority);
  std::vector<lan::SharedConnection> silent;
  for (std::size_t i = 0; i < kMaxAcceptedConnections; ++i) {
    auto connection = dial(guest);
    ASSERT_TRUE(connection) << i << ": " << connection.error().describe();
    silent.push_back(*connection);
  }
  // The host refuses the attempt as soon as it is handed over, while its handshake runs; on a
  // busy machine the handshake may complete before the refusal arrives, which then closes it.
  auto refused = dial(guest);
  if (refused) {
    ASSERT_TRUE(eventually([&] { return (*refused)->is_closed(); }));
    const std::optional<Error> reason = (*refused)->close_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->message(), "The peer refused the connection.");
  } else {
    EXPECT_EQ(refused.error().message(), "The peer refused the connection.");
  }

  // The first-frame deadline passes: every silent one is dropped with code 0.
  clock.advance(kFirstFrameDeadline);
  for (const auto& connection : silent) {
    ASSERT_TRUE(eventually([&] { return connection->is_closed(); }));
    const auto closed = closed_by(connection->close_reason());
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->application);
    EXPECT_EQ(closed->code, kCloseNormal);
  }
  EXPECT_TRUE(dial(guest));
}

// Hosts on other loopback addresses that start QUIC handshakes with the service and never go
// on with them; the first datagrams are all made before any is sent, so that every handshake
// is under way at once.
bool flood_handshakes(lan::testing::Device& flooding, const SocketAddress& host,
                      const std::string& server_name,
                      std::span<const std::unique_ptr<lan::testing::UdpSocket>> sources,
                      std::size_t each) {
  lan::testing::InitialPackets initials(flooding, server_name);
  const auto packets = initials.take(sources.size() * each);
  if (packets.size() < sources.size() * each) return false;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (!sources[i % sources.size()]->send(packets[i], host)) return false;
  return true;
}

TEST_F(Service, AHandshakeFloodFromOneAddressLeavesPermitsForOtherDevices) {
  auto runtime = start();
  ASSERT_TRUE(runtime);
  lan::testing::Device flooding(rt, authority, lan::testing::flooding_options());
  std::vector<std::unique_ptr<lan::testing::UdpSocket>> source;
  source.push_back(
      std::make_unique<lan::testing::UdpSocket>(std::array<std::uint8_t, 4>{127, 0, 0, 2}));
  // Many more unfinished handshakes than there are permits, all within their deadline.
  ASSERT_TRUE(flood_handshakes(flooding, address(), lan::peer_host_name(account.id), source, 300));
  lan::testing::Device other(rt, authority);
  auto connection = dial(other);
  ASSERT_TRUE(connection) << connection.error().describe();
  EXPECT_FALSE((*connection)->is_closed());
}

TEST_F(Service, HandshakeFloodsFromManyAddressesLeaveRoomForAGuest) {
  auto runtime = start();
  ASSERT_TRUE(runtime);
  PrivateChat& service = *runtime->service;
  const Uuid room = *start_private_room(service, std::nullopt, {}, true, std::nullopt);
  const Uuid secret = private_qr_code(service, room)->secret;
  const Room record = service.lock_sessions()->hosted.at(room).room;
  lan::testing::Device flooding(rt, authority, lan::testing::flooding_options());
  // Forty hosts, each within the bound for one address, and together with more unfinished
  // handshakes than there are permits.
  std::vector<std::unique_ptr<lan::testing::UdpSocket>> sources;
  for (std::uint8_t i = 1; i <= 40; ++i)
    sources.push_back(
        std::make_unique<lan::testing::UdpSocket>(std::array<std::uint8_t, 4>{127, 0, 1, i}));
  ASSERT_TRUE(flood_handshakes(flooding, address(), lan::peer_host_name(account.id), sources, 8));
  lan::testing::Device guest(rt, authority);
  auto admitted = join_by_qr(guest, record, secret);
  ASSERT_TRUE(admitted) << admitted.error().describe();
  EXPECT_FALSE(admitted->connection->is_closed());
}

TEST_F(Service, AFirstFrameOfAnotherKindClosesTheConnectionWithNothingWrittenBack) {
  auto runtime = start();
  ASSERT_TRUE(runtime);
  lan::testing::Device guest(rt, authority);
  auto connection = dial(guest);
  ASSERT_TRUE(connection);
  const Result<void> refused = run(rt, [&]() -> awaitable<Result<void>> {
    PELNIX_CO_TRY_ASSIGN(streams, co_await (*connection)->open_bi());
    auto send = quic_send_stream(streams.send);
    const Wire first = WireDecision{std::nullopt};
    // The host may close the connection as soon as it has read the frame, before the write
    // here has finished, so only the frame going out whole is required of the write.
    Result<void> written = co_await write_private_frame(*send, first);
    if (!written) {
      EXPECT_TRUE((*connection)->is_closed()) << written.error().describe();
    }
    std::array<std::uint8_t, 1> byte{};
    Result<std::size_t> got = co_await streams.recv.read_some(byte);
    EXPECT_FALSE(got && *got > 0) << "something was written back";
    co_return Result<void>{};
  }());
  ASSERT_TRUE(refused) << refused.error().describe();
  ASSERT_TRUE(eventually([&] { return (*connection)->is_closed(); }));
  const auto closed = closed_by((*connection)->close_reason());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, kCloseNormal);
}

TEST_F(Service, TheFirstRefreshStartsAtOnceAndPassesNeverOverlap) {
  runtime::AsyncSignal gate;
  std::atomic<bool> open{false};
  std::atomic<int> running{0}, most{0};
  lan_services.refresh = [&](std::shared_ptr<PrivateChat>) -> awaitable<void> {
    const int now = ++running;
    most = std::max(most.load(), now);
    ++refreshes;
    // The generation is taken before the flag is read, so an opening between the two still wakes
    // us.
    for (auto seen = gate.generation(); !open; seen = gate.generation())
      co_await gate.wait_change(seen);
    --running;
  };
  auto runtime = start(&clock);
  ASSERT_TRUE(eventually([&] { return refreshes == 1; }));
  clock.advance(kRefreshPeriod);
  clock.advance(kRefreshPeriod);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(refreshes, 1) << "a pass started while the last one ran";
  open = true;
  gate.notify();
  ASSERT_TRUE(eventually([&] { return running == 0; }));
  clock.advance(kRefreshPeriod);
  EXPECT_TRUE(eventually([&] { return refreshes == 2; }));
  EXPECT_EQ(most, 1);
  runtime.reset();
}

// A stop returns once no task holds the service any more, whatever was under way: the run time
// may stop right after, and a task it stopped half-way, parked on a wake-up that only its own
// frame still reaches, would hold the service and its LAN side for ever.
TEST_F(Service, AStopReturnsOnceNoTaskHoldsTheService) {
  // A pass that would wait for ever; an abort ends it.
  runtime::AsyncSignal never;
  std::atomic<bool> passing{false};
  lan_services.refresh = [&](std::shared_ptr<PrivateChat>) -> awaitable<void> {
    passing = true;
    for (;;) co_await never.wait_change(never.generation());
  };
  lan::testing::Device host(rt, authority);
  const struct {
    const char* under_way;
    std::function<bool(PrivateChat&)> started;
  } cases[] = {
      {"a refresh pass", [&](PrivateChat&) { return eventually([&] { return passing.load(); }); }},
      {"an invitation waiting for its answer",
       [&](PrivateChat& service) {
         auto connection = dial(host);
         if (!connection) return false;
         const Room offered{Uuid::new_v4(), std::nullopt, host.account, host.identity->key_digest,
                            {account.id},   false};
         const auto wrote = run(rt, [&]() -> awaitable<Result<void>> {
           PELNIX_CO_TRY_ASSIGN(streams, co_await (*connection)->open_bi());
           auto send = quic_send_stream(streams.send);
           const Wire offer = WireOffer{offered, false};
           co_return co_await write_private_frame(*send, offer);
         }());
         return wrote && eventually([&] {
                  const auto listed = list_private_rooms(service);
                  return listed.size() == 1 && listed[0].phase == records::PrivatePhase::Invited;
                });
       }},
  };
  for (const auto& c : cases) {
    auto runtime = start();
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(c.started(*runtime->service)) << c.under_way;
    const std::weak_ptr<PrivateChat> service = runtime->service;
    run(rt, stop_private_chat(std::move(runtime), kCloseShutDown, runtime::system_clock()));
    EXPECT_TRUE(service.expired()) << c.under_way;
  }
}

TEST_F(Service, ARenewedCredentialServesNewHandshakesAndKeepsOldConnections) {
  // The manual clock keeps silent connections from being dropped.
  auto runtime = start(&clock);
  ASSERT_TRUE(runtime);
  lan::testing::Device guest(rt, authority);
  auto before = dial(guest);
  ASSERT_TRUE(before);
  const auto old_certificate = (*before)->peer_certificates().at(0);

  const auto foreign =
      replace_lan_credential(*runtime->service, key, authority.credential(*key, Uuid::new_v4()));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "The device credential belongs to a different account.");
  auto same = dial(guest);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->peer_certificates().at(0), old_certificate);

  const auto renewed = authority.credential(*key, account.id, account.handle);
  ASSERT_TRUE(replace_lan_credential(*runtime->service, key, renewed));
  auto after = dial(guest);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->peer_certificates().at(0), renewed.certificate);
  EXPECT_NE(renewed.certificate, old_certificate);
  EXPECT_FALSE((*before)->is_closed());
  EXPECT_EQ(current_lan_identity(*runtime->service)->certificate, renewed.certificate);
}

TEST_F(Service, DroppingTheLastRuntimeClosesWithCodeZero) {
  auto runtime = start(&clock);
  ASSERT_TRUE(runtime);
  lan::testing::Device guest(rt, authority);
  auto connection = dial(guest);
  ASSERT_TRUE(connection);
  runtime.reset();
  ASSERT_TRUE(eventually([&] { return (*connection)->is_closed(); }));
  const auto closed = closed_by((*connection)->close_reason());
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, kCloseNormal);
}

TEST_F(Service, StartingReportsTheCredentialBeforeTheLan) {
  environment.set_interfaces({});
  const struct {
    records::LanCredential credential;
    const char* expected;
  } cases[] = {
      {authority.credential(*key, Uuid::new_v4()),
       "The device credential belongs to a different account."},
      {authority.credential(*key, account.id, account.handle),
       "No approved IPv4 LAN interface is available."},
  };
  for (const auto& c : cases) {
    auto started = start_private_chat(lan_services.deps(), {}, account, key, c.credential, {},
                                      make_dismissed_rooms());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.expected);
  }
  EXPECT_TRUE(lan_services.started->empty());
}

TEST_F(Service, LanChecks) {
  environment.set_variable("PELNIX_LAN_SITE_SUBNETS", "192.168.77.0/24");
  environment.set_variable("PELNIX_LAN_DISCOVERY_DOMAIN", "corp.example");
  auto runtime = start();
  ASSERT_TRUE(runtime);
  const struct {
    const char* name;
    std::optional<std::string> subnets, domain, port;
    bool with_adapter;
    bool unchanged;
    DiscoveryStatus status;
  } cases[] = {
      {"same settings", "192.168.77.0/24", "corp.example", std::nullopt, true, true,
       DiscoveryStatus::Ready},
      {"only the domain changed", "192.168.77.0/24", "other.example", std::nullopt, true, false,
       DiscoveryStatus::Ready},
      {"other subnets", "192.168.0.0/16", "corp.example", std::nullopt, true, false,
       DiscoveryStatus::Ready},
      {"port changed", "192.168.77.0/24", "corp.example", "4500", true, false,
       DiscoveryStatus::Ready},
      {"invalid port", "192.168.77.0/24", "corp.example", "port", true, false,
       DiscoveryStatus::DiscoveryFailed},
      {"no approved adapter", "192.168.77.0/24", "corp.example", std::nullopt, false, false,
       DiscoveryStatus::NetworkUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    environment.set_variable("PELNIX_LAN_SITE_SUBNETS", c.subnets);
    environment.set_variable("PELNIX_LAN_DISCOVERY_DOMAIN", c.domain);
    environment.set_variable("PELNIX_LAN_PORT", c.port);
    environment.set_interfaces(c.with_adapter
                                   ? std::vector{testing::approved_adapter({192, 168, 77, 1})}
                                   : std::vector<lan::LanInterface>{});
    EXPECT_EQ(lan_scope_unchanged(*runtime->service, environment.seam()), c.unchanged);
    EXPECT_EQ(lan_status(environment.seam()), c.status);
  }
}

}  // namespace
}  // namespace pelnix::private_chat
