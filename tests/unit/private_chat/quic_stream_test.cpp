/*
 * Runs one private chat stream over a real QUIC connection on the loopback interface. A single
 * coroutine plays both sides: the guest dials and writes a frame, the host accepts and reads it,
 * then the guest finishes its sending direction and the host closes the connection. What each step
 * yields is gathered in a plain struct, which the test body checks once the io_context has
 * stopped. A setup step that fails throws, and the exception reaches the test through the
 * coroutine's future.
 */
#include "core/private_chat/quic_stream.hpp"

#include <gtest/gtest.h>

#include "core/lan/net/lan_socket.hpp"
#include "core/private_chat/peer_identity.hpp"
#include "tests/unit/private_chat/private_chat_fixture.hpp"

namespace pelnix::private_chat {
namespace {

namespace asio = runtime::asio;
using std::chrono::seconds;

// Binds to port 0, so the system picks a free port and parallel runs don't collide; callers read
// the real address from local_address(). The predicate accepts any address it is asked about.
std::shared_ptr<lan::QuicEndpoint> loopback_endpoint(asio::io_context& io,
                                                     const lan::LanIdentity& identity) {
  auto socket = lan::LanSocket::bind_for_test([](const SocketAddress&) { return true; },
                                              SocketAddress::v4({127, 0, 0, 1}, 0));
  if (!socket) throw std::runtime_error(socket.error().describe());
  auto endpoint = lan::QuicEndpoint::create(io.get_executor(), *socket,
                                            lan::build_quic_server_config(identity));
  if (!endpoint) throw std::runtime_error(endpoint.error().describe());
  return *endpoint;
}

// Carries the results out of the coroutine, because gtest's ASSERT macros expand to a plain
// return, which a coroutine may not contain.
struct Outcome {
  std::string first_frame;
  std::optional<lan::PeerIdentity> peer;
  std::optional<StreamFailure> after_finish;
  std::optional<StreamFailure> after_close;
};

// Two endpoints on loopback: the guest dials, frames cross the one stream through the seam, the
// guest finishes its direction and later closes the connection with the shut-down code.
awaitable<Outcome> exchange(asio::io_context& io, const lan::LanIdentity& host,
                            const lan::LanIdentity& guest, Uuid host_account) {
  Outcome outcome;
  auto host_endpoint = loopback_endpoint(io, host);
  auto guest_endpoint = loopback_endpoint(io, guest);
  const auto host_name = lan::peer_host_name(host_account);
  auto dialed =
      guest_endpoint->connect(guest.client_config, host_endpoint->local_address(), host_name);
  if (!dialed) throw std::runtime_error(dialed.error().describe());
  Result<void> handshake = co_await (*dialed)->handshake(std::chrono::seconds(3));
  if (!handshake) throw std::runtime_error(handshake.error().describe());
  auto accepted = co_await host_endpoint->accept();
  if (!accepted) throw std::runtime_error("nothing accepted");
  Result<void> accepted_handshake = co_await (*accepted)->handshake(std::chrono::seconds(3));
  if (!accepted_handshake) throw std::runtime_error(accepted_handshake.error().describe());

  const auto guest_connection = quic_private_connection(*dialed);
  const auto host_connection = quic_private_connection(*accepted);
  auto opened = co_await (*dialed)->open_bi();
  if (!opened) throw std::runtime_error(opened.error().describe());
  auto guest_send = quic_send_stream(opened->send);
  const records::WireScan scan{Uuid::new_v4(), Uuid::new_v4()};
  Result<void> wrote = co_await write_private_frame(*guest_send, scan);
  if (!wrote) throw std::runtime_error(wrote.error().describe());

  // The accept comes after the guest's write because opening a QUIC stream sends nothing by
  // itself: the host learns of the stream from its first data.
  auto incoming = co_await (*accepted)->accept_bi();
  if (!incoming) throw std::runtime_error(incoming.error().describe());
  auto host_recv = quic_recv_stream(incoming->recv);
  Result<Wire> first = co_await read_private_frame(*host_recv);
  outcome.first_frame = first ? records::wire_to_json(*first) : first.error().describe();
  if (auto peer = peer_device_identity(*host_connection)) outcome.peer = *peer;

  (void)guest_send->finish();
  // The first frame has been read whole, so this read meets only the end of the stream and must
  // fail with Finished and zero bytes received.
  Result<Wire> ended = co_await read_private_frame(*host_recv);
  if (!ended && ended.error().find<StreamFailure>())
    outcome.after_finish = *ended.error().find<StreamFailure>();

  // The host shuts down: the guest's waiting read ends with the close and its code.
  auto guest_recv = quic_recv_stream(opened->recv);
  host_connection->close(kCloseShutDown);
  Result<Wire> closed = co_await read_private_frame(*guest_recv);
  if (!closed && closed.error().find<StreamFailure>())
    outcome.after_close = *closed.error().find<StreamFailure>();
  // Both endpoints are closed and waited for before the coroutine returns, so neither is still
  // winding down when the io_context stops.
  for (const auto& endpoint : {host_endpoint, guest_endpoint}) {
    endpoint->close(kCloseNormal, "");
    co_await endpoint->wait_idle();
  }
  co_return outcome;
}

TEST(QuicStreamSeam, FramesCrossARealConnection) {
  testing::TestLanAuthority authority;
  const User host{Uuid::new_v4(), "Hana"}, guest{Uuid::new_v4(), "grace"};
  const auto host_identity = authority.issue(host.id, host.handle);
  const auto guest_identity = authority.issue(guest.id, guest.handle);
  asio::io_context io;
  // The coroutine takes the io_context and both identities by reference, so these locals must
  // outlive it. The host's account id is passed by value.
  auto done =
      asio::co_spawn(io, exchange(io, *host_identity, *guest_identity, host.id), asio::use_future);
  // The time limit turns a hung exchange into a failed assertion on the next line; without it,
  // get() could block forever.
  io.run_for(seconds(20));
  ASSERT_EQ(done.wait_for(seconds(0)), std::future_status::ready);
  const Outcome outcome = done.get();
  EXPECT_TRUE(outcome.first_frame.starts_with(R"({"type":"scan","room":")")) << outcome.first_frame;
  ASSERT_TRUE(outcome.peer);
  EXPECT_EQ(outcome.peer->account, guest.id);
  EXPECT_EQ(outcome.peer->key_digest, guest_identity->key_digest);
  ASSERT_TRUE(outcome.after_finish);
  EXPECT_EQ(outcome.after_finish->kind, StreamFailure::Kind::Finished);
  EXPECT_EQ(outcome.after_finish->received, 0u);
  ASSERT_TRUE(outcome.after_close);
  EXPECT_EQ(outcome.after_close->kind, StreamFailure::Kind::ConnectionClosed);
  EXPECT_EQ(outcome.after_close->code, kCloseShutDown);
}

}  // namespace
}  // namespace pelnix::private_chat
