/*
 * Builds a peer's identity from the front certificate of its list alone; an empty list fails
 * first, since front() must not be called on it.
 */
#include "core/private_chat/peer_identity.hpp"

namespace pelnix::private_chat {

Result<lan::PeerIdentity> peer_device_identity(const PrivateConnection& connection) {
  const auto certificates = connection.peer_certificates();
  if (certificates.empty()) return fail("Peer credentials are missing.");
  auto identity = PELNIX_TRY(lan::device_identity_from_certificate(certificates.front()));
  return lan::PeerIdentity{std::move(identity.handle), identity.account, identity.key_digest};
}

}  // namespace pelnix::private_chat
