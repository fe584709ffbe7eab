#pragma once

// Private chat's stream seam over the LAN side's QUIC connection: what the accepting side and
// the outgoing connections hand to the sessions.

#include <memory>

#include "core/lan/quic/quic.hpp"
#include "core/private_chat/stream.hpp"

namespace pelnix::private_chat {

std::shared_ptr<PrivateConnection> quic_private_connection(lan::SharedConnection connection);
std::unique_ptr<SendStream> quic_send_stream(lan::QuicSendStream stream);
std::unique_ptr<RecvStream> quic_recv_stream(lan::QuicRecvStream stream);

}  // namespace pelnix::private_chat
