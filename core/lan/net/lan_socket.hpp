#pragma once

// The one UDP socket of the LAN endpoint, confined to the allowed LAN: nothing is sent to an
// address outside the scope, and nothing from outside it reaches QUIC. No path-MTU probing.
// System calls carry many datagrams (segmentation offload, or one message per datagram in one
// call), and every datagram is still checked: a send names one destination for all of its
// datagrams, and each received message is checked for its own source.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "core/lan/net/scope.hpp"
#include "core/util/error.hpp"
#include "core/util/socket_address.hpp"

struct msghdr;

namespace pelnix::lan {

struct ReceivedDatagram {
  std::size_t size = 0;
  SocketAddress source;
  // The local address it arrived at, when the socket is bound to a wildcard address.
  std::optional<SocketAddress> destination;
  // The system may hand over a run of datagrams from one source at once (receive offload):
  // then each is `segment` bytes but the last, which may be shorter. 0 for one datagram.
  std::size_t segment = 0;
  // The received bytes: `size` of them, in the caller's buffer or the pool's.
  std::span<const std::uint8_t> bytes;
};

// Buffers that receive_many fills, kept by the caller from one call to the next: `slots`
// messages per system call, each up to 64 KiB (a run of datagrams fills one).
class ReceivePool {
 public:
  explicit ReceivePool(std::size_t slots);
  ~ReceivePool();
  ReceivePool(const ReceivePool&) = delete;
  ReceivePool& operator=(const ReceivePool&) = delete;

 private:
  friend class LanSocket;
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

class LanSocket {
 public:
  // Binds a UDP socket to `bind_address` (0.0.0.0 and port 0 allowed). Time-to-live 1 in
  // default mode and 16 in company mode; packet information is asked for on a wildcard bind.
  static Result<std::shared_ptr<LanSocket>> bind(Scope scope, const SocketAddress& bind_address);
  // Tests run endpoints on loopback, which is never in scope: they give the check themselves.
  using ScopeCheck = std::function<bool(const SocketAddress&)>;
  static Result<std::shared_ptr<LanSocket>> bind_for_test(ScopeCheck check,
                                                          const SocketAddress& bind_address);
  ~LanSocket();
  LanSocket(const LanSocket&) = delete;
  LanSocket& operator=(const LanSocket&) = delete;

  // The most datagrams one send takes: the kernel segments at most 64, and the run of them
  // must stay under 64 KiB.
  static constexpr std::size_t kMaxSegments = 48;

  // Fails with permission_denied for a destination outside the scope, touching nothing;
  // otherwise the system's answer, would-block included. `payload` is one datagram, or with
  // `segment` given, datagrams of `segment` bytes back to back (the last may be shorter), at
  // most kMaxSegments of them, all to `destination`. They leave in one system call, through
  // segmentation offload where the kernel takes it; where it refuses, this socket sends one
  // message per datagram from then on. On an error part of them may have left.
  std::error_code send(const SocketAddress& destination, std::span<const std::uint8_t> payload,
                       const std::optional<SocketAddress>& source = std::nullopt,
                       std::size_t segment = 0) const;
  // One message from inside the scope; messages from outside are read and discarded.
  // would_block when nothing in scope is waiting.
  Result<ReceivedDatagram> receive(std::span<std::uint8_t> buffer) const;
  // As receive, up to the pool's slots in one system call, in the order they arrived; the
  // bytes stay in the pool until its next use. Never empty.
  Result<std::span<const ReceivedDatagram>> receive_many(ReceivePool& pool) const;
  // False once the kernel has refused segmentation offload on this socket.
  bool segmentation_offload() const { return offload_.load(std::memory_order_relaxed); }

  int native_handle() const { return fd_; }
  SocketAddress local_address() const { return local_; }
  bool allows(const SocketAddress& address) const;
  bool wildcard() const { return wildcard_; }
  const Scope& scope() const { return scope_; }

 private:
  LanSocket() = default;
  static Result<std::shared_ptr<LanSocket>> open(const SocketAddress& bind_address, int ttl);
  // Whether a received message may reach QUIC, and what it is.
  std::optional<ReceivedDatagram> admit(const ::msghdr& message, std::size_t size,
                                        std::span<const std::uint8_t> buffer) const;
  // One message per datagram, for a kernel without segmentation offload.
  std::error_code send_each(const ::msghdr& message, std::span<const std::uint8_t> payload,
                            std::size_t segment) const;
  Scope scope_;
  ScopeCheck check_;
  int fd_ = -1;
  SocketAddress local_;
  bool wildcard_ = false;
  mutable std::atomic<bool> offload_{true};
};

}  // namespace pelnix::lan
