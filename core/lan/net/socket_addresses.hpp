#pragma once

// Conversions between our socket addresses and the system's, for core/lan's sources.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <span>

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

// One datagram with its packet information (IP_PKTINFO on the socket).
struct PacketWithInfo {
  ssize_t size = -1;  // -1: the system's error is in errno
  sockaddr_in from{};
  int flags = 0;  // the message flags, MSG_TRUNC say
  std::optional<in_pktinfo> info;
};

inline PacketWithInfo receive_with_info(int fd, std::span<std::uint8_t> buffer, int flags) {
  PacketWithInfo out;
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &out.from;
  msg.msg_namelen = sizeof out.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  out.size = ::recvmsg(fd, &msg, flags);
  if (out.size < 0) return out;
  out.flags = msg.msg_flags;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out.info = info;
    }
  }
  return out;
}

}  // namespace pelnix::lan
