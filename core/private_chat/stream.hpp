#pragma once

// The seam between private chat and the connection that carries it: one connection to a peer
// device, and the two halves of the one bidirectional stream on it. The QUIC endpoint implements
// it on the LAN; tests use an in-memory pair.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/runtime/asio.hpp"
#include "core/util/error.hpp"
#include "core/util/socket_address.hpp"

namespace pelnix::private_chat {

using runtime::awaitable;

// QUIC close codes: a device that stops its private-chat service closes with 1, every other
// close is 0.
inline constexpr std::uint64_t kCloseNormal = 0;
inline constexpr std::uint64_t kCloseShutDown = 1;

// How a stream operation failed, as the typed cause of the transport's own error.
struct StreamFailure {
  enum class Kind : std::uint8_t {
    Finished,          // the peer's direction ended before the count was complete
    Reset,             // the peer reset its direction
    Stopped,           // the peer stopped reading ours
    ConnectionClosed,  // the connection was closed (by either side) or lost
  };
  Kind kind = Kind::Finished;
  std::size_t received = 0;  // Finished: how many bytes of the count had arrived
  std::uint64_t code = 0;    // Reset, Stopped: the peer's code; ConnectionClosed: the close code
};

// The transport's error for `failure`, which it carries as its cause.
Error stream_error(StreamFailure failure);

class SendStream {
 public:
  virtual ~SendStream() = default;
  // Completes once the transport has taken every byte.
  virtual awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends this direction after what was written.
  virtual Result<void> finish() = 0;
  // After finish(): completes once the peer has taken everything up to the end, has stopped
  // reading, or the connection is gone. No deadline of its own.
  virtual awaitable<void> wait_taken() = 0;
  // How many bytes have been written: the stream offset after the last write.
  virtual std::uint64_t written() const = 0;
  // The peer's side has acknowledged every byte before this offset.
  virtual std::uint64_t acknowledged() const = 0;
  // True once the peer's side has acknowledged every byte before `end`; false when the
  // connection is gone or the peer stopped reading first. No deadline of its own.
  virtual awaitable<bool> wait_acknowledged(std::uint64_t end) = 0;
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Completes once `out` is full, however the bytes were split on the way; no deadline.
  virtual awaitable<Result<void>> read_exact(std::span<std::uint8_t> out) = 0;
};

class PrivateConnection {
 public:
  virtual ~PrivateConnection() = default;
  // The certificates the peer presented in the mutual-TLS handshake, its own first.
  virtual std::vector<std::vector<std::uint8_t>> peer_certificates() const = 0;
  // Closes with an empty reason; every stream operation then fails.
  virtual void close(std::uint64_t code) = 0;
  // Equal for every handle of this connection, different for any two connections that exist
  // at the same time.
  virtual std::uint64_t token() const = 0;
  // Completes once the connection has closed, whoever closed it and why.
  virtual awaitable<void> wait_closed() = 0;
  // Whether the peer's application closed the connection with kCloseShutDown.
  virtual bool peer_shut_down() const = 0;
  // Whether the connection has closed, counting a peer silent for the idle time-out as gone.
  virtual bool is_closed() const = 0;
  // Where the peer's datagrams come from; none for a connection that has no address.
  virtual std::optional<SocketAddress> peer_address() const = 0;
};

}  // namespace pelnix::private_chat
