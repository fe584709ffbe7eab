#pragma once

// A TCP port on 127.0.0.1 for tests of what a client does when its connection is refused, or
// of the bytes it sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

namespace pelnix::testing {

// Binds `fd` to a port of the system's choosing on 127.0.0.1: the port, or 0 when the bind fails.
inline std::uint16_t bind_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A loopback socket that is bound but never listens: connecting to it is refused, and the port
// stays ours while the test runs. With `listen_for_one` it instead takes one connection and
// keeps what arrived before the blank line.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listen_for_one = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_loopback(fd_);
    if (!listen_for_one) return;
    ::listen(fd_, 4);
    accepter_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buffer[4096];
      while (received_.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20000) <= 0) break;
        ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(c);
    });
  }
  ~LoopbackPort() {
    if (accepter_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      accepter_.join();
    }
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // What the one connection sent; only after the accepting thread has ended.
  std::string received() {
    if (accepter_.joinable()) accepter_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepter_;
  std::string received_;
};

}  // namespace pelnix::testing
