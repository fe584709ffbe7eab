/*
 * Opens and drives one non-blocking IPv4 UDP socket. bind and bind_for_test share open and then
 * attach what allows() decides by, the scope or a test's check. send and receive both ask allows()
 * about the far address, so datagrams outside it neither leave nor reach the caller. On a socket
 * bound to the unspecified address, packet information lets receive report the local address a
 * datagram was sent to, and send choose the one to answer from.
 */
#include "core/lan/lan_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/lan/socket_addresses.hpp"

namespace pelnix::lan {

namespace {

// Reads errno, so it must be called before anything else can overwrite it.
Error system_error(const char* what) {
  return Error(std::string(what) + ": " + std::system_category().message(errno));
}

}  // namespace

Result<std::shared_ptr<LanSocket>> LanSocket::open(const SocketAddress& bind_address, int ttl) {
  if (bind_address.family != SocketAddress::Family::V4)
    return fail("The LAN socket binds IPv4 addresses only.");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("Could not open the LAN socket"));
  std::shared_ptr<LanSocket> out(new LanSocket());
  // The object owns the descriptor from here on, so each early return below closes it through the
  // destructor.
  out->fd_ = fd;
  const int on = 1, off = 0;
  // Datagrams may be fragmented: QUIC keeps to its initial datagram size and never probes.
  const int pmtu = IP_PMTUDISC_DONT;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  // Unlike the tuning options around it, this one must succeed: it limits how far datagrams
  // travel, and the system's default could carry them further.
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
    return std::unexpected(system_error("Could not set the LAN socket's time-to-live"));
  // One datagram per receive.
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &off, sizeof off);
  // Many handshakes at once overflow the default buffers; take what the system allows.
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const auto bind_to = to_sockaddr(bind_address);
  out->wildcard_ = bind_to.sin_addr.s_addr == htonl(INADDR_ANY);
  // Asked for before the bind, so that even the first datagram carries its local address. A socket
  // bound to one address needs no such information.
  if (out->wildcard_ && ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return std::unexpected(system_error("Could not ask for packet information"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0)
    return std::unexpected(system_error("Could not bind the LAN socket"));
  // With a requested port of 0 only the system knows the port; receive also uses it to complete
  // the destination.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::unexpected(system_error("Could not read the LAN socket's address"));
  out->local_ = from_sockaddr(local);
  return out;
}

Result<std::shared_ptr<LanSocket>> LanSocket::bind(Scope scope, const SocketAddress& bind_address) {
  // Each router takes one off: with 1 the first router drops the datagram, so it stays on its own
  // link, while 16 lets it pass up to 15 routers in company mode.
  const int ttl = scope.enterprise.empty() ? 1 : 16;
  auto out = PELNIX_TRY(open(bind_address, ttl));
  out->scope_ = std::move(scope);
  return out;
}

Result<std::shared_ptr<LanSocket>> LanSocket::bind_for_test(ScopeCheck check,
                                                            const SocketAddress& bind_address) {
  auto out = PELNIX_TRY(open(bind_address, 1));
  out->check_ = std::move(check);
  return out;
}

LanSocket::~LanSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// A test's check replaces the scope test altogether.
bool LanSocket::allows(const SocketAddress& address) const {
  return check_ ? check_(address) : address_in_scope(scope_, address);
}

std::error_code LanSocket::send(const SocketAddress& destination,
                                std::span<const std::uint8_t> payload,
                                const std::optional<SocketAddress>& source) const {
  if (!allows(destination)) return std::make_error_code(std::errc::permission_denied);
  sockaddr_in to = to_sockaddr(destination);
  // iovec has no const form; sendmsg only reads the payload.
  iovec iov{const_cast<std::uint8_t*>(payload.data()), payload.size()};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  // Without this the system would pick the source address by route, and a device with several
  // addresses could answer from one the peer never contacted.
  if (wildcard_ && source && source->family == SocketAddress::Family::V4) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // Only the source address is set. The interface index stays 0, which leaves the choice of
    // interface to routing.
    info.ipi_spec_dst = to_sockaddr(*source).sin_addr;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  while (true) {
    if (::sendmsg(fd_, &msg, 0) >= 0) return {};
    // An interrupted call is repeated; other errors, a full send buffer included, go to the
    // caller.
    if (errno != EINTR) return {errno, std::system_category()};
  }
}

Result<ReceivedDatagram> LanSocket::receive(std::span<std::uint8_t> buffer) const {
  while (true) {
    const auto got = receive_with_info(fd_, buffer, 0);
    if (got.size < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::system_category());
      // The code is kept as the cause, so a caller can tell an empty queue on this non-blocking
      // socket from a real failure.
      return std::unexpected(Error::with_cause(ec, ec.message()));
    }
    ReceivedDatagram out;
    out.size = static_cast<std::size_t>(got.size);
    if (got.from.sin_family != AF_INET) continue;
    // A datagram larger than `buffer` is dropped below like a foreign one, since a QUIC packet
    // that was cut short cannot be authenticated.
    out.source = from_sockaddr(got.from);
    // Foreign datagrams never reach QUIC; the next one is read at once.
    if (!allows(out.source) || (got.flags & MSG_TRUNC) != 0) continue;
    if (got.info) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr = got.info->ipi_addr;
      local.sin_port = htons(local_.port);
      out.destination = from_sockaddr(local);
    }
    return out;
  }
}

}  // namespace pelnix::lan
