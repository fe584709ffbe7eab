#pragma once

#include "core/lan/identity/device_identity.hpp"
#include "core/private_chat/stream.hpp"

namespace pelnix::private_chat {

// The account and device key of a connection's peer, as its device certificate names them:
// reads the first certificate the peer presented; "Peer credentials are missing." when it
// presented none.
Result<lan::PeerIdentity> peer_device_identity(const PrivateConnection& connection);

}  // namespace pelnix::private_chat
