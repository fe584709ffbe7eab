#pragma once

// A slow link to the stand-in service: a port of the machine's loopback whose connections reach
// the service through the loopback of a network namespace made by the test, where tc's token
// bucket holds what is sent to a rate. Nothing leaves loopback: the test's process carries the
// bytes from the machine's loopback into the namespace and back out.
//
//   client -> 127.0.0.1:port() -> [namespace loopback, `rate`] -> 127.0.0.1:target

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/lan/namespaces.hpp"

namespace pelnix::client::transfer_tests {

class SlowLink {
 public:
  // Empty, with `reason` set, when the namespace or its rate cannot be set up here.
  static std::unique_ptr<SlowLink> create(std::uint16_t target, const std::string& rate,
                                          std::string& reason) {
    auto link = std::unique_ptr<SlowLink>(new SlowLink(target));
    link->ns_ = "pelnix-slow-" + std::to_string(::getpid() % 100000);
    lan::testing::sh("ip netns del " + link->ns_);  // left by an earlier process of this number
    if (!lan::testing::sh("ip netns add " + link->ns_)) {
      reason =
          "network namespaces cannot be created here (ip netns add failed; root and iproute2 "
          "needed)";
      return nullptr;
    }
    link->made_ = true;
    // Packets of a LAN's size rather than the loopback's 64 KiB, which the bucket's burst could
    // not hold.
    if (!lan::testing::sh("ip -n " + link->ns_ + " link set lo mtu 1500") ||
        !lan::testing::sh("ip -n " + link->ns_ + " link set lo up") ||
        !lan::testing::sh("tc -n " + link->ns_ + " qdisc add dev lo root tbf rate " + rate +
                          " burst 16kb latency 200ms")) {
      reason = "the namespace's loopback could not be limited to " + rate + " (tc with tbf needed)";
      return nullptr;
    }
    link->inner_ =
        lan::testing::NamespaceLan::in_namespace(link->ns_, [] { return listen_on_loopback(); });
    link->outer_ = listen_on_loopback();
    if (link->inner_ < 0 || link->outer_ < 0) {
      reason = "could not listen on loopback";
      return nullptr;
    }
    // Into the namespace: a connection made there, to the inner listener.
    link->acceptors_.emplace_back([l = link.get()] {
      l->accept_each(l->outer_, [l] {
        return lan::testing::NamespaceLan::in_namespace(
            l->ns_, [port = port_of(l->inner_)] { return connect_to(port); });
      });
    });
    // Out of it again: a connection made here, on the machine's loopback, to the target.
    link->acceptors_.emplace_back(
        [l = link.get()] { l->accept_each(l->inner_, [l] { return connect_to(l->target_); }); });
    return link;
  }

  ~SlowLink() {
    stopping_ = true;
    for (int fd : {outer_, inner_})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : acceptors_) t.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : {outer_, inner_})
      if (fd >= 0) ::close(fd);
    if (made_) lan::testing::sh("ip netns del " + ns_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_of(outer_)) + "/"; }

 private:
  explicit SlowLink(std::uint16_t target) : target_(target) {}

  static int listen_on_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 16) != 0)
      return -1;
    return fd;
  }
  static std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  static int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  template <class Connect>
  void accept_each(int listener, Connect connect) {
    while (!stopping_) {
      const int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;
      const int out = connect();
      if (out < 0) {
        ::close(in);
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.push_back(in);
      open_.push_back(out);
      pumps_.emplace_back([in, out] { pump(in, out); });
    }
  }

  // Copies both ways until both sides have finished sending. The descriptors are closed by the
  // destructor, after this has ended.
  static void pump(int a, int b) {
    bool open[2] = {true, true};
    const int fds[2] = {a, b};
    char buffer[65536];
    while (open[0] || open[1]) {
      pollfd p[2] = {{a, short(open[0] ? POLLIN : 0), 0}, {b, short(open[1] ? POLLIN : 0), 0}};
      if (::poll(p, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || p[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i], buffer, sizeof buffer, 0);
        if (n <= 0) {
          open[i] = false;
          ::shutdown(fds[1 - i], SHUT_WR);
          continue;
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t put =
              ::send(fds[1 - i], buffer + sent, std::size_t(n - sent), MSG_NOSIGNAL);
          if (put <= 0) return;
          sent += put;
        }
      }
    }
  }

  std::uint16_t target_;
  std::string ns_;
  bool made_ = false;
  int inner_ = -1, outer_ = -1;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> acceptors_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

}  // namespace pelnix::client::transfer_tests
