#pragma once

// Responders on loopback for tests: a port of their own and an administratively scoped group,
// so that they never meet the machine's own multicast DNS on 5353.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/lan/discovery/mdns_responder.hpp"
#include "core/lan/lan_service.hpp"
#include "tests/support/loopback_port.hpp"

namespace pelnix::lan::testing {

// A free UDP port on loopback for a group of responders to share.
inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const std::uint16_t port = pelnix::testing::bind_loopback(fd);
  ::close(fd);
  return port;
}

// Responders given the same port share a group too.
inline MdnsOptions loopback_mdns(std::uint16_t port) {
  MdnsOptions o;
  o.port = port;
  o.group = {239, 255, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  o.source_allowed = [](const SocketAddress& a) {
    return a.family == SocketAddress::Family::V4 && a.ip[0] == 127;
  };
  return o;
}

inline MdnsInterface loopback_interface() {
  return {::if_nametoindex("lo"), {127, 0, 0, 1}, 8};
}

inline bool on_loopback(const SocketAddress& a) {
  return a.family == SocketAddress::Family::V4 && a.ip[0] == 127 && a.port != 0;
}

// A LAN service on 127.0.0.1 whose responder uses `mdns_port` and its group on lo.
inline LanServiceTestHooks loopback_service_hooks(std::uint16_t mdns_port) {
  LanServiceTestHooks h;
  h.allows = on_loopback;
  h.bind_address = SocketAddress::v4({127, 0, 0, 1}, 0);
  h.mdns = loopback_mdns(mdns_port);
  h.mdns_interfaces = {loopback_interface()};
  return h;
}

// A scope whose one interface is lo, so that the announced address is 127.0.0.1.
inline Scope loopback_scope() {
  LanInterface lo;
  lo.address = SocketAddress::v4({127, 0, 0, 1}, 0);
  lo.prefix_length = 8;
  lo.index = loopback_interface().index;
  lo.status = OperStatus::Up;
  Scope s;
  s.interfaces = {lo};
  return s;
}

}  // namespace pelnix::lan::testing
