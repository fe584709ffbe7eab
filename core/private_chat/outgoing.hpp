#pragma once

// The connections this device opens on the page's request: inviting one nearby device, which is
// dialed and proven to belong to the expected account before its room exists, and joining a room
// by its QR code, one address after another. Also the nearby-devices listing the invitation
// picks from.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/lan/identity/device_identity.hpp"
#include "core/lan/quic/quic.hpp"
#include "core/private_chat/private_chat.hpp"
#include "core/records/private_views.hpp"
#include "core/util/socket_address.hpp"

namespace pelnix::lan {
struct LanEnvironment;
}

namespace pelnix::private_chat {

inline constexpr std::size_t kMaxQrAddresses = 16;
inline constexpr std::size_t kMaxNearbyDials = 48;
// Both started once the connection is established.
inline constexpr auto kQrJoinDeadline = std::chrono::seconds(4);
inline constexpr auto kNearbyStreamDeadline = std::chrono::seconds(4);

inline constexpr const char* kNotAuthenticated =
    "Could not authenticate the selected device over the LAN. Check that it is running and direct "
    "UDP is allowed.";
inline constexpr const char* kQrUnavailable = "The private QR session is unavailable on this LAN.";

// The other devices of the allowed LAN with the known account each announces, for a running
// service; every lack (discovery ended, failed, LAN changed) is a status, never a failure.
awaitable<records::NearbyDevices> list_nearby_devices(std::shared_ptr<PrivateChat> service,
                                                      const lan::LanEnvironment& environment);

// A connection to a listed device whose certificate speaks for the account it was listed
// under.
struct NearbyPeer {
  lan::SharedConnection connection;
  lan::PeerIdentity identity;
};

// One dial of an invitation: connects to `address` under `server_name` and checks that the peer
// is another account, the expected one (`account`) or else the listed device itself, and that it
// announces `account_tag`. "Unexpected device account." otherwise; the connection then closes.
awaitable<Result<NearbyPeer>> check_nearby_account(SocketAddress address,
                                                   std::shared_ptr<PrivateChat> service,
                                                   std::string server_name, std::string account_tag,
                                                   Uuid own, Uuid device,
                                                   std::optional<Uuid> account);

// The conversation a nearby room belongs to: of those with both accounts among the members, the
// smallest, and of equally small ones the smallest id; none when there is no such conversation.
std::optional<Uuid> nearby_conversation(const Conversations& conversations, const Uuid& own,
                                        const Uuid& peer);

// Dials the listed `device` on up to 48 of its addresses at once, takes the first that proves
// its account, makes a room for that one account and hands the connection to the room's host
// session. Returns the room id once the session runs; the invitee answers there. A failure
// leaves nothing behind.
awaitable<Result<Uuid>> invite_nearby_device(std::shared_ptr<PrivateChat> service,
                                             const lan::LanEnvironment& environment, Uuid device,
                                             std::optional<Uuid> account);

// One QR join exchange on an established connection: asks to join with the code's secret and
// registers the host's offer of that very open room, whose guest session then goes on by itself.
awaitable<Result<void>> join_by_qr_code(lan::SharedConnection connection, Uuid room, Uuid secret,
                                        std::shared_ptr<PrivateChat> service);

// Tries the code's addresses in order, one at a time, until one joins. What went wrong with a
// single address never shows: the failure is the expiry, the code's shape or kQrUnavailable.
awaitable<Result<Uuid>> join_private_code(std::shared_ptr<PrivateChat> service,
                                          records::PrivateCode code);

}  // namespace pelnix::private_chat
