// Two devices on a real LAN: two network namespaces made by this test, joined by a veth pair.
// LAN sockets are opened only inside them, never in the machine's own namespace.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

#include "tests/support/quic_fixture.hpp"
#include "tests/support/stand_in_lan.hpp"

namespace pelnix::lan {
namespace {

using namespace std::chrono_literals;

ino_t thread_namespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

const ino_t kMachineNamespace = thread_namespace();

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces with 10.77.0.1/24 and 10.77.0.2/24 on the two ends of a veth pair.
class NamespacePair {
 public:
  // Empty and `reason` set when namespaces cannot be made here.
  static std::unique_ptr<NamespacePair> create(std::string& reason) {
    auto out = std::unique_ptr<NamespacePair>(new NamespacePair());
    const std::string id = std::to_string(::getpid() % 100000);
    out->names_ = {"pelnix-lan-" + id + "-a", "pelnix-lan-" + id + "-b"};
    const std::string va = "pla" + id, vb = "plb" + id;
    if (!sh("ip netns add " + out->names_[0])) {
      reason = "network namespaces cannot be created here (ip netns add failed; root and iproute2 needed)";
      out->names_.clear();
      return nullptr;
    }
    out->made_ = 1;
    const std::vector<std::string> steps = {
        "ip netns add " + out->names_[1],
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + out->names_[0],
        "ip link set " + vb + " netns " + out->names_[1],
        "ip -n " + out->names_[0] + " addr add 10.77.0.1/24 dev " + va,
        "ip -n " + out->names_[1] + " addr add 10.77.0.2/24 dev " + vb,
        "ip -n " + out->names_[0] + " link set lo up",
        "ip -n " + out->names_[1] + " link set lo up",
        "ip -n " + out->names_[0] + " link set " + va + " up",
        "ip -n " + out->names_[1] + " link set " + vb + " up",
    };
    for (const auto& step : steps) {
      if (!sh(step)) {
        reason = "setting up the namespaces failed at: " + step;
        return nullptr;
      }
      if (step.starts_with("ip netns add")) out->made_ = 2;
    }
    return out;
  }
  ~NamespacePair() {
    for (int i = 0; i < made_; ++i) sh("ip netns del " + names_[static_cast<std::size_t>(i)]);
  }

  // Runs `f` on a thread of its own that has entered namespace `side`.
  template <class F>
  auto in(int side, F f) {
    std::optional<decltype(f())> result;
    std::string problem;
    std::thread worker([&] {
      const int fd = ::open(("/var/run/netns/" + names_[static_cast<std::size_t>(side)]).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        problem = "could not enter the namespace";
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      result.emplace(f());
    });
    worker.join();
    if (!result) throw std::runtime_error(problem);
    return std::move(*result);
  }

 private:
  NamespacePair() = default;
  std::vector<std::string> names_;
  int made_ = 0;
};

// The one way these tests open a LAN socket: refused in the machine's own namespace.
Result<std::shared_ptr<LanSocket>> open_lan_socket(const Scope& scope) {
  if (thread_namespace() == kMachineNamespace || kMachineNamespace == 0)
    return fail("LAN sockets are opened only inside a namespace this test made.");
  return LanSocket::bind(scope, SocketAddress::v4({0, 0, 0, 0}, 0));
}

LanEnvironment no_variables() {
  return {[](const char*) { return std::optional<std::string>(); }, list_host_interfaces};
}

TEST(LanNamespaces, HarnessRefusesTheMachinesOwnNamespace) {
  Scope scope;
  const auto socket = open_lan_socket(scope);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().message(), "LAN sockets are opened only inside a namespace this test made.");
}

TEST(LanNamespaces, TwoDevicesWithStandInCredentials) {
  std::string reason;
  auto pair = NamespacePair::create(reason);
  if (!pair) GTEST_SKIP() << reason;

  struct Side {
    Scope scope;
    std::shared_ptr<LanSocket> socket;
  };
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
  ASSERT_EQ(a.scope.interfaces.size(), 1u);
  EXPECT_EQ(a.scope.interfaces[0].address, SocketAddress::v4({10, 77, 0, 1}, 0));
  EXPECT_EQ(a.scope.interfaces[0].prefix_length, 24);
  EXPECT_TRUE(a.socket->wildcard());

  pelnix::testing::FakeService service;
  const auto alice = pelnix::testing::register_account(service, "alice");
  const auto bob = pelnix::testing::register_account(service, "bob");
  const auto alice_key = *generate_device_key(), bob_key = *generate_device_key();
  auto alice_id = build_lan_tls_configs(alice.id, alice_key, pelnix::testing::stand_in_credential(service, alice, *alice_key));
  auto bob_id = build_lan_tls_configs(bob.id, bob_key, pelnix::testing::stand_in_credential(service, bob, *bob_key));
  ASSERT_TRUE(alice_id && bob_id);

  runtime::Runtime rt(2, 1);
  auto a_end = *QuicEndpoint::create(rt.executor(), a.socket, build_quic_server_config(**alice_id));
  auto b_end = *QuicEndpoint::create(rt.executor(), b.socket, build_quic_server_config(**bob_id));
  const auto a_port = a.socket->local_address().port;

  const auto outcome = testing::run(rt, [](auto a_end, auto b_end, Scope b_scope, auto bob_id, Uuid alice_account,
                                           std::uint16_t port) -> awaitable<Result<std::pair<PeerIdentity, PeerIdentity>>> {
    // Outside the allowed LAN: refused before anything is sent.
    auto outside = co_await connect_lan_peer(SocketAddress::v4({127, 0, 0, 1}, port), b_end, b_scope, bob_id,
                                             peer_host_name(alice_account));
    if (outside || outside.error().message() != kOutsideAllowedLan) co_return fail("loopback was dialed");
    CO_VALUE(connection, co_await connect_lan_peer(SocketAddress::v4({10, 77, 0, 1}, port), b_end, b_scope,
                                                   bob_id, peer_host_name(alice_account)));
    auto incoming = co_await a_end->accept();
    if (!incoming) co_return fail("nothing accepted");
    auto accepted = *incoming;
    CO_CHECK(co_await accepted->handshake(3s));
    CO_VALUE(mine, co_await connection->open_bi());
    for (int i = 0; i < 100; ++i) {
      const std::string text = "frame " + std::to_string(i);
      CO_CHECK(co_await testing::write_frame(mine.send, {text.begin(), text.end()}));
      if (i == 0) {
        CO_VALUE(theirs, co_await accepted->accept_bi());
        for (int j = 0; j < 100; ++j) {
          CO_VALUE(got, co_await testing::read_frame(theirs.recv));
          CO_CHECK(co_await testing::write_frame(theirs.send, got));
          CO_VALUE(echo, co_await testing::read_frame(mine.recv));
          if (std::string(echo.begin(), echo.end()) != "frame " + std::to_string(j)) co_return fail("bad echo");
          if (j + 1 < 100) {
            const std::string next = "frame " + std::to_string(j + 1);
            CO_CHECK(co_await testing::write_frame(mine.send, {next.begin(), next.end()}));
          }
        }
        break;
      }
    }
    CO_VALUE(seen_by_a, peer_device_identity(*accepted));
    CO_VALUE(seen_by_b, peer_device_identity(*connection));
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
