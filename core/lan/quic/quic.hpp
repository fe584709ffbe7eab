#pragma once

// The QUIC endpoint of private chat, behind an interface of our own so that the QUIC library
// (and a later upgrade of it) stays inside this folder: an endpoint on one scoped UDP socket
// that accepts and dials, connections with mutual TLS, and one bidirectional stream of bytes.
//
// Every object here is safe to use from any thread of the run time. Waits complete on the
// waiting coroutine's own executor and end with operation_aborted when its task is aborted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/lan/identity/lan_identity.hpp"
#include "core/runtime/asio.hpp"
#include "core/util/error.hpp"
#include "core/util/socket_address.hpp"

namespace pelnix::lan {

using runtime::awaitable;

class LanSocket;
namespace detail {
struct EndpointCore;
struct ConnectionState;
struct StreamState;
}  // namespace detail

// How a connection ended, when it did; carried as the cause of its error.
struct ConnectionClosed {
  enum class By : std::uint8_t { Local, Peer, Idle, Handshake, Endpoint };
  By by = By::Local;
  bool application = false;  // an application close code, not a transport error
  std::uint64_t code = 0;
};

// The sending half of a bidirectional stream.
class QuicSendStream {
 public:
  QuicSendStream() = default;
  // Queues a copy of `data` and waits until the peer's flow control has room for it.
  awaitable<Result<void>> write(std::span<const std::uint8_t> data) const;
  // Ends the stream; the peer reads its end after everything written before.
  Result<void> finish() const;
  // After finish(): completes once the peer has acknowledged every byte and the end, stopped
  // the stream, or the connection has ended.
  awaitable<void> wait_taken() const;
  // The stream offset after the last byte written.
  std::uint64_t written() const;
  // The peer has acknowledged every byte before this offset.
  std::uint64_t acknowledged() const;
  // True once the peer has acknowledged every byte before `end`; false when the connection
  // ended or the peer stopped the stream first.
  awaitable<bool> wait_acknowledged(std::uint64_t end) const;
  bool valid() const { return state_ != nullptr; }

 private:
  friend class QuicConnection;
  QuicSendStream(std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<detail::StreamState> s)
      : core_(std::move(core)), state_(std::move(s)) {}
  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<detail::StreamState> state_;
};

// The receiving half.
class QuicRecvStream {
 public:
  QuicRecvStream() = default;
  // Some bytes into `out` (at least one), or 0 at the end of the stream.
  awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) const;
  bool valid() const { return state_ != nullptr; }

 private:
  friend class QuicConnection;
  QuicRecvStream(std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<detail::StreamState> s)
      : core_(std::move(core)), state_(std::move(s)) {}
  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<detail::StreamState> state_;
};

struct QuicStreamPair {
  QuicSendStream send;
  QuicRecvStream recv;
};

// One connection. Dropping the last handle closes it with application code 0.
class QuicConnection {
 public:
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Completes once the handshake is confirmed, both certificates checked, or fails with the
  // transport's connection error; after `timeout` the attempt is abandoned with the run time's
  // timeout error.
  awaitable<Result<void>> handshake(std::chrono::milliseconds timeout) const;
  // The one bidirectional stream this side opens; waits until the peer allows it.
  awaitable<Result<QuicStreamPair>> open_bi() const;
  // The next bidirectional stream the peer opened.
  awaitable<Result<QuicStreamPair>> accept_bi() const;
  // Completes when the connection has ended; the error says how.
  awaitable<Error> closed() const;

  // The peer's certificate chain as presented, end-entity first; empty before the handshake.
  std::vector<std::vector<std::uint8_t>> peer_certificates() const;
  SocketAddress remote_address() const;
  // True once closed; a peer silent for the idle time-out closes it here at the latest.
  bool is_closed() const;
  // How the connection ended (a ConnectionClosed cause says by whom), none while it is open.
  std::optional<Error> close_reason() const;
  // Equal for every handle of this connection, distinct between connections alive together.
  std::uint64_t token() const;

  // Ends the connection with an application close code.
  void close(std::uint64_t code, std::string_view reason) const;
  // An incoming attempt the application does not take: refused at once.
  void refuse() const;

 private:
  friend struct detail::EndpointCore;
  QuicConnection(std::shared_ptr<detail::EndpointCore> core,
                 std::shared_ptr<detail::ConnectionState> s)
      : core_(std::move(core)), state_(std::move(s)) {}
  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<detail::ConnectionState> state_;
};
using SharedConnection = std::shared_ptr<QuicConnection>;

// Per-endpoint options that tests change; the defaults are those of a LAN service.
struct QuicEndpointOptions {
  // Drops outgoing datagrams at this rate (0 to 1), to test recovery from loss.
  double send_loss = 0;
  std::uint64_t loss_seed = 1;
  // What all attempts together may send to dialed peers that have not answered yet: datagrams
  // a second, and at most at once. A test that makes floods of attempts raises both.
  double unanswered_rate = 16;
  double unanswered_burst = 64;
};

class QuicEndpoint {
 public:
  // An endpoint on `socket`; without a server configuration it only dials.
  static Result<std::shared_ptr<QuicEndpoint>> create(
      const runtime::Executor& executor, std::shared_ptr<LanSocket> socket,
      std::shared_ptr<const QuicServerConfig> server, QuicEndpointOptions options = {});
  // Boost.Asio throws here only for an empty executor or a closed handle, which an open endpoint
  // never has.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // The next incoming connection, handshake still running; nothing once the endpoint is closed.
  awaitable<std::optional<SharedConnection>> accept();
  // Starts a connection attempt; wait for it with handshake().
  Result<SharedConnection> connect(const QuicClientConfig& config, const SocketAddress& peer,
                                   std::string server_name);
  // New handshakes use `server` from now on; open connections keep theirs.
  void set_server_config(std::shared_ptr<const QuicServerConfig> server);
  // Closes every connection with an application code; accept() then yields nothing and
  // connect() fails.
  void close(std::uint64_t code, std::string_view reason);
  // Completes once no connection is left.
  awaitable<void> wait_idle();

  SocketAddress local_address() const;
  std::size_t connection_count() const;
  // Tests make a device vanish this way: from now on this share of datagrams is not sent.
  void set_send_loss(double rate);

 private:
  explicit QuicEndpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace pelnix::lan
