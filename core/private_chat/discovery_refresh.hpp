#pragma once

// The periodic pass that turns the accounts hosted rooms wait for into connections: it ages
// rooms out, finds those accounts' devices in the discovery records (and by the unicast walk
// under a company domain), and starts one dial per new address of each room.

#include <chrono>
#include <functional>
#include <memory>

#include "core/lan/lan_service.hpp"
#include "core/runtime/clock.hpp"
#include "core/util/socket_address.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::private_chat {

class PrivateChat;

struct DialJob {
  Uuid room;
  Uuid account;
  SocketAddress address;
  friend bool operator==(const DialJob&, const DialJob&) = default;
};

// Runs the private session of a dialed connection until it is over.
using DialSession = std::function<runtime::awaitable<void>(
    std::shared_ptr<PrivateChat>, lan::SharedConnection, lan::QuicStreamPair, Uuid room)>;

// One dial task: connects as connect_lan_peer does, expecting a device of the job's account,
// opens the stream and runs the session; whatever happens, the address then leaves the room's
// dialing set. Reports nothing. `service` is the one `chat` owns.
runtime::awaitable<void> dial_lan_peer(std::shared_ptr<PrivateChat> chat,
                                       const lan::LanService& service, DialJob job,
                                       DialSession session);

// One pass; the private-chat supervisor starts one every two seconds. `start_dial` is called for
// each dial job after every lock is released; it starts dial_lan_peer as a task of its own.
runtime::awaitable<void> refresh_lan_discovery(std::shared_ptr<PrivateChat> chat,
                                               const lan::LanService& service,
                                               std::function<void(const DialJob&)> start_dial);

}  // namespace pelnix::private_chat
