#include "core/lan/net/lan_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/lan/net/socket_addresses.hpp"

namespace pelnix::lan {

namespace {

Error system_error(const char* what) {
  return Error(std::string(what) + ": " + std::system_category().message(errno));
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

constexpr std::size_t kSlotSize = 65536;

// The address and the packet information or offload size the system gives with a message.
struct MessageSlot {
  sockaddr_in from{};
  alignas(
      cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))] = {};
  iovec iov{};

  void prepare(msghdr& msg, std::span<std::uint8_t> buffer) {
    iov = {buffer.data(), buffer.size()};
    msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
};

// The packet information that picks the source address on a wildcard socket.
struct SourceControl {
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo)) +
                                         CMSG_SPACE(sizeof(std::uint16_t))] = {};

  // `segment` 0: no segmentation asked for.
  void attach(msghdr& msg, const std::optional<in_addr>& source, std::uint16_t segment) {
    msg.msg_control = control;
    msg.msg_controllen = 0;
    std::memset(control, 0, sizeof control);
    if (!source && segment == 0) {
      msg.msg_control = nullptr;
      return;
    }
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    std::size_t used = 0;
    if (source) {
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = *source;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      used += CMSG_SPACE(sizeof(in_pktinfo));
      c = CMSG_NXTHDR(&msg, c);
    }
    if (segment != 0) {
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof segment);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      used += CMSG_SPACE(sizeof segment);
    }
    msg.msg_controllen = used;
  }
};

}  // namespace

Result<std::shared_ptr<LanSocket>> LanSocket::open(const SocketAddress& bind_address, int ttl) {
  if (bind_address.family != SocketAddress::Family::V4)
    return fail("The LAN socket binds IPv4 addresses only.");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_error("Could not open the LAN socket"));
  std::shared_ptr<LanSocket> out(new LanSocket());
  out->fd_ = fd;
  const int on = 1;
  // Datagrams may be fragmented: QUIC keeps to its initial datagram size and never probes.
  const int pmtu = IP_PMTUDISC_DONT;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
    return std::unexpected(system_error("Could not set the LAN socket's time-to-live"));
  // Runs of datagrams from one source may arrive in one receive; a kernel without it gives
  // them one by one.
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  // Many handshakes at once overflow the default buffers; take what the system allows.
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const auto bind_to = to_sockaddr(bind_address);
  out->wildcard_ = bind_to.sin_addr.s_addr == htonl(INADDR_ANY);
  if (out->wildcard_ && ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return std::unexpected(system_error("Could not ask for packet information"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0)
    return std::unexpected(system_error("Could not bind the LAN socket"));
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
    return std::unexpected(system_error("Could not read the LAN socket's address"));
  out->local_ = from_sockaddr(local);
  return out;
}

Result<std::shared_ptr<LanSocket>> LanSocket::bind(Scope scope, const SocketAddress& bind_address) {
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

bool LanSocket::allows(const SocketAddress& address) const {
  return check_ ? check_(address) : address_in_scope(scope_, address);
}

struct ReceivePool::Storage {
  // Left unwritten: a page costs memory only once a message has landed on it.
  std::unique_ptr<std::uint8_t[]> bytes;
  std::vector<MessageSlot> slots;
  std::vector<mmsghdr> messages;
  std::vector<ReceivedDatagram> delivered;
};

ReceivePool::ReceivePool(std::size_t slots) : storage_(std::make_unique<Storage>()) {
  slots = std::max<std::size_t>(slots, 1);
  storage_->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(slots * kSlotSize);
  storage_->slots.resize(slots);
  storage_->messages.resize(slots);
  storage_->delivered.reserve(slots);
}

ReceivePool::~ReceivePool() = default;

std::error_code LanSocket::send(const SocketAddress& destination,
                                std::span<const std::uint8_t> payload,
                                const std::optional<SocketAddress>& source,
                                std::size_t segment) const {
  // Every datagram of the call goes to this one destination, so one check covers them all.
  if (!allows(destination)) return std::make_error_code(std::errc::permission_denied);
  const bool several = segment != 0 && segment < payload.size();
  if (several && (payload.size() + segment - 1) / segment > kMaxSegments)
    return std::make_error_code(std::errc::invalid_argument);
  sockaddr_in to = to_sockaddr(destination);
  iovec iov{const_cast<std::uint8_t*>(payload.data()), payload.size()};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::optional<in_addr> from;
  if (wildcard_ && source && source->family == SocketAddress::Family::V4)
    from = to_sockaddr(*source).sin_addr;
  SourceControl control;
  if (several && !segmentation_offload()) {
    control.attach(msg, from, 0);
    return send_each(msg, payload, segment);
  }
  control.attach(msg, from, several ? static_cast<std::uint16_t>(segment) : 0);
  while (true) {
    if (::sendmsg(fd_, &msg, 0) >= 0) return {};
    if (errno == EINTR) continue;
    // A kernel or a route without segmentation offload for this socket refuses the run as a
    // whole (EIO, EINVAL): nothing has left, and one message per datagram will do. Only a
    // fallback that gets through shows that offload was what failed.
    if (!several || (errno != EIO && errno != EINVAL)) return last_error();
    control.attach(msg, from, 0);
    const auto each = send_each(msg, payload, segment);
    if (!each) offload_.store(false, std::memory_order_relaxed);
    return each;
  }
}

std::error_code LanSocket::send_each(const msghdr& message, std::span<const std::uint8_t> payload,
                                     std::size_t segment) const {
  std::array<mmsghdr, kMaxSegments> messages{};
  std::array<iovec, kMaxSegments> iovs{};
  std::size_t count = 0;
  for (std::size_t at = 0; at < payload.size(); at += segment, ++count) {
    iovs[count] = {const_cast<std::uint8_t*>(payload.data()) + at,
                   std::min(segment, payload.size() - at)};
    messages[count].msg_hdr = message;
    messages[count].msg_hdr.msg_iov = &iovs[count];
    messages[count].msg_hdr.msg_iovlen = 1;
  }
  std::size_t sent = 0;
  while (sent < count) {
    const int n = ::sendmmsg(fd_, messages.data() + sent, static_cast<unsigned>(count - sent), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

std::optional<ReceivedDatagram> LanSocket::admit(const msghdr& message, std::size_t size,
                                                 std::span<const std::uint8_t> buffer) const {
  const auto& from = *static_cast<const sockaddr_in*>(message.msg_name);
  if (from.sin_family != AF_INET || (message.msg_flags & MSG_TRUNC) != 0) return std::nullopt;
  ReceivedDatagram out;
  out.size = size;
  out.bytes = buffer.first(size);
  out.source = from_sockaddr(from);
  // Foreign datagrams never reach QUIC. A run of them has one source, checked here.
  if (!allows(out.source)) return std::nullopt;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr = info.ipi_addr;
      local.sin_port = htons(local_.port);
      out.destination = from_sockaddr(local);
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      if (segment > 0 && static_cast<std::size_t>(segment) < size)
        out.segment = static_cast<std::size_t>(segment);
    }
  }
  return out;
}

Result<ReceivedDatagram> LanSocket::receive(std::span<std::uint8_t> buffer) const {
  MessageSlot slot;
  msghdr msg{};
  while (true) {
    slot.prepare(msg, buffer);
    const auto got = ::recvmsg(fd_, &msg, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec = last_error();
      return std::unexpected(Error::with_cause(ec, ec.message()));
    }
    // The next one is read at once past a discarded one.
    if (auto out = admit(msg, static_cast<std::size_t>(got), buffer)) return *out;
  }
}

Result<std::span<const ReceivedDatagram>> LanSocket::receive_many(ReceivePool& pool) const {
  auto& s = *pool.storage_;
  while (true) {
    for (std::size_t i = 0; i < s.slots.size(); ++i)
      s.slots[i].prepare(s.messages[i].msg_hdr,
                         std::span(s.bytes.get() + i * kSlotSize, kSlotSize));
    const int got =
        ::recvmmsg(fd_, s.messages.data(), static_cast<unsigned>(s.messages.size()), 0, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec = last_error();
      return std::unexpected(Error::with_cause(ec, ec.message()));
    }
    s.delivered.clear();
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const auto buffer = std::span<const std::uint8_t>(s.bytes.get() + i * kSlotSize, kSlotSize);
      if (auto out = admit(s.messages[i].msg_hdr, s.messages[i].msg_len, buffer))
        s.delivered.push_back(*out);
    }
    // A batch of foreign datagrams only: read on, as for one.
    if (!s.delivered.empty()) return std::span<const ReceivedDatagram>(s.delivered);
  }
}

}  // namespace pelnix::lan
