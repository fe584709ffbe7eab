#pragma once

#include <cstdint>

namespace pelnix::private_chat {

// What the nearby-devices dialog shows about the LAN side while no service runs. ClockWrong:
// the device credential was not valid at the time this device judged it by, so this device's
// clock (or its estimate of the chat service's) is off.
enum class DiscoveryStatus : std::uint8_t {
  Starting,
  NetworkUnavailable,
  DiscoveryFailed,
  Ready,
  ClockWrong
};

}  // namespace pelnix::private_chat
