#pragma once

// Traffic of a test's own on a namespace LAN: multicast DNS answers sent from another host, and
// a packet socket that sees what arrives at an interface.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "tests/integration/lan/namespaces.hpp"

namespace pelnix::lan::testing {

// A packet socket that receives every IPv4 frame at `interface` (of the calling thread's
// namespace), or -1.
inline int open_packet_socket(const char* interface) {
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_IP);
  at.sll_ifindex = static_cast<int>(::if_nametoindex(interface));
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One IPv4 UDP datagram seen at an interface.
struct UdpSeen {
  std::array<std::uint8_t, 4> source{}, destination{};
  std::uint16_t source_port = 0, destination_port = 0;
  std::size_t length = 0;  // of the IP packet, headers included
};

// Hands every IPv4 UDP datagram that `packet_socket` (made by open_packet_socket) sees to
// `seen`, on a thread of its own, until it is destroyed; then closes the socket.
class UdpWatcher {
 public:
  UdpWatcher(int packet_socket, std::function<void(const UdpSeen&)> seen)
      : fd_(packet_socket), seen_(std::move(seen)) {
    const int size = 64 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    reader_ = std::thread([this] { read(); });
  }
  ~UdpWatcher() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  UdpWatcher(const UdpWatcher&) = delete;
  UdpWatcher& operator=(const UdpWatcher&) = delete;

 private:
  void read() {
    std::array<std::uint8_t, 9100> frame{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const auto got = ::recv(fd_, frame.data(), frame.size(), MSG_DONTWAIT);
      if (got < 28) continue;
      iphdr ip{};
      std::memcpy(&ip, frame.data(), sizeof ip);
      if (ip.protocol != IPPROTO_UDP) continue;
      UdpSeen seen;
      std::memcpy(seen.source.data(), &ip.saddr, 4);
      std::memcpy(seen.destination.data(), &ip.daddr, 4);
      std::array<std::uint16_t, 2> ports{};
      std::memcpy(ports.data(), frame.data() + ip.ihl * 4, 4);
      seen.source_port = ntohs(ports[0]);
      seen.destination_port = ntohs(ports[1]);
      seen.length = ntohs(ip.tot_len);
      seen_(seen);
    }
  }
  int fd_;
  std::function<void(const UdpSeen&)> seen_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Sends multicast DNS answers from port 5353 of `device`, all of them every 500 ms, taking turns
// over `sources` (addresses of that device; 0.0.0.0 for whichever the system picks): a browser
// follows only so many instances of one source.
class Announcer {
 public:
  Announcer(NamespaceLan& lan, int device, const std::vector<std::array<std::uint8_t, 4>>& sources,
            std::vector<std::vector<std::uint8_t>> packets)
      : packets_(std::move(packets)) {
    using namespace std::chrono_literals;
    for (const auto& source : sources)
      fds_.push_back(lan.in(device, [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(5353);
        std::memcpy(&at.sin_addr, source.data(), 4);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
          ::close(fd);
          return -1;
        }
        return fd;
      }));
    sender_ = std::thread([this] {
      sockaddr_in group{};
      group.sin_family = AF_INET;
      group.sin_port = htons(5353);
      group.sin_addr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
      while (!stop_) {
        for (std::size_t i = 0; i < packets_.size(); ++i)
          ::sendto(fds_[i % fds_.size()], packets_[i].data(), packets_[i].size(), 0,
                   reinterpret_cast<sockaddr*>(&group), sizeof group);
        std::this_thread::sleep_for(500ms);
      }
    });
  }
  ~Announcer() {
    stop_ = true;
    sender_.join();
    for (const int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  bool ok() const {
    return std::ranges::none_of(fds_, [](int fd) { return fd < 0; });
  }

 private:
  std::vector<std::vector<std::uint8_t>> packets_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

}  // namespace pelnix::lan::testing
