#pragma once

// Conversions between our socket addresses and the system's, for this folder's sources.

#include <netinet/in.h>

#include <cstring>

#include "core/util/socket_address.hpp"

namespace pelnix::lan {

inline sockaddr_in to_sockaddr(const SocketAddress& a) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(a.port);
  std::memcpy(&out.sin_addr, a.ip.data(), 4);
  return out;
}

inline SocketAddress from_sockaddr(const sockaddr_in& in) {
  std::array<std::uint8_t, 4> ip{};
  std::memcpy(ip.data(), &in.sin_addr, 4);
  return SocketAddress::v4(ip, ntohs(in.sin_port));
}

}  // namespace pelnix::lan
