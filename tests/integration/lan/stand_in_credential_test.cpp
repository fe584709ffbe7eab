// Device credentials as the stand-in service issues them, good and faulty, through the
// identity checks and the handshake.

#include <gtest/gtest.h>

#include "core/lan/identity/tls_config.hpp"
#include "tests/support/quic_fixture.hpp"
#include "tests/support/stand_in_lan.hpp"

namespace pelnix::lan {
namespace {

using namespace std::chrono_literals;
using pelnix::testing::FakeService;
using pelnix::testing::register_account;
using pelnix::testing::stand_in_credential;

// Each test gets a fresh fixture, so accounts registered in one are unknown to the next. Members
// are destroyed in reverse order: the runtime goes before the service.
class StandInCredentialTest : public ::testing::Test {
 protected:
  FakeService service_;
  runtime::Runtime rt_{2, 1};
};

TEST_F(StandInCredentialTest, FaultyCredentialsAreRefusedWhenBuilt) {
  const auto alice = register_account(service_, "alice");
  const auto key = *generate_device_key();
  const auto good =
      build_lan_tls_configs(alice.id, key, stand_in_credential(service_, alice, *key));
  // The plain credential has to build first; otherwise the refusals below could stem from the
  // account or the key.
  ASSERT_TRUE(good) << good.error().describe();

  const struct {
    const char* variant;
    const char* message;  // contained in the error
  } cases[] = {
      {"another_account", "The device credential belongs to a different account."},
      {"two_account_names", "The device credential belongs to a different account."},
      {"another_key", "The device credential belongs to a different key."},
      {"expired", "The certificate chain uses expired certificate."},
      {"not_yet_valid", "The certificate chain uses not yet valid certificate."},
      {"another_authority", "The certificate issuer is unknown."},
      {"no_name", "Device account is missing."},
      {"upper_case_name", "Invalid device account."},
      {"hyphenated_name", "Invalid device account."},
      {"no_cn", "Device handle is missing."},
      {"bad_cn", "Invalid device handle."},
      {"no_client_auth", "The certificate chain does not match the intended purpose."},
  };
  for (const auto& c : cases) {
    const auto built =
        build_lan_tls_configs(alice.id, key, stand_in_credential(service_, alice, *key, c.variant));
    // Fatal, because the next line reads the error, which a successful result doesn't have. The
    // first variant that builds therefore ends the test, and the later ones aren't tried.
    ASSERT_FALSE(built) << c.variant;
    EXPECT_NE(built.error().message().find(c.message), std::string::npos)
        << c.variant << ": " << built.error().message();
  }
}

// A device whose credential was built without the checks, as a foreign or faulty device would
// present it.
std::shared_ptr<const LanIdentity> unchecked(const LanIdentity& base,
                                             const records::LanCredential& credential,
                                             const DeviceKey& key) {
  // The certificate still has to load with its key, since the result is unwrapped unchecked. The
  // account, name and chain faults pass through here and are left for the other side to find.
  auto creds = *make_tls_credentials(credential.certificate, key, credential.authority);
  // Works on a copy, so `base` stays usable for the good side. What isn't replaced below, such as
  // the client settings besides `tls`, remains that of the good identity.
  auto out = std::make_shared<LanIdentity>(base);
  out->certificate = credential.certificate;
  out->server_config = std::make_shared<const TlsConfig>(TlsConfig::Role::Server, creds);
  out->client_config.tls = std::make_shared<const TlsConfig>(TlsConfig::Role::Client, creds);
  return out;
}

struct Sides {
  Result<void> dialed, accepted;
  // Starts as a failure, so a handshake the acceptor refused never looks like an identity that was
  // read.
  Result<PeerIdentity> seen_by_acceptor = fail("no handshake");
};

// The pointers and the name are taken by value because the coroutine suspends, and references to a
// caller's temporaries could dangle by then.
awaitable<Sides> handshake(std::shared_ptr<QuicEndpoint> server,
                           std::shared_ptr<QuicEndpoint> client,
                           std::shared_ptr<const LanIdentity> id, SocketAddress to,
                           std::string name) {
  Sides out;
  auto connection = *client->connect(id->client_config, to, name);
  // Awaited to its end before `accept()` is called, so the server's endpoint has to answer the
  // dialer by itself. The failure is stored, not returned, so that the acceptor's result is still
  // collected.
  out.dialed = co_await connection->handshake(3s);
  auto incoming = co_await server->accept();
  out.accepted = co_await (*incoming)->handshake(3s);
  if (out.accepted) out.seen_by_acceptor = peer_device_identity(**incoming);
  co_return out;
}

TEST_F(StandInCredentialTest, FaultyPeersAreRefusedOnTheCheckingSide) {
  const auto alice = register_account(service_, "alice");
  const auto bob = register_account(service_, "bob");
  const auto alice_key = *generate_device_key();
  const auto bob_key = *generate_device_key();
  auto alice_id =
      *build_lan_tls_configs(alice.id, alice_key, stand_in_credential(service_, alice, *alice_key));
  auto bob_id =
      *build_lan_tls_configs(bob.id, bob_key, stand_in_credential(service_, bob, *bob_key));
  // Port 0 lets the system pick a free port, which is why the tests dial `local_address()` and not
  // `loop`.
  const auto loop = SocketAddress::v4({127, 0, 0, 1}, 0);
  // Every call makes a new socket and endpoint, so no case inherits another's connections. The
  // identity given here is the one shown when accepting; the one shown when dialing is passed to
  // `handshake`.
  const auto endpoint = [&](const LanIdentity& id) {
    auto socket = *LanSocket::bind_for_test(testing::loopback, loop);
    return *QuicEndpoint::create(rt_.executor(), socket, build_quic_server_config(id));
  };

  // A server without serverAuth: the dialer refuses it.
  {
    auto faulty = unchecked(
        *alice_id, stand_in_credential(service_, alice, *alice_key, "no_server_auth"), *alice_key);
    auto a = endpoint(*faulty), b = endpoint(*bob_id);
    const auto sides =
        testing::run(rt_, handshake(a, b, bob_id, a->local_address(), peer_host_name(alice.id)));
    ASSERT_FALSE(sides.dialed);
    EXPECT_NE(sides.dialed.error().message().find("intended purpose"), std::string::npos)
        << sides.dialed.error().message();
    // The dialer stops at the server's certificate and never completes its part, so the acceptor
    // can't finish either.
    EXPECT_FALSE(sides.accepted);
  }
  // Clients whose certificate the chain check refuses: the acceptor refuses them.
  for (const char* variant : {"expired", "not_yet_valid", "another_authority", "no_client_auth"}) {
    auto faulty =
        unchecked(*bob_id, stand_in_credential(service_, bob, *bob_key, variant), *bob_key);
    // Bob's endpoint is built from his good identity; the faulty certificate reaches alice through
    // the `faulty` client configuration passed to `handshake`.
    auto a = endpoint(*alice_id), b = endpoint(*bob_id);
    const auto sides =
        testing::run(rt_, handshake(a, b, faulty, a->local_address(), peer_host_name(alice.id)));
    ASSERT_FALSE(sides.accepted) << variant;
    EXPECT_TRUE(sides.accepted.error().message().starts_with("The TLS handshake failed: "))
        << variant;
    // In TLS 1.3 the client sends its certificate after checking the server's, so the dialer has
    // to learn of the acceptor's refusal to report a failure here.
    EXPECT_FALSE(sides.dialed) << variant;
  }
  // Certificates the chain check passes but the identity reading refuses: the session code
  // learns of them from the peer's identity.
  const struct {
    const char* variant;
    const char* message;
  } identity_cases[] = {
      {"no_cn", "Device handle is missing."},
      {"bad_cn", "Invalid device handle."},
      {"hyphenated_name", "Invalid device account."},
  };
  for (const auto& c : identity_cases) {
    auto faulty =
        unchecked(*bob_id, stand_in_credential(service_, bob, *bob_key, c.variant), *bob_key);
    auto a = endpoint(*alice_id), b = endpoint(*bob_id);
    const auto sides =
        testing::run(rt_, handshake(a, b, faulty, a->local_address(), peer_host_name(alice.id)));
    // Must succeed first: `seen_by_acceptor` is also a failure when no handshake took place, and
    // that would hide a chain check that refused too early.
    ASSERT_TRUE(sides.accepted) << c.variant << ": " << sides.accepted.error().describe();
    ASSERT_FALSE(sides.seen_by_acceptor) << c.variant;
    // Compared whole, not by a contained part, so the starting value "no handshake" can't pass.
    EXPECT_EQ(sides.seen_by_acceptor.error().message(), c.message);
  }
  // A device of another account than the name dialed: the dialer refuses it.
  {
    // Both credentials are good. Alice's endpoint is dialed under bob's name, so the mismatch
    // between name and certificate is the one thing left to refuse.
    auto a = endpoint(*alice_id), b = endpoint(*bob_id);
    const auto sides =
        testing::run(rt_, handshake(a, b, bob_id, a->local_address(), peer_host_name(bob.id)));
    ASSERT_FALSE(sides.dialed);
    EXPECT_NE(sides.dialed.error().message().find("does not match the expected"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace pelnix::lan
