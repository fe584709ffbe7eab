#pragma once

// Handshakes that nobody goes on with. A device's own endpoint dials a socket of ours on
// loopback, which keeps the first datagram of each attempt and answers nothing; sent on to a
// host from another address, each of these datagrams starts a handshake there that never
// finishes.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/lan/net/socket_addresses.hpp"
#include "tests/support/quic_fixture.hpp"

namespace pelnix::lan::testing {

// A UDP socket bound to `ip` (port of the system's choosing) in the namespace of the thread
// that makes it.
class UdpSocket {
 public:
  explicit UdpSocket(std::array<std::uint8_t, 4> ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in own = to_sockaddr(SocketAddress::v4(ip, 0));
    socklen_t length = sizeof own;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &length) != 0)
      throw std::runtime_error(std::strerror(errno));
    address_ = from_sockaddr(own);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  const SocketAddress& address() const { return address_; }
  int fd() const { return fd_; }
  bool send(std::span<const std::uint8_t> bytes, const SocketAddress& to) const {
    const sockaddr_in a = to_sockaddr(to);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                    sizeof a) == static_cast<ssize_t>(bytes.size());
  }
  // The next datagram within `wait`, and who sent it; nothing when none came.
  std::optional<std::pair<std::vector<std::uint8_t>, SocketAddress>> receive(
      std::chrono::milliseconds wait) const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> packet(2048);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, packet.data(), packet.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    packet.resize(static_cast<std::size_t>(n));
    return std::pair{std::move(packet), from_sockaddr(from)};
  }

 private:
  int fd_ = -1;
  SocketAddress address_;
};

// The destination connection id of a long-header packet, empty for anything else.
inline std::vector<std::uint8_t> long_header_dcid(std::span<const std::uint8_t> packet) {
  if (packet.size() < 6 || (packet[0] & 0x80) == 0 || packet.size() < 6u + packet[5]) return {};
  return {packet.begin() + 6, packet.begin() + 6 + packet[5]};
}

// A Retry of QUIC version 1: a long header of packet type 3.
inline bool is_retry(std::span<const std::uint8_t> packet) {
  return packet.size() > 5 && (packet[0] & 0xb0) == 0xb0 && packet[1] == 0 && packet[2] == 0 &&
         packet[3] == 0 && packet[4] == 1;
}

// An endpoint that makes floods of attempts: no budget holds back what goes to peers that have
// not answered.
inline QuicEndpointOptions flooding_options() {
  QuicEndpointOptions options;
  options.unanswered_rate = 1e9;
  options.unanswered_burst = 1e9;
  return options;
}

// First datagrams of connection attempts toward a host named `server_name`, each attempt with
// a connection id of its own. The device is made with flooding_options().
class InitialPackets {
 public:
  InitialPackets(Device& device, std::string server_name)
      : device_(device), server_name_(std::move(server_name)), capture_({127, 0, 0, 1}) {
    config_ = device.identity->client_config;
    config_.transport = quic_transport_config();
  }

  // Empty when the device made none within a generous bound.
  std::vector<std::uint8_t> next() {
    auto attempt = device_.endpoint->connect(config_, capture_.address(), server_name_);
    if (!attempt) return {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = capture_.receive(std::chrono::milliseconds(2000));
      if (!got || got->second != device_.address()) continue;
      // Retransmissions and the closes of earlier attempts carry ids already seen.
      auto id = long_header_dcid(got->first);
      if (id.empty() || !seen_.insert(std::move(id)).second) continue;
      return std::move(got->first);
    }
    return {};
  }
  // `count` of them, or fewer when the device could not make them all.
  std::vector<std::vector<std::uint8_t>> take(std::size_t count) {
    std::vector<std::vector<std::uint8_t>> out;
    while (out.size() < count) {
      auto packet = next();
      if (packet.empty()) break;
      out.push_back(std::move(packet));
    }
    return out;
  }

 private:
  Device& device_;
  std::string server_name_;
  QuicClientConfig config_;
  UdpSocket capture_;
  std::set<std::vector<std::uint8_t>> seen_;
};

}  // namespace pelnix::lan::testing
