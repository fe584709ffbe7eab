#pragma once

// The allowed LAN: which local network private chat may use, read from the environment and the
// host's interfaces, and the one question every datagram and every dial asks of it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/util/error.hpp"
#include "core/util/socket_address.hpp"

namespace pelnix::lan {

enum class OperStatus : std::uint8_t {
  Up = 1,
  Down,
  Testing,
  Unknown,
  Dormant,
  NotPresent,
  LowerLayerDown,
};

// One unicast address of one network adapter, as the operating system lists them.
struct LanInterface {
  std::string name;        // display name
  std::string adapter_id;  // identifier
  // The address; the port is unused (0).
  SocketAddress address;
  // IPv4 only.
  std::array<std::uint8_t, 4> netmask{};
  std::uint8_t prefix_length = 0;
  std::optional<std::array<std::uint8_t, 4>> broadcast;
  std::optional<std::uint32_t> index;  // absent when the system reports 0
  OperStatus status = OperStatus::Unknown;
  bool point_to_point = false;

  friend bool operator==(const LanInterface&, const LanInterface&) = default;
};

// A company network exactly as written: the address is not reduced to its network address.
struct CompanyNetwork {
  std::array<std::uint8_t, 4> address{};
  std::uint8_t prefix_length = 0;

  friend bool operator==(const CompanyNetwork&, const CompanyNetwork&) = default;
};

struct Scope {
  std::vector<LanInterface> interfaces;    // approved, sorted by (address, index); never empty
  std::vector<CompanyNetwork> enterprise;  // empty: default mode
  std::optional<std::string> dns_domain;   // company mode only
  std::uint16_t port = 0;                  // 0: the system chooses

  friend bool operator==(const Scope&, const Scope&) = default;
};

// The failure kind of "no approved interface", told apart from every other failure by type.
struct NoLanInterface {};
inline constexpr const char* kNoLanInterfaceMessage =
    "No approved IPv4 LAN interface is available.";

// Where the settings come from. The defaults read the process environment and getifaddrs;
// tests replace both.
struct LanEnvironment {
  // The variable's bytes, or nothing when it is unset.
  std::function<std::optional<std::string>(const char* name)> variable;
  // The host's interface address list, or the system's error.
  std::function<Result<std::vector<LanInterface>>()> interfaces;
};
const LanEnvironment& system_lan_environment();

Result<Scope> lan_settings_from_env();
Result<Scope> lan_settings_from_env(const LanEnvironment& environment);

// Never allocates: runs for every datagram in either direction.
bool address_in_scope(const Scope& scope, const SocketAddress& address);

// In scope and not one of this device's own announced addresses.
bool usable_peer_address(const Scope& scope, std::span<const SocketAddress> own_addresses,
                         const SocketAddress& candidate);

// The address of the first approved interface whose subnet holds `peer`, which a socket bound
// to the wildcard address sends from to reach it.
std::optional<SocketAddress> interface_address_for(const Scope& scope, const SocketAddress& peer);

// The host's interfaces from getifaddrs: up means IFF_UP and IFF_RUNNING; point-to-point is
// IFF_POINTOPOINT or a tunnel or PPP link type.
Result<std::vector<LanInterface>> list_host_interfaces();

}  // namespace pelnix::lan
