// Two devices on a real LAN: two network namespaces made by this test (namespaces.hpp).

#include <gtest/gtest.h>

#include "tests/integration/lan/namespaces.hpp"
#include "tests/support/quic_fixture.hpp"
#include "tests/support/stand_in_lan.hpp"

namespace pelnix::lan {
namespace {

using namespace std::chrono_literals;
using testing::NamespaceLan;

// The one way these tests open a LAN socket: refused in the machine's own namespace.
Result<std::shared_ptr<LanSocket>> open_lan_socket(const Scope& scope) {
  // The check reads the network namespace of the calling thread, so a caller gets past it on a
  // thread that NamespaceLan::in has moved. It also refuses when the machine's own namespace could
  // not be read at start-up, since nothing could then be compared with it.
  if (!testing::in_test_namespace())
    return fail("LAN sockets are opened only inside a namespace this test made.");
  // Port 0 lets the system pick a free port, so whoever dials this socket has to ask it for the
  // port first.
  return LanSocket::bind(scope, SocketAddress::v4({0, 0, 0, 0}, 0));
}

// Every variable reads as unset, so settings in the shell that runs the tests cannot change the
// scope; the interfaces are still listed for real.
LanEnvironment no_variables() {
  return {[](const char*) { return std::optional<std::string>(); }, list_host_interfaces};
}

// The test body runs on a thread that never enters a namespace, and the refusal comes before the
// empty scope is used.
TEST(LanNamespaces, HarnessRefusesTheMachinesOwnNamespace) {
  Scope scope;
  const auto socket = open_lan_socket(scope);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().message(),
            "LAN sockets are opened only inside a namespace this test made.");
}

TEST(LanNamespaces, TwoDevicesWithStandInCredentials) {
  std::string reason;
  // Declared before the sockets and endpoints, so it is destroyed after them and the namespaces
  // are deleted last.
  auto pair = NamespaceLan::create(2, reason);
  if (!pair) GTEST_SKIP() << reason;

  struct Side {
    Scope scope;
    std::shared_ptr<LanSocket> socket;
  };
  // Scope and socket are made on the worker thread inside the device's namespace. The socket stays
  // in that namespace once the thread has ended, so the runtime's threads can use it later.
  const auto open_side = [&](int side) {
    return pair->in(side, [] {
      auto scope = lan_settings_from_env(no_variables());
      EXPECT_TRUE(scope) << scope.error().describe();
      auto socket = open_lan_socket(*scope);
      EXPECT_TRUE(socket) << socket.error().describe();
      return Side{*scope, *socket};
    });
  };
  Side a = open_side(0), b = open_side(1);
  // Loopback is up in the namespace too, so a count of one also shows that it is left out of the
  // scope. Side 0 has 10.77.0.(0+1).
  ASSERT_EQ(a.scope.interfaces.size(), 1u);
  EXPECT_EQ(a.scope.interfaces[0].address, SocketAddress::v4({10, 77, 0, 1}, 0));
  EXPECT_EQ(a.scope.interfaces[0].prefix_length, 24);
  EXPECT_TRUE(a.socket->wildcard());

  pelnix::testing::FakeService service;
  const auto alice = pelnix::testing::register_account(service, "alice");
  const auto bob = pelnix::testing::register_account(service, "bob");
  const auto alice_key = *generate_device_key(), bob_key = *generate_device_key();
  auto alice_id = build_lan_tls_configs(
      alice.id, alice_key, pelnix::testing::stand_in_credential(service, alice, *alice_key));
  auto bob_id = build_lan_tls_configs(bob.id, bob_key,
                                      pelnix::testing::stand_in_credential(service, bob, *bob_key));
  ASSERT_TRUE(alice_id && bob_id);

  runtime::Runtime rt(2, 1);
  auto a_end = *QuicEndpoint::create(rt.executor(), a.socket, build_quic_server_config(**alice_id));
  auto b_end = *QuicEndpoint::create(rt.executor(), b.socket, build_quic_server_config(**bob_id));
  const auto a_port = a.socket->local_address().port;

  // Everything is passed as an argument instead of captured: a coroutine keeps its parameters in
  // its own frame, while captures live in the lambda object.
  const auto outcome = testing::run(
      rt,
      [](auto a_end, auto b_end, Scope b_scope, auto bob_id, Uuid alice_account,
         std::uint16_t port) -> awaitable<Result<std::pair<PeerIdentity, PeerIdentity>>> {
        // Outside the allowed LAN: refused before anything is sent.
        auto outside = co_await connect_lan_peer(SocketAddress::v4({127, 0, 0, 1}, port), b_end,
                                                 b_scope, bob_id, peer_host_name(alice_account));
        // The message is compared as well, so that a dial that merely failed, by a timeout for
        // instance, does not pass for a refusal.
        if (outside || outside.error().message() != kOutsideAllowedLan)
          co_return fail("loopback was dialed");
        PELNIX_CO_TRY_ASSIGN(
            connection, co_await connect_lan_peer(SocketAddress::v4({10, 77, 0, 1}, port), b_end,
                                                  b_scope, bob_id, peer_host_name(alice_account)));
        auto incoming = co_await a_end->accept();
        if (!incoming) co_return fail("nothing accepted");
        auto accepted = *incoming;
        PELNIX_CO_TRY_VOID(co_await accepted->handshake(3s));
        PELNIX_CO_TRY_ASSIGN(mine, co_await connection->open_bi());
        for (int i = 0; i < 100; ++i) {
          const std::string text = "frame " + std::to_string(i);
          PELNIX_CO_TRY_VOID(co_await testing::write_frame(mine.send, {text.begin(), text.end()}));
          // A QUIC peer learns of a new stream only when something arrives on it, so frame 0 is
          // written before accept_bi is awaited. The inner loop then carries the whole exchange,
          // and the break ends the outer loop in its first pass.
          if (i == 0) {
            PELNIX_CO_TRY_ASSIGN(theirs, co_await accepted->accept_bi());
            for (int j = 0; j < 100; ++j) {
              PELNIX_CO_TRY_ASSIGN(got, co_await testing::read_frame(theirs.recv));
              PELNIX_CO_TRY_VOID(co_await testing::write_frame(theirs.send, got));
              PELNIX_CO_TRY_ASSIGN(echo, co_await testing::read_frame(mine.recv));
              if (std::string(echo.begin(), echo.end()) != "frame " + std::to_string(j))
                co_return fail("bad echo");
              // One frame is under way at a time: frame j+1 leaves after the echo of j was
              // checked, and after frame 99 nothing more is sent.
              if (j + 1 < 100) {
                const std::string next = "frame " + std::to_string(j + 1);
                PELNIX_CO_TRY_VOID(
                    co_await testing::write_frame(mine.send, {next.begin(), next.end()}));
              }
            }
            break;
          }
        }
        // Each end reports the identity of the other: `accepted` is a's end and names bob,
        // `connection` is b's and names alice. Both are read before the close.
        PELNIX_CO_TRY_ASSIGN(seen_by_a, peer_device_identity(*accepted));
        PELNIX_CO_TRY_ASSIGN(seen_by_b, peer_device_identity(*connection));
        connection->close(0, {});
        co_return std::pair{seen_by_a, seen_by_b};
      }(a_end, b_end, b.scope, *bob_id, alice.id, a_port));
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_EQ(outcome->first.account, bob.id);
  EXPECT_EQ(outcome->first.handle, "bob");
  EXPECT_EQ(outcome->second.account, alice.id);
  a_end->close(0, {});
  b_end->close(0, {});
}

}  // namespace
}  // namespace pelnix::lan
