#pragma once

// The curl multi handle and the run time's side of it. Internal to the HTTP client: include it
// only from core/client/http_*.cpp (it brings in curl and Asio's descriptor support).

#include <curl/curl.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <unordered_map>

#include "core/client/http_client.hpp"

namespace pelnix::client {

namespace detail {
struct Transfer;
}

// Every curl call of every request of one HttpClient happens on `strand`. curl says through its
// socket and timer callbacks which sockets it waits on and when it next needs a turn; the driver
// waits on exactly those with Asio and hands the readiness back to curl_multi_socket_action.
struct HttpClient::Driver {
  static std::shared_ptr<Driver> create(runtime::Executor executor);
  ~Driver();

  // On the strand: starts the transfer; its on_done runs on the strand once curl is finished
  // with it (or at once, when curl refuses it).
  void add(std::shared_ptr<detail::Transfer> transfer);
  // On the strand: takes the transfer out of the multi handle without completing it.
  void remove(detail::Transfer& transfer);
  // Sets the socket callbacks that let the driver own the sockets of `easy`.
  void adopt_sockets(CURL* easy);

  runtime::Executor strand;

 private:
  // A socket curl uses: its descriptor, what curl waits for on it and which waits are pending.
  struct Socket {
    runtime::asio::posix::stream_descriptor descriptor;
    bool owned = true;  // opened by us (closed by us); else curl's own, such as a resolver's pipe
    int wanted = 0;     // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false, writing = false, act_posted = false, closed = false;
  };

  explicit Driver(runtime::Executor executor);
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* self, curl_socket_t s);

  void arm(curl_socket_t s, const std::shared_ptr<Socket>& socket);
  void post_if_ready(curl_socket_t s, const std::shared_ptr<Socket>& socket);
  void act(curl_socket_t s, int events);
  void on_timeout();
  void finish_done_transfers();
  void forget(curl_socket_t s, bool close_it);

  CURLM* multi_ = nullptr;
  runtime::asio::steady_timer timer_;
  bool timer_armed_ = false;
  bool timeout_deferred_ = false;
  std::weak_ptr<Driver> self_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<detail::Transfer>> active_;
};

}  // namespace pelnix::client
