#pragma once

// The drivers of private sessions: one per connection, on each side. The host side checks the
// peer against the room, registers the connection, offers the room and admits an approved
// account at once; the guest side runs the frame loop of an offer that receive_offer
// registered. When the loop is over, each leaves the registry as the end of the connection
// means: a device that shut its private chat down (close code 1) leaves the room, one whose
// link merely dropped stays approved.

#include <memory>
#include <optional>

#include "core/private_chat/private_chat.hpp"

namespace pelnix::private_chat {

// A room takes at most this many connections at once.
inline constexpr std::size_t kMaxRoomConnections = 48;

// Returns when the connection's session is over, with the failure that ended it, if any. The
// first frame has already been read where there was one (`qr_secret`: from the peer's scan).
awaitable<Result<void>> run_private_session(std::shared_ptr<PrivateChat> service,
                                            std::shared_ptr<PrivateConnection> connection,
                                            std::unique_ptr<SendStream> send,
                                            std::unique_ptr<RecvStream> recv, Uuid room,
                                            std::optional<Uuid> qr_secret);

// The session with the one device a nearby invitation was made for; the room goes with it.
awaitable<void> run_nearby_session(std::shared_ptr<PrivateChat> service,
                                   std::shared_ptr<PrivateConnection> connection,
                                   std::unique_ptr<SendStream> send,
                                   std::unique_ptr<RecvStream> recv, Uuid room);

// The guest side of a registered offer; its outcome stays inside.
awaitable<void> join_private_session(GuestSession session);

}  // namespace pelnix::private_chat
