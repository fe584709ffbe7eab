#pragma once

// Opening a connection to a device of the allowed LAN.

#include <chrono>
#include <memory>
#include <string>

#include "core/lan/identity/lan_identity.hpp"
#include "core/lan/net/scope.hpp"
#include "core/lan/quic/quic.hpp"
#include "core/util/socket_address.hpp"

namespace pelnix::lan {

inline constexpr std::chrono::milliseconds kConnectDeadline{3'000};
inline constexpr const char* kOutsideAllowedLan = "This device is outside the allowed LAN.";

// Refuses a peer outside `scope` before anything is sent, then connects with a copy of the
// identity's client configuration and fresh transport settings, and waits at most three
// seconds for the handshake. The caller owns the connection.
awaitable<Result<SharedConnection>> connect_lan_peer(SocketAddress peer,
                                                     std::shared_ptr<QuicEndpoint> endpoint,
                                                     Scope scope,
                                                     std::shared_ptr<const LanIdentity> identity,
                                                     std::string server_name);
// The same after the caller's own allowed-LAN check.
awaitable<Result<SharedConnection>> dial_from_endpoint(SocketAddress peer,
                                                       std::shared_ptr<QuicEndpoint> endpoint,
                                                       std::shared_ptr<const LanIdentity> identity,
                                                       std::string server_name);

}  // namespace pelnix::lan
