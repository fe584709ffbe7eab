#pragma once

#include <cstdint>

namespace pelnix::private_chat {

// What the nearby-devices dialog shows about the LAN side while no service runs.
enum class DiscoveryStatus : std::uint8_t { Starting, NetworkUnavailable, DiscoveryFailed, Ready };

}  // namespace pelnix::private_chat
