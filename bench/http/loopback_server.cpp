/*
 * Accepts connections on a background thread and hands each one to a detached thread that runs the
 * request loop until the client leaves or a send fails, then releases the descriptor. The list of
 * open descriptors, guarded by one mutex, ties these threads to the destructor: with no thread
 * handles to join, an empty list is what tells it that the connections are finished. Response text
 * and bodies are built before the accept thread starts and only read afterwards, so they need no
 * lock.
 */
#include "bench/http/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pelnix::bench {

namespace {

// The request's Content-Length, 0 when it has none.
std::size_t content_length(std::string_view head) {
  // Starts at the first CRLF, which skips the request line. The last CRLF yields an empty line,
  // too short to match.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    constexpr std::string_view kName = "content-length:";
    if (line.size() < kName.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kName.size(); ++i)
      same =
          same && static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
    // stoull skips the blank after the colon, so " 5" gives 5.
    if (same) return std::stoull(std::string(line.substr(kName.size())));
  }
  return 0;
}

}  // namespace

bool LoopbackServer::send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished client into an error return; a SIGPIPE would end the whole
    // benchmark process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LoopbackServer::LoopbackServer() : LoopbackServer(Handler{}) {}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  std::string small_body = R"({"id":"0b7e3c52-9b1c-4a8e-8f55-2f2b7c2d9d11","handle":"alice01"})";
  // The text is already 64 bytes long. A shorter one would gain trailing spaces, which JSON
  // allows, but a longer one would be cut into invalid JSON.
  small_body.resize(kSmallBodySize, ' ');
  small_answer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(small_body.size()) + "\r\n\r\n" + small_body;
  big_head_ = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(kBigBodySize) + "\r\n\r\n";
  chunk_head_ = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(kChunkBodySize) + "\r\n\r\n";
  // Also supplies /chunk, which sends its first kChunkBodySize bytes, so it must not become
  // smaller than that.
  big_body_.assign(kBigBodySize, 'z');

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed port lets the kernel choose one; getsockname below reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 1024) != 0)
    throw std::runtime_error("loopback server: cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // The acceptor is joined before the list is examined, so no connection can be added afterwards.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::unique_lock lock(connections_mutex_);
  // Shutdown wakes threads blocked in recv but leaves closing to release(), which can take the
  // mutex while the wait below has let go of it.
  for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
  connections_done_.wait(lock, [this] { return connection_fds_.empty(); });
}

// A connection's descriptor and thread go as soon as its client is done with it: a long benchmark
// run opens tens of thousands of connections (every POST on a fresh one), more than the descriptor
// limit and more threads than could wait to be joined.
void LoopbackServer::release(int fd) {
  std::lock_guard lock(connections_mutex_);
  // Erased and closed under one lock: a closed number may be reused at once, and the destructor
  // must not shut down a stranger's descriptor.
  std::erase(connection_fds_, fd);
  ::close(fd);
  connections_done_.notify_all();
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(connections_mutex_);
    // Listed before its thread starts, so release() finds it.
    connection_fds_.push_back(fd);
    std::thread([this, fd] {
      serve(fd);
      release(fd);
    }).detach();
  }
}

void LoopbackServer::serve(int fd) {
  // Bytes received but not yet consumed; they may hold part of a request or the start of the next
  // one.
  std::string pending;
  char buffer[16384];
  while (true) {
    std::size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (handler_) {
      const std::size_t body_size = content_length(std::string_view(pending).substr(0, end + 2));
      while (pending.size() < end + 4 + body_size) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      std::string_view all(pending);
      // Both views point into `pending` and die with the erase below, so a handler must copy what
      // it keeps.
      if (!handler_(fd, all.substr(0, end), all.substr(end + 4, body_size))) break;
      pending.erase(0, end + 4 + body_size);
      continue;
    }
    std::string_view line(pending.data(), pending.find("\r\n"));
    bool ok;
    if (line.starts_with("PUT /upload")) {
      // The body is read and dropped; what is already in `pending` counts first.
      std::size_t left = content_length(std::string_view(pending).substr(0, end + 2));
      // With a 100-byte head and a full first read of 16384, `have` is 16284 and 1032292 bytes of
      // a 1 MiB body are left.
      std::size_t have = std::min(left, pending.size() - (end + 4));
      pending.erase(0, end + 4 + have);
      left -= have;
      while (left > 0) {
        // Capped at `left` so that bytes of a following request are not dropped with the body.
        ssize_t n = ::recv(fd, buffer, std::min(left, sizeof buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        left -= static_cast<std::size_t>(n);
      }
      if (!send_all(fd, small_answer_)) break;
      continue;
    }
    if (line.starts_with("GET /small"))
      ok = send_all(fd, small_answer_);
    else if (line.starts_with("GET /big"))
      ok = send_all(fd, big_head_) && send_all(fd, big_body_);
    else if (line.starts_with("GET /chunk"))
      ok = send_all(fd, chunk_head_) &&
           send_all(fd, std::string_view(big_body_).substr(0, kChunkBodySize));
    else
      ok = send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    if (!ok) break;
    pending.erase(0, end + 4);  // no GET has a body
  }
}

}  // namespace pelnix::bench
