#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelnix::bench {

// A small HTTP/1.1 server on 127.0.0.1 for the HTTP benchmarks: keep-alive, one thread per
// connection, answers prepared in advance so that the client side is what gets measured.
//   GET /small  -> 200, a 64-byte JSON object
//   GET /big    -> 200, kBigBodySize bytes
//   GET /chunk  -> 200, kChunkBodySize bytes
//   PUT /upload -> the body read and dropped, then 200 with the 64-byte JSON object
//   anything else -> 404
// Or, given a handler, every request goes to it with its body (by Content-Length).
class LoopbackServer {
 public:
  static constexpr std::size_t kSmallBodySize = 64;
  static constexpr std::size_t kBigBodySize = 64 * 1024 * 1024;
  static constexpr std::size_t kChunkBodySize = 1024 * 1024;
  // Answers one request on `fd`: `head` is the request line and headers. False closes it.
  using Handler = std::function<bool(int fd, std::string_view head, std::string_view body)>;

  LoopbackServer();  // listens on a free port at once
  explicit LoopbackServer(Handler handler);
  static bool send_all(int fd, std::string_view data);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string small_answer_;
  std::string big_head_;
  std::string chunk_head_;
  std::string big_body_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  void release(int fd);
  std::mutex connections_mutex_;
  std::condition_variable connections_done_;  // signalled as each connection goes
  std::vector<int> connection_fds_;
};

}  // namespace pelnix::bench
