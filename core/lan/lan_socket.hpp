#pragma once

// The one UDP socket of the LAN endpoint, confined to the allowed LAN: nothing is sent to an
// address outside the scope, and nothing from outside it reaches QUIC. One datagram per send
// and per receive, no segmentation offload, no path-MTU probing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "core/lan/scope.hpp"
#include "core/util/error.hpp"
#include "core/util/socket_address.hpp"

namespace pelnix::lan {

struct ReceivedDatagram {
  std::size_t size = 0;
  SocketAddress source;
  // The local address it arrived at, when the socket is bound to a wildcard address.
  std::optional<SocketAddress> destination;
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

  // Fails with permission_denied for a destination outside the scope, touching nothing;
  // otherwise the system's answer, would-block included.
  std::error_code send(const SocketAddress& destination, std::span<const std::uint8_t> payload,
                       const std::optional<SocketAddress>& source = std::nullopt) const;
  // One datagram from inside the scope; datagrams from outside are read and discarded.
  // would_block when nothing in scope is waiting.
  Result<ReceivedDatagram> receive(std::span<std::uint8_t> buffer) const;

  int native_handle() const { return fd_; }
  SocketAddress local_address() const { return local_; }
  bool allows(const SocketAddress& address) const;
  bool wildcard() const { return wildcard_; }
  const Scope& scope() const { return scope_; }

 private:
  LanSocket() = default;
  static Result<std::shared_ptr<LanSocket>> open(const SocketAddress& bind_address, int ttl);
  Scope scope_;
  ScopeCheck check_;
  int fd_ = -1;
  SocketAddress local_;
  bool wildcard_ = false;
};

}  // namespace pelnix::lan
