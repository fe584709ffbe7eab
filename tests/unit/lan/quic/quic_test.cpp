/*
 * Runs real QUIC connections between devices in one process, over loopback, and checks mutual TLS,
 * loss, refused certificates, admission bounds, Retry tokens, closing and timeouts; further tests
 * check the scope, TTL and batching of the UDP socket. The endpoint tests build devices from the
 * fixture's runtime and authority and hand a coroutine to run(), whose result they then judge. In
 * those coroutines the dialing side finishes its handshake before accept() is awaited, and a
 * stream carries bytes before accept_bi() is awaited. The socket tests use no runtime and poll
 * with short sleeps instead.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <set>
#include <thread>

#include "core/lan/identity/tls_config.hpp"
#include "core/util/sha256.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/handshake_flood.hpp"
#include "tests/support/quic_fixture.hpp"

namespace pelnix::lan {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::read_frame;
using testing::run;
using testing::write_frame;
namespace asio = boost::asio;

// GoogleTest builds a new fixture for each test, so no runtime or authority is shared between
// tests. The devices are locals of the test bodies and are therefore destroyed before both of
// these members.
class QuicTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{2, 1};
  pelnix::testing::TestAuthority authority_;
};

std::vector<std::uint8_t> text(std::string_view s) {
  return {s.begin(), s.end()};
}

// Both ends: the handshake, then `frames` frames each way (each answered before the next), and
// who each side sees as its peer.
awaitable<Result<void>> exchange(std::shared_ptr<QuicEndpoint> server,
                                 std::shared_ptr<QuicEndpoint> client,
                                 std::shared_ptr<const LanIdentity> client_identity,
                                 SocketAddress to, std::string server_name, int frames,
                                 std::vector<PeerIdentity>* peers) {
  // connect() is not awaited: it returns the connection while the handshake is still to come, and
  // handshake() then waits for the outcome under its own deadline. The peer's certificate has to
  // match server_name, not the address dialed.
  PELNIX_CO_TRY_ASSIGN(connection,
                       client->connect(client_identity->client_config, to, server_name));
  PELNIX_CO_TRY_VOID(co_await connection->handshake(10s));
  // What accept() yields still has its own handshake to await on this side. It yields nothing once
  // the endpoint has been closed, so the empty case has to be handled before the dereference.
  auto incoming = co_await server->accept();
  if (!incoming) co_return fail("no incoming connection");
  auto accepted = *incoming;
  PELNIX_CO_TRY_VOID(co_await accepted->handshake(10s));
  PELNIX_CO_TRY_ASSIGN(mine, co_await connection->open_bi());
  // The stream reaches the peer with its first bytes.
  PELNIX_CO_TRY_VOID(co_await write_frame(mine.send, text("hello 0")));
  PELNIX_CO_TRY_ASSIGN(theirs, co_await accepted->accept_bi());
  // Round i reads "hello i", which was sent before the loop or at the end of the round before. The
  // last round sends no further hello: with 100 frames the last one is "hello 99", so nothing is
  // left unread on the stream when its end is checked below.
  for (int i = 0; i < frames; ++i) {
    PELNIX_CO_TRY_ASSIGN(got, co_await read_frame(theirs.recv));
    if (std::string(got.begin(), got.end()) != "hello " + std::to_string(i))
      co_return fail("wrong frame");
    PELNIX_CO_TRY_VOID(co_await write_frame(theirs.send, text("back " + std::to_string(i))));
    PELNIX_CO_TRY_ASSIGN(echoed, co_await read_frame(mine.recv));
    if (std::string(echoed.begin(), echoed.end()) != "back " + std::to_string(i))
      co_return fail("wrong echo");
    if (i + 1 < frames)
      PELNIX_CO_TRY_VOID(co_await write_frame(mine.send, text("hello " + std::to_string(i + 1))));
  }
  // Both handshakes are done by now, which the identities depend on. The order of the two entries
  // matters to the callers: first the client as the server sees it, then the server as the client
  // sees it. An exchange that fails earlier leaves the vector untouched.
  PELNIX_CO_TRY_ASSIGN(seen_by_server, peer_device_identity(*accepted));
  PELNIX_CO_TRY_ASSIGN(seen_by_client, peer_device_identity(*connection));
  peers->push_back(seen_by_server);
  peers->push_back(seen_by_client);
  // finish() ends just this direction of the stream. The reader learns of it as a successful read
  // of zero bytes, so an error or a stray byte here would both fail the exchange.
  PELNIX_CO_TRY_VOID(mine.send.finish());
  std::array<std::uint8_t, 1> probe{};
  PELNIX_CO_TRY_ASSIGN(end, co_await theirs.recv.read_some(probe));
  if (end != 0) co_return fail("no end of stream");
  connection->close(0, {});
  co_return Result<void>{};
}

TEST_F(QuicTest, MutualTlsAndFramesBothWays) {
  Device a(rt_, authority_), b(rt_, authority_);
  std::vector<PeerIdentity> peers;
  const auto done = run(rt_, exchange(a.endpoint, b.endpoint, b.identity, a.address(),
                                      peer_host_name(a.account), 100, &peers));
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(done) << done.error().describe();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].account, b.account);  // what the accepting side sees
  EXPECT_EQ(peers[0].key_digest, b.identity->key_digest);
  EXPECT_EQ(peers[1].account, a.account);
  EXPECT_EQ(peers[1].handle, "alice");
  // The exchange closes the connection from b's end, and a hears of it by packet. The count is
  // therefore read after waiting for a to go idle, not straight after the exchange.
  run(rt_, a.endpoint->wait_idle(), 10s);
  EXPECT_EQ(a.endpoint->connection_count(), 0u);
}

TEST_F(QuicTest, FramesSurviveLoss) {
  // Both devices get the lossy options, so acknowledgements and replies are dropped as well as the
  // data they answer. The exchange has to recover in both directions, first at one packet in
  // twenty and then at one in five.
  for (double loss : {0.05, 0.20}) {
    QuicEndpointOptions options;
    options.send_loss = loss;
    options.loss_seed = 7;
    Device a(rt_, authority_, options), b(rt_, authority_, options);
    std::vector<PeerIdentity> peers;
    const auto done = run(rt_, exchange(a.endpoint, b.endpoint, b.identity, a.address(),
                                        peer_host_name(a.account), 100, &peers));
    EXPECT_TRUE(done) << loss << ": " << done.error().describe();
  }
}

// One row of the refusal table. The defaults describe a good certificate, so a row sets just what
// is wrong with it. The alternative names cannot be filled in here, because they depend on an
// account that exists only once the row's devices are built.
struct Refusal {
  std::string label;
  bool client_side_bad;  // whose certificate is wrong; the other side refuses it
  pelnix::testing::DeviceCertificateOptions options;
  bool wrong_name = false;
  bool foreign = false;
  bool no_certificate = false;
};

TEST_F(QuicTest, BadCertificatesAreRefused) {
  pelnix::testing::TestAuthority foreign("Foreign Authority");
  const std::time_t now = std::time(nullptr);
  std::vector<Refusal> cases;
  // The change is applied before the row is stored, and at once, so the callbacks may capture
  // `now` by reference.
  const auto add = [&](std::string label, bool client_bad, auto change) {
    Refusal r{std::move(label), client_bad, {}};
    change(r);
    cases.push_back(std::move(r));
  };
  // Three faults on each side give six rows, and the four single rows after the loop make ten. The
  // expired certificate ended a minute ago and the early one starts in an hour, so neither verdict
  // hangs on a second's difference between clocks.
  for (bool client_bad : {true, false}) {
    const std::string side = client_bad ? "client " : "server ";
    add(side + "from another authority", client_bad, [](Refusal& r) { r.foreign = true; });
    add(side + "expired", client_bad, [&](Refusal& r) {
      r.options.not_before = now - 7200;
      r.options.not_after = now - 60;
    });
    add(side + "not yet valid", client_bad, [&](Refusal& r) {
      r.options.not_before = now + 3600;
      r.options.not_after = now + 7200;
    });
  }
  add("client without clientAuth", true, [](Refusal& r) { r.options.client_auth = false; });
  add("server without serverAuth", false, [](Refusal& r) { r.options.server_auth = false; });
  add("server of another account than the dialed name", false,
      [](Refusal& r) { r.wrong_name = true; });
  add("client without a certificate", true, [](Refusal& r) { r.no_certificate = true; });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Device a(rt_, authority_), b(rt_, authority_);
    // b dials a in every row, so a bad client certificate belongs to b and a bad server
    // certificate to a.
    Device& bad = c.client_side_bad ? b : a;
    auto options = c.options;
    options.alt_names = pelnix::testing::device_alt_names(bad.account);
    const auto& issuer = c.foreign ? foreign : authority_;
    // With no certificate the credentials must still be built successfully, as the check below
    // demands. The refusal is then the peer's doing and not a failure to set up the test.
    const std::vector<std::uint8_t> cert = c.no_certificate
                                               ? std::vector<std::uint8_t>{}
                                               : issuer.issue(bad.key->public_key_der(), options);
    auto creds = make_tls_credentials(cert, *bad.key, authority_.certificate());
    ASSERT_TRUE(creds) << creds.error().describe();
    // Working on a copy leaves the device's own identity as it was. The account and key stay
    // right, and just the two TLS configurations carry the certificate under test.
    auto identity = std::make_shared<LanIdentity>(*bad.identity);
    identity->server_config = std::make_shared<const TlsConfig>(TlsConfig::Role::Server, *creds);
    identity->client_config.tls =
        std::make_shared<const TlsConfig>(TlsConfig::Role::Client, *creds);
    // The two roles take their configuration at different places: a server's is installed on its
    // endpoint before anyone dials, while a client's is passed to connect() with the identity
    // chosen below.
    if (!c.client_side_bad) a.endpoint->set_server_config(build_quic_server_config(*identity));
    const auto client_identity =
        c.client_side_bad ? std::shared_ptr<const LanIdentity>(identity) : b.identity;
    // In the wrong-name row a presents a good certificate for its own account while the client
    // asks for b's name, so the name is all that fails to match.
    const std::string name = peer_host_name(c.wrong_name ? b.account : a.account);

    auto result = run(rt_,
                      [](auto server, auto client, auto id, SocketAddress to,
                         std::string name) -> awaitable<std::pair<Result<void>, Result<void>>> {
                        auto connection = *client->connect(id->client_config, to, name);
                        auto dialed = co_await connection->handshake(3s);
                        // The accepting side is examined even after the dial has failed, since
                        // both results are wanted. The attempt is still handed out by accept()
                        // although its handshake will not succeed.
                        auto incoming = co_await server->accept();
                        auto accepted = co_await (*incoming)->handshake(3s);
                        co_return std::pair{std::move(dialed), std::move(accepted)};
                      }(a.endpoint, b.endpoint, client_identity, a.address(), name));
    // In TLS 1.3 a client can finish its own part before the server has judged the client's
    // certificate. For the bad client rows this check therefore demands that handshake() does not
    // report success at that early point.
    EXPECT_FALSE(result.first) << "the dialing side completed";
    EXPECT_FALSE(result.second) << "the accepting side completed";
    // The side that checked the bad certificate says why; the other hears of a refusal.
    const auto& checker = c.client_side_bad ? result.second : result.first;
    const auto& other = c.client_side_bad ? result.first : result.second;
    // The texts are compared just when both sides failed: calling error() on a success would be
    // wrong, and an unexpected success has already been reported by the two checks above.
    if (!checker && !other) {
      EXPECT_TRUE(checker.error().message().starts_with("The TLS handshake failed: "))
          << checker.error().message();
      EXPECT_TRUE(other.error().message().starts_with("The peer refused the TLS handshake: "))
          << other.error().message();
    }
  }
}

// Credentials issued on a service clock two hours ahead of this machine's: each side judges
// the peer's certificate by the clock its identity was built with, the local one or its
// estimate of the service's.
TEST_F(QuicTest, HandshakesJudgeCertificatesByTheIdentitysClock) {
  const std::int64_t now = std::time(nullptr);
  const std::int64_t service = now + 2 * 3600;
  struct Case {
    const char* label;
    std::int64_t server_judges_at, client_judges_at;
    bool connects;
  };
  const Case cases[] = {
      {"both by the service's clock", service, service, true},
      {"the accepting side by its own clock", now, service, false},
      {"the dialing side by its own clock", service, now, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Device a(rt_, authority_), b(rt_, authority_);
    const auto reissue = [&](Device& d, std::int64_t judged_at) {
      pelnix::testing::DeviceCertificateOptions options;
      options.alt_names = pelnix::testing::device_alt_names(d.account);
      // With the service at now + 7200, the certificates hold from now + 6900 to now + 93600. A
      // side that judges by the local clock sees a certificate that starts 6900 seconds in the
      // future, while one that judges at the service's time is 300 seconds past its start.
      options.not_before = service - 300;
      options.not_after = service + 24 * 3600;
      records::LanCredential credential{authority_.issue(d.key->public_key_der(), options),
                                        authority_.certificate(), service + 24 * 3600};
      // The identity is built at the service's time in each case, so building succeeds whichever
      // clock is tested. The clock that the handshakes use comes in with the credentials made
      // afterwards.
      auto built = build_lan_tls_configs(d.account, d.key, credential, service);
      ASSERT_TRUE(built) << built.error().describe();
      // What the handshakes of this identity judge by.
      auto identity = std::make_shared<LanIdentity>(**built);
      // The clock callback holds its time by value, because the credentials keep being used after
      // this lambda has returned.
      auto creds = make_tls_credentials(identity->certificate, *d.key, authority_.certificate(),
                                        [judged_at] { return judged_at; });
      ASSERT_TRUE(creds) << creds.error().describe();
      identity->server_config = std::make_shared<const TlsConfig>(TlsConfig::Role::Server, *creds);
      identity->client_config.tls =
          std::make_shared<const TlsConfig>(TlsConfig::Role::Client, *creds);
      // Both places need the new identity: the exchange takes the client configuration from the
      // device, while the endpoint accepts with the server configuration installed on it.
      d.identity = identity;
      d.endpoint->set_server_config(build_quic_server_config(*identity));
    };
    // a only accepts and b only dials, so one clock per device is enough to set each side's
    // judgement.
    reissue(a, c.server_judges_at);
    reissue(b, c.client_judges_at);
    std::vector<PeerIdentity> peers;
    const auto done = run(rt_, exchange(a.endpoint, b.endpoint, b.identity, a.address(),
                                        peer_host_name(a.account), 1, &peers));
    EXPECT_EQ(static_cast<bool>(done), c.connects) << (done ? "" : done.error().describe());
    if (!done) {
      // The exchange stops at its first failure, which may be the dialer's own verdict or the news
      // that the peer refused. Both messages contain these words, so the check holds whichever
      // side objected.
      EXPECT_NE(done.error().message().find("TLS handshake"), std::string::npos);
    }
  }
}

TEST_F(QuicTest, PendingAttemptsBeyondSixteenAreRefused) {
  Device a(rt_, authority_), b(rt_, authority_);
  auto results = run(rt_,
                     [](auto server, auto client, auto id, SocketAddress to,
                        std::string name) -> awaitable<std::vector<Result<void>>> {
                       // Keeping every connection here stops an earlier one from closing and
                       // giving up its place. The server side does not call accept(), so finished
                       // handshakes go on counting as pending.
                       std::vector<SharedConnection> held;
                       std::vector<Result<void>> out;
                       for (int i = 0; i < 17; ++i) {
                         held.push_back(*client->connect(id->client_config, to, name));
                         out.push_back(co_await held.back()->handshake(3s));
                       }
                       (void)server;
                       co_return out;
                     }(a.endpoint, b.endpoint, b.identity, a.address(), peer_host_name(a.account)));
  // The dials run one after another, so the result at index 16 is certainly the seventeenth
  // attempt and the sixteen before it had completed.
  for (int i = 0; i < 16; ++i)
    EXPECT_TRUE(results[i]) << i << ": " << results[i].error().describe();
  ASSERT_FALSE(results[16]);
  EXPECT_EQ(results[16].error().message(), "The peer refused the connection.");
}

// Device `d` accepts with these bounds from now on.
void bound_handshakes(Device& d, std::size_t max_handshakes, std::size_t validate_from) {
  // The bounds are changed on a copy and the copy is installed last, so the endpoint does not see
  // a configuration with one bound set and the other not.
  auto config = std::make_shared<QuicServerConfig>(*build_quic_server_config(*d.identity));
  config->max_handshakes = max_handshakes;
  config->validate_from = validate_from;
  d.endpoint->set_server_config(std::move(config));
}

TEST_F(QuicTest, HandshakesUnderWayAreBoundedForTheWholeEndpoint) {
  struct Case {
    const char* name;
    std::size_t max_handshakes, validate_from;
    std::size_t kept;    // hanging attempts the host keeps state for
    bool dial_admitted;  // a device that finishes its handshake, beyond those
  };
  // Ten attempts arrive in each row. With a bound of 4 and validation from 100, four are kept and
  // the rest refused, so the later dial finds no place. With validation from 2, two are kept and
  // eight are asked to prove their address without any state being kept, so the dial can prove its
  // own and become the third of four.
  const Case cases[] = {
      {"attempts beyond the bound are refused", 4, 100, 4, false},
      {"near the bound an attempt proves its address first", 4, 2, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device a(rt_, authority_), b(rt_, authority_),
        flooding(rt_, authority_, testing::flooding_options());
    bound_handshakes(a, c.max_handshakes, c.validate_from);
    testing::InitialPackets initials(flooding, peer_host_name(a.account));
    // Ten hosts with one attempt each, far below the bound for one address; each hears back.
    std::vector<std::unique_ptr<testing::UdpSocket>> sources;
    for (std::uint8_t i = 1; i <= 10; ++i) {
      sources.push_back(
          std::make_unique<testing::UdpSocket>(std::array<std::uint8_t, 4>{127, 0, 2, i}));
      const auto packet = initials.next();
      ASSERT_FALSE(packet.empty());
      ASSERT_TRUE(sources.back()->send(packet, a.address()));
    }
    // An answer shows that the attempt behind it has been dealt with. Without waiting for all ten,
    // the count below could be read while some of the packets were still queued.
    for (const auto& source : sources) ASSERT_TRUE(source->receive(10s));
    EXPECT_EQ(a.endpoint->connection_count(), c.kept);

    // The flood's attempts are still hanging when this dial begins, so it competes with the places
    // they hold.
    auto dialed = run(
        rt_,
        [](auto client, auto id, SocketAddress to, std::string name) -> awaitable<Result<void>> {
          PELNIX_CO_TRY_ASSIGN(connection, client->connect(id->client_config, to, name));
          co_return co_await connection->handshake(3s);
        }(b.endpoint, b.identity, a.address(), peer_host_name(a.account)));
    if (c.dial_admitted) {
      EXPECT_TRUE(dialed) << dialed.error().describe();
    } else {
      ASSERT_FALSE(dialed);
      EXPECT_EQ(dialed.error().message(), "The peer refused the connection.");
    }
  }
}

// A device dials through a relay of ours, which sees the host's Retry and the Initial that
// answers it; that Initial starts a handshake only from the address the Retry went to.
TEST_F(QuicTest, ARetryTokenCountsOnlyFromTheAddressItWasSentTo) {
  Device a(rt_, authority_), b(rt_, authority_);
  // Validation from zero makes the host answer even the first attempt with a Retry, so no flood is
  // needed to get there.
  bound_handshakes(a, 4, 0);
  // Two sockets on two addresses let the same bytes reach the host from different sources.
  testing::UdpSocket relay({127, 0, 3, 1}), other({127, 0, 3, 2});
  QuicClientConfig config = b.identity->client_config;
  config.transport = quic_transport_config();
  // The dial goes to the relay's address but asks for a's name, so a's certificate still fits.
  // Nothing awaits the handshake: packets leave as soon as connect() is called, and `attempt`
  // keeps the connection alive while the test passes them on.
  auto attempt = b.endpoint->connect(config, relay.address(), peer_host_name(a.account));
  ASSERT_TRUE(attempt);
  // The first datagram from the device with a connection id not seen before.
  std::set<std::vector<std::uint8_t>> seen;
  // A repeated Initial carries the same destination connection id and is skipped, as `seen`
  // outlives each call. After a Retry the client switches to the id the server chose, so the next
  // new id marks the packet that answers it. The search gives up after twenty datagrams or five
  // seconds without one.
  const auto from_device = [&]() -> std::vector<std::uint8_t> {
    for (int i = 0; i < 20; ++i) {
      auto got = relay.receive(5s);
      if (!got) break;
      if (got->second != b.address()) continue;
      auto id = testing::long_header_dcid(got->first);
      if (!id.empty() && seen.insert(id).second) return std::move(got->first);
    }
    return {};
  };
  // Only the source address is checked here; the caller decides what kind of packet it got. An
  // empty vector means that the host did not answer in time.
  const auto from_host = [&](testing::UdpSocket& at) -> std::vector<std::uint8_t> {
    for (int i = 0; i < 20; ++i) {
      auto got = at.receive(5s);
      if (!got) break;
      if (got->second == a.address()) return std::move(got->first);
    }
    return {};
  };

  const auto first = from_device();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(relay.send(first, a.address()));
  const auto retry = from_host(relay);
  ASSERT_TRUE(testing::is_retry(retry));
  EXPECT_EQ(a.endpoint->connection_count(), 0u);
  ASSERT_TRUE(relay.send(retry, b.address()));
  const auto second = from_device();
  ASSERT_FALSE(second.empty());

  // From another address the token is refused, and nothing is kept.
  ASSERT_TRUE(other.send(second, a.address()));
  // The refusal is an answer, but not another Retry, and it leaves the connection count at zero.
  const auto refused = from_host(other);
  ASSERT_FALSE(refused.empty());
  EXPECT_FALSE(testing::is_retry(refused));
  EXPECT_EQ(a.endpoint->connection_count(), 0u);
  // From the address the Retry went to, the handshake starts.
  ASSERT_TRUE(relay.send(second, a.address()));
  // These are the very bytes that were refused from the other address. That they now start a
  // handshake shows that the address decided, and that the failed try did not use up the token.
  const auto answer = from_host(relay);
  ASSERT_FALSE(answer.empty());
  EXPECT_FALSE(testing::is_retry(answer));
  EXPECT_EQ(a.endpoint->connection_count(), 1u);
}

TEST_F(QuicTest, ServerConfigurationSwapsForNewHandshakes) {
  Device a(rt_, authority_), b(rt_, authority_);
  // The renewed credential has a new key for the same account. Both certificates therefore satisfy
  // the same host name, and the key digest is what tells which configuration a handshake used.
  auto renewed_key = *generate_device_key();
  auto renewed = *build_lan_tls_configs(a.account, renewed_key,
                                        authority_.credential(*renewed_key, a.account));
  auto digests =
      run(rt_,
          [](auto a, auto b, auto renewed,
             std::string name) -> awaitable<Result<std::pair<KeyDigest, KeyDigest>>> {
            PELNIX_CO_TRY_ASSIGN(first, b.endpoint->connect(b.identity->client_config,
                                                            a.endpoint->local_address(), name));
            PELNIX_CO_TRY_VOID(co_await first->handshake(3s));
            // The swap falls between two finished handshakes on the same endpoint: the first has
            // to keep its old identity and stay open, and the second has to see the new one.
            a.endpoint->set_server_config(build_quic_server_config(*renewed));
            PELNIX_CO_TRY_ASSIGN(second, b.endpoint->connect(b.identity->client_config,
                                                             a.endpoint->local_address(), name));
            PELNIX_CO_TRY_VOID(co_await second->handshake(3s));
            if (first->is_closed()) co_return fail("the first connection ended");
            PELNIX_CO_TRY_ASSIGN(one, peer_device_identity(*first));
            PELNIX_CO_TRY_ASSIGN(two, peer_device_identity(*second));
            co_return std::pair{one.key_digest, two.key_digest};
          }(std::ref(a).get(), std::ref(b).get(), renewed, peer_host_name(a.account)));
  ASSERT_TRUE(digests) << digests.error().describe();
  EXPECT_EQ(digests->first, a.identity->key_digest);
  EXPECT_EQ(digests->second, renewed->key_digest);
}

TEST_F(QuicTest, CloseCodesReachThePeerAndTheEndpointGoesIdle) {
  Device a(rt_, authority_), b(rt_, authority_);
  auto seen = run(rt_,
                  [](auto server, auto client, auto id, SocketAddress to,
                     std::string name) -> awaitable<Result<Error>> {
                    PELNIX_CO_TRY_ASSIGN(connection, client->connect(id->client_config, to, name));
                    PELNIX_CO_TRY_VOID(co_await connection->handshake(3s));
                    auto accepted = *co_await server->accept();
                    PELNIX_CO_TRY_VOID(co_await accepted->handshake(3s));
                    connection->close(1, "bye");
                    // closed() waits until the connection has ended and gives the reason as an
                    // error, which the test then searches for its typed cause. A code of 1 with
                    // the application flag set shows that it was the caller's close that arrived,
                    // and By::Peer that it came from the other end.
                    co_return co_await accepted->closed();
                  }(a.endpoint, b.endpoint, b.identity, a.address(), peer_host_name(a.account)));
  ASSERT_TRUE(seen);
  const auto* cause = seen->find<ConnectionClosed>();
  ASSERT_NE(cause, nullptr) << seen->describe();
  EXPECT_EQ(cause->by, ConnectionClosed::By::Peer);
  EXPECT_TRUE(cause->application);
  EXPECT_EQ(cause->code, 1u);

  a.endpoint->close(0, {});
  run(rt_, a.endpoint->wait_idle(), 10s);
  // A closed endpoint must answer accept() with nothing instead of leaving the caller waiting, and
  // must refuse new dials at once.
  EXPECT_FALSE(run(rt_, a.endpoint->accept(), 5s).has_value());
  EXPECT_FALSE(a.endpoint->connect(a.identity->client_config, b.address(), "x"));
}

TEST_F(QuicTest, DialingStaysInsideTheAllowedLan) {
  Device a(rt_, authority_);
  Scope scope;
  LanInterface wifi;
  wifi.address = SocketAddress::v4({192, 168, 1, 20}, 0);
  wifi.prefix_length = 24;
  wifi.status = OperStatus::Up;
  scope.interfaces = {wifi};
  for (const auto& peer :
       {SocketAddress::v4({8, 8, 8, 8}, 4500), SocketAddress::v4({192, 168, 1, 7}, 0),
        SocketAddress::v4({127, 0, 0, 1}, 4500),
        SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4500)}) {
    const auto result =
        run(rt_, connect_lan_peer(peer, a.endpoint, scope, a.identity, peer_host_name(a.account)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "This device is outside the allowed LAN.");
  }
  // The refusal comes before any connection is made, so the endpoint holds no state for these
  // peers.
  EXPECT_EQ(a.endpoint->connection_count(), 0u);
}

// A context whose services can be shut down while it still stands, as the run time's are when
// it goes: a strand of it then drops what is posted to it instead of running it.
class EndingContext : public asio::io_context {
 public:
  using asio::execution_context::shutdown;
};

// Waking a waiter may drop it instead, and the task it drops may hold the last handle of another
// connection, whose close needs the endpoint again.
TEST_F(QuicTest, AWaiterDroppedOnWakingMayCloseAnotherConnection) {
  // Before the devices: it is gone only after the run time's threads have stopped (below).
  EndingContext side;
  Device a(rt_, authority_), b(rt_, authority_);
  auto watched =
      a.endpoint->connect(a.identity->client_config, b.address(), peer_host_name(b.account));
  auto held =
      a.endpoint->connect(a.identity->client_config, b.address(), peer_host_name(b.account));
  ASSERT_TRUE(watched && held);
  // The weak handle lets the test see when the last owner is gone without being an owner itself.
  const std::weak_ptr<QuicConnection> held_alive = *held;
  bool waiting = false;
  // The handle is moved into the coroutine, so from here its frame is what owns `held` on the
  // test's side. `waiting` is set just before the suspension and proves that the task had started.
  asio::co_spawn(
      asio::make_strand(side),
      [](SharedConnection watched, [[maybe_unused]] SharedConnection held,
         bool& waiting) -> awaitable<void> {
        waiting = true;
        co_await watched->closed();
      }(*watched, std::move(*held), waiting),
      asio::detached);
  // Nothing else runs this context, so poll() carries the coroutine to its wait on the test's own
  // thread.
  side.poll();
  ASSERT_TRUE(waiting);
  side.shutdown();
  auto closing = std::make_shared<std::atomic<bool>>(false);
  // Closing `watched` wakes the waiter, the dead strand drops it, and destroying its frame closes
  // `held` on the same endpoint. A non-recursive lock held across the wake would deadlock there.
  // The close runs on its own thread so that this shows as a failure and not as a hang.
  std::thread closer([w = *watched, closing] {
    w->close(0, {});
    *closing = true;
  });
  if (!pelnix::testing::eventually([&] { return closing->load(); }, 60s)) {
    // Destroying a joinable thread ends the program, so a stuck one has to be detached. Its
    // captures are owned copies, so it refers to nothing on this stack.
    closer.detach();
    FAIL() << "the close never returned";
  }
  closer.join();
  // The dropped task's handle was the last; the endpoint lets go of its own once that
  // connection's close has been handled on its worker.
  EXPECT_TRUE(pelnix::testing::eventually([&] { return held_alive.expired(); }, 60s));
  // The endpoint's worker may still be handing a wake to the side's strand, whose executor it
  // then destroys: the side may go only once that thread has stopped.
  rt_.stop();
}

TEST_F(QuicTest, SilentPeerTimesOutAfterThreeSeconds) {
  Device a(rt_, authority_);
  // The socket is bound but not read. A port without a socket would make the kernel report it as
  // unreachable, which is an answer of sorts; this one gives pure silence.
  auto silent = *LanSocket::bind_for_test(testing::loopback, SocketAddress::v4({127, 0, 0, 1}, 0));
  Scope everything;  // loopback is in no scope; dial through the endpoint directly, as dialing does
  const auto started = std::chrono::steady_clock::now();
  auto result = run(rt_, [](auto endpoint, auto id, SocketAddress to) -> awaitable<Result<void>> {
    PELNIX_CO_TRY_ASSIGN(connection,
                         endpoint->connect(id->client_config, to, "nearby.pelnix.invalid"));
    co_return co_await connection->handshake(kConnectDeadline);
  }(a.endpoint, a.identity, silent->local_address()));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Connection timed out");
  // The lower limit shows that the dial waited for its deadline and did not fail early; the wider
  // upper one leaves room for a busy machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace pelnix::lan

namespace pelnix::lan {
namespace {

// The timer suspends the coroutine on its own executor. Blocking the thread instead would take a
// worker away from the connections that are being timed.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

struct Linked {
  SharedConnection dialed, accepted;
};

// `b` dials `a`; both ends once their handshakes are done.
awaitable<Result<Linked>> dial_and_accept(Device* a, Device* b) {
  PELNIX_CO_TRY_ASSIGN(connection, b->endpoint->connect(b->identity->client_config, a->address(),
                                                        peer_host_name(a->account)));
  PELNIX_CO_TRY_VOID(co_await connection->handshake(3s));
  auto accepted = co_await a->endpoint->accept();
  if (!accepted) co_return fail("no incoming connection");
  PELNIX_CO_TRY_VOID(co_await (*accepted)->handshake(3s));
  co_return Linked{connection, *accepted};
}

// Real time, once: keep-alives hold a silent connection open past the idle timeout, and a peer
// that vanishes is given up twelve seconds later.
TEST_F(QuicTest, KeepAliveAndIdleClose) {
  Device a(rt_, authority_), b(rt_, authority_);
  auto outcome = run(
      rt_,
      [](Device* a, Device* b) -> awaitable<Result<std::chrono::milliseconds>> {
        PELNIX_CO_TRY_ASSIGN(ends, co_await dial_and_accept(a, b));
        // The two names refer into `ends`, which the coroutine frame holds, so both connections
        // stay alive across the waits.
        const auto& [connection, accepted] = ends;
        // Thirteen seconds is one more than the idle timeout of twelve, so a connection without
        // keep-alives would be closed by the time of the check.
        co_await sleep_for(13s);
        if (connection->is_closed() || accepted->is_closed())
          co_return fail("closed while both answered");
        // Just a's packets are lost. b goes on sending but hears nothing, so it is b's end that
        // must find the peer gone, and b's end that is awaited below.
        a->endpoint->set_send_loss(1.0);
        const auto vanished = std::chrono::steady_clock::now();
        const Error why = co_await connection->closed();
        if (why.find<ConnectionClosed>() == nullptr ||
            why.find<ConnectionClosed>()->by != ConnectionClosed::By::Idle)
          co_return fail("closed for another reason: " + why.describe());
        co_return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - vanished);
      }(&a, &b),
      60s);
  ASSERT_TRUE(outcome) << outcome.error().describe();
  // Twelve seconds after the last packet heard, which came at most a keep-alive period before
  // the peer vanished. The keep-alive sent into the silence does not count as life.
  EXPECT_GE(*outcome, 12s - 3s - 100ms);
  // If the last packet was heard two seconds before the peer vanished, the close comes about ten
  // seconds after it. The accepted range is 8.9 to 12.4 seconds.
  EXPECT_LE(*outcome, 12s + 400ms);
}

TEST_F(QuicTest, PeerIdentityNeedsAHandshake) {
  Device a(rt_, authority_), b(rt_, authority_);
  // a answers nothing, so the handshake cannot end before the look, however late that comes.
  a.endpoint->set_send_loss(1.0);
  auto connection =
      *b.endpoint->connect(b.identity->client_config, a.address(), peer_host_name(a.account));
  const auto before = peer_device_identity(*connection);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "Peer credentials are missing.");
}

TEST(LanSocketTest, SendsOnlyInsideTheScope) {
  Scope scope;
  LanInterface wifi;
  wifi.address = SocketAddress::v4({192, 168, 1, 20}, 0);
  wifi.prefix_length = 24;
  wifi.status = OperStatus::Up;
  scope.interfaces = {wifi};
  // The socket binds to loopback although the scope lists just the wifi network: what the scope
  // limits here is where a datagram may go, not the local address.
  auto socket = *LanSocket::bind(scope, SocketAddress::v4({127, 0, 0, 1}, 0));
  EXPECT_NE(socket->local_address().port, 0);  // the port the system chose
  const std::array<std::uint8_t, 3> payload{1, 2, 3};
  for (const auto& to :
       {SocketAddress::v4({8, 8, 8, 8}, 53), SocketAddress::v4({127, 0, 0, 1}, 9),
        SocketAddress::v4({192, 168, 1, 7}, 0),
        SocketAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9)})
    EXPECT_EQ(socket->send(to, payload), std::errc::permission_denied) << to.to_string();
}

TEST(LanSocketTest, TimeToLiveFollowsTheMode) {
  Scope home;
  Scope company;
  company.enterprise = {CompanyNetwork{{10, 0, 0, 0}, 8}};
  for (const auto& [scope, ttl] : {std::pair{home, 1}, std::pair{company, 16}}) {
    auto socket = *LanSocket::bind(scope, SocketAddress::v4({127, 0, 0, 1}, 0));
    int value = 0;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(socket->native_handle(), IPPROTO_IP, IP_TTL, &value, &length), 0);
    EXPECT_EQ(value, ttl);
    EXPECT_FALSE(socket->wildcard());
  }
  auto wildcard = *LanSocket::bind(home, SocketAddress::v4({0, 0, 0, 0}, 0));
  EXPECT_TRUE(wildcard->wildcard());
  int pktinfo = 0;
  socklen_t length = sizeof pktinfo;
  ASSERT_EQ(::getsockopt(wildcard->native_handle(), IPPROTO_IP, IP_PKTINFO, &pktinfo, &length), 0);
  EXPECT_EQ(pktinfo, 1);
}

// A receiver whose scope lets in one of two senders.
struct ScopedSenders {
  // Members are initialised in the order they are declared, and the receiver's check reads the
  // port of `allowed`. The receiver must therefore stay last.
  std::shared_ptr<LanSocket> foreign = loopback_socket(testing::loopback);
  std::shared_ptr<LanSocket> allowed = loopback_socket(testing::loopback);
  std::shared_ptr<LanSocket> receiver = loopback_socket(
      [port = allowed->local_address().port](const SocketAddress& a) { return a.port == port; });

  static std::shared_ptr<LanSocket> loopback_socket(LanSocket::ScopeCheck check) {
    return *LanSocket::bind_for_test(std::move(check), SocketAddress::v4({127, 0, 0, 1}, 0));
  }
};

TEST(LanSocketTest, DropsDatagramsFromOutsideTheScope) {
  auto [foreign, allowed, receiver] = ScopedSenders{};
  const std::array<std::uint8_t, 1> first{1}, second{2};
  // send() returns an error code, so a false value means success. The foreign datagram goes first:
  // if it were let through, it would be read before the allowed one and the checks on the payload
  // and source would fail.
  ASSERT_FALSE(foreign->send(receiver->local_address(), first));
  ASSERT_FALSE(allowed->send(receiver->local_address(), second));
  std::array<std::uint8_t, 16> buffer{};
  // Starting from a failure gets the loop going. Any error leads to another try, up to a hundred
  // of them a millisecond apart, since a datagram may not be readable at once.
  Result<ReceivedDatagram> got = fail("");
  for (int i = 0; i < 100 && !got; ++i) {
    got = receiver->receive(buffer);
    if (!got) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 1u);
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(got->source, allowed->local_address());
  // Nothing else is waiting: the foreign datagram is gone.
  const auto again = receiver->receive(buffer);
  ASSERT_FALSE(again);
  const auto* ec = again.error().find<std::error_code>();
  ASSERT_NE(ec, nullptr);
  EXPECT_EQ(*ec, std::errc::resource_unavailable_try_again);
}

// Every datagram that receive_many delivers, a run split into its datagrams, until `count` have
// come or nothing more arrives.
std::vector<std::vector<std::uint8_t>> receive_datagrams(
    const LanSocket& socket, std::size_t count, std::vector<SocketAddress>* sources = nullptr) {
  // Each message's bytes are copied into `out` before the pool is handed to receive_many() again.
  ReceivePool pool(4);
  std::vector<std::vector<std::uint8_t>> out;
  // Failed reads are counted in total and the count is not reset by a success. After 200 of them
  // the function returns what it has, possibly fewer than `count`.
  for (int idle = 0; out.size() < count && idle < 200;) {
    const auto got = socket.receive_many(pool);
    if (!got) {
      ++idle;
      std::this_thread::sleep_for(1ms);
      continue;
    }
    for (const auto& message : *got) {
      // A segment of zero marks a single datagram, so the step is its whole size. A message of
      // 3100 bytes with segment 1200 is cut at 0, 1200 and 2400 and gives 1200, 1200 and 700. An
      // empty message adds nothing.
      const std::size_t step = message.segment == 0 ? message.size : message.segment;
      for (std::size_t at = 0; at < message.size; at += step) {
        const auto bytes = message.bytes.subspan(at, std::min(step, message.size - at));
        out.emplace_back(bytes.begin(), bytes.end());
        if (sources) sources->push_back(message.source);
      }
    }
  }
  return out;
}

// Datagrams of `sizes`, back to back, each filled with its own index.
std::vector<std::uint8_t> run_of(std::initializer_list<std::size_t> sizes) {
  std::vector<std::uint8_t> out;
  std::uint8_t index = 0;
  // run_of({1200, 1200, 700}) gives 3100 bytes: 1200 zeros, 1200 ones and 700 twos. The differing
  // fill makes a wrong cut or a wrong order visible.
  for (const auto size : sizes) out.insert(out.end(), size, index++);
  return out;
}

TEST(LanSocketTest, ABatchDropsOnlyTheForeignDatagrams) {
  auto [foreign, allowed, receiver] = ScopedSenders{};
  const auto to = receiver->local_address();
  const std::array<std::uint8_t, 1> first{1}, outsider{2}, last{3};
  const auto run = run_of({1200, 1200, 700});
  ASSERT_FALSE(allowed->send(to, first));
  // Runs from outside are dropped whole, and those from inside split as they were sent.
  ASSERT_FALSE(foreign->send(to, run, std::nullopt, 1200));
  ASSERT_FALSE(foreign->send(to, outsider));
  ASSERT_FALSE(allowed->send(to, run, std::nullopt, 1200));
  ASSERT_FALSE(allowed->send(to, last));
  std::vector<SocketAddress> sources;
  // Just five datagrams are expected, but six are asked for. The helper therefore goes on reading
  // until its idle limit, and a foreign datagram that slipped through would turn up in the result.
  const auto got = receive_datagrams(*receiver, 6, &sources);
  const std::vector<std::vector<std::uint8_t>> want{{1},
                                                    std::vector<std::uint8_t>(1200, 0),
                                                    std::vector<std::uint8_t>(1200, 1),
                                                    std::vector<std::uint8_t>(700, 2),
                                                    {3}};
  EXPECT_EQ(got, want);
  for (const auto& source : sources) EXPECT_EQ(source, allowed->local_address());
}

TEST(LanSocketTest, ARefusedSegmentationOffloadFallsBackAndDelivers) {
  auto sender = ScopedSenders::loopback_socket(testing::loopback);
  auto receiver = ScopedSenders::loopback_socket(testing::loopback);
  // The kernel refuses segmentation offload on a socket that sends without UDP checksums.
  const int on = 1;
  ASSERT_EQ(::setsockopt(sender->native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  // Offload counts as available until a send is refused, so the option set above does not show
  // here yet. The first send below has to meet the refusal and still deliver the run.
  EXPECT_TRUE(sender->segmentation_offload());
  const auto run = run_of({1200, 1200, 1200, 40});
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(sender->send(receiver->local_address(), run, std::nullopt, 1200)) << round;
    const auto got = receive_datagrams(*receiver, 4);
    ASSERT_EQ(got.size(), 4u) << round;
    EXPECT_EQ(got[2], std::vector<std::uint8_t>(1200, 2));
    EXPECT_EQ(got[3], std::vector<std::uint8_t>(40, 3));
    // Remembered: the second round goes one message per datagram at once.
    EXPECT_FALSE(sender->segmentation_offload());
  }
}

// Texts written one at a time, each on its own, while the link goes from losing everything to
// losing part and back: all arrive, in order. The transport merges the lost ones into frames for
// sending again, loses some of those too and trims what the peer acknowledged meanwhile; under
// LeakSanitizer the test also shows that every such frame is freed.
TEST_F(QuicTest, TextsWrittenOneByOneCrossALinkThatStallsAndLoses) {
  Device a(rt_, authority_), b(rt_, authority_);
  auto outcome = run(
      rt_,
      [](Device* a, Device* b) -> awaitable<Result<void>> {
        PELNIX_CO_TRY_ASSIGN(ends, co_await dial_and_accept(a, b));
        const auto& [connection, accepted] = ends;
        PELNIX_CO_TRY_ASSIGN(mine, co_await connection->open_bi());
        PELNIX_CO_TRY_VOID(co_await write_frame(mine.send, text("text 0")));
        PELNIX_CO_TRY_ASSIGN(theirs, co_await accepted->accept_bi());
        int written = 1;
        // Each phase lasts about 100 times 15 ms, or 1.5 seconds. The total blackouts are thus far
        // shorter than the twelve-second idle timeout, and the connection has to survive them.
        for (const double loss : {1.0, 0.5, 1.0, 0.3}) {
          a->endpoint->set_send_loss(loss);
          b->endpoint->set_send_loss(loss);
          // `written` starts at 1 because of "text 0" and runs on across the phases, ending at
          // 401. Nothing is read meanwhile, so the texts wait on the stream.
          for (int i = 0; i < 100; ++i, ++written) {
            PELNIX_CO_TRY_VOID(
                co_await write_frame(mine.send, text("text " + std::to_string(written))));
            // Without the pause several texts could be joined before they were first sent, leaving
            // fewer separate losses to repair.
            co_await sleep_for(15ms);
          }
        }
        // The loss ends before the reading starts, so whatever is still missing can be sent again
        // and the reads can finish.
        a->endpoint->set_send_loss(0);
        b->endpoint->set_send_loss(0);
        for (int i = 0; i < written; ++i) {
          PELNIX_CO_TRY_ASSIGN(got, co_await read_frame(theirs.recv));
          if (std::string(got.begin(), got.end()) != "text " + std::to_string(i))
            co_return fail("text " + std::to_string(i) + " came as " +
                           std::string(got.begin(), got.end()));
        }
        connection->close(0, {});
        co_return Result<void>{};
      }(&a, &b),
      60s);
  ASSERT_TRUE(outcome) << outcome.error().describe();
  // b closed the connection and a hears of it by packet. Waiting for both endpoints lets each
  // finish with the connection before the devices are destroyed.
  run(rt_, a.endpoint->wait_idle(), 10s);
  run(rt_, b.endpoint->wait_idle(), 10s);
}

}  // namespace
}  // namespace pelnix::lan
