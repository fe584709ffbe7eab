#pragma once

// The curl multi handle and the run time's side of it. Internal to the HTTP client: include it
// only from core/http/http_*.cpp (it brings in curl and Asio's descriptor support).

#include <curl/curl.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http/http_client.hpp"

namespace pelnix::http {

namespace detail {
struct Transfer;
}

// Every curl call of every request of one driver happens in a Turn, which holds the driver's
// lock. curl says through its socket and timer callbacks which sockets it waits on and when it
// next needs a turn; the driver waits on exactly those with Asio and hands the readiness back to
// curl_multi_socket_action.
//
// An HttpClient has a driver of its own for each worker of the run time that sends with it, on
// that worker's context: a request is handed to curl by the task that sends it, its sockets wait
// on the reactor of the task's worker, and that worker, woken by the answer, takes it in and
// resumes the task itself once the lock is released. A request so costs one wake-up of one
// thread, as a blocking client's one wait would, and workers never wait for each other's curl
// calls.
struct HttpClient::Driver {
  static std::shared_ptr<Driver> create(runtime::Executor executor);
  ~Driver();

  // Holds the lock. What the turn made ready runs once it ends, after the lock is released:
  // on this thread at once (Resume::Here, for turns that start in a readiness or timer handler),
  // or deferred to each waiter's executor (Resume::Later, for turns inside an initiating call,
  // which must not complete inline).
  class Turn {
   public:
    enum class Resume { Here, Later };
    Turn(Driver& driver, Resume resume);
    // Boost.Asio throws here only for an empty executor; every waiter hands in its own.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Driver& driver_;
    Resume resume_;
    std::unique_lock<std::mutex> lock_;
  };

  // Runs `work` in a turn that resumes here (as a readiness or timer handler does): at once when no
  // other thread holds the lock, else done by the thread that holds it before it lets go. The
  // holder is already doing curl's work; a thread put to sleep on the lock would leave it unused
  // until it was woken again, and with many answers coming in at once the workers would mostly
  // wait for each other.
  void in_turn(std::move_only_function<void()> work);

  // In a turn: starts the transfer; its on_done runs in a turn once curl is finished with it
  // (or at once, when curl refuses it).
  void add(std::shared_ptr<detail::Transfer> transfer);
  // In a turn: takes the transfer out of the multi handle without completing it.
  void remove(detail::Transfer& transfer);
  // An easy handle in curl's default state (none when curl has no memory), and its return once
  // a transfer is over with it. Any thread, in a turn or not: a handle kept keeps its buffers
  // and spares the next request setting them up; one not to be kept is freed.
  CURL* take_easy();
  void give_back(CURL* easy, bool keep);
  // Sets the socket callbacks that let the driver own the sockets of `easy`.
  void adopt_sockets(CURL* easy);
  // In a turn: `resume` runs on `executor` once the turn is over.
  void ready(runtime::Executor executor, std::move_only_function<void()> resume);
  // In a turn, also inside curl's callbacks: the answer's head is in and its body follows, which
  // curl reads on in this turn while it keeps coming.
  void body_started(CURL* easy);
  // In a turn, also inside curl's callbacks: serves the transfer's reader once curl's current
  // call is over.
  void serve_later(std::shared_ptr<detail::Transfer> transfer);

  // The run time is going and its workers have stopped: every transfer still under way ends
  // here, its waiting task let go uncompleted, as Asio lets go a handler it never ran. A
  // waiting task holds its client and so the driver, which holds the transfer and so the task:
  // without this none of them would ever be freed. Not in a turn.
  void abandon();

  runtime::Executor executor;  // the worker whose tasks it serves

 private:
  // A socket curl uses: its descriptor, what curl waits for on it and which waits are pending.
  // The descriptor is on the worker's reactor, or on none while a turn reads it without waiting.
  struct Socket {
    explicit Socket(const runtime::Executor& executor) : descriptor(executor) {}
    runtime::asio::posix::stream_descriptor descriptor;
    bool on_reactor = false;
    unsigned epoch = 0;    // taken off the reactor and put back; a wait of an earlier one is stale
    CURL* easy = nullptr;  // the transfer that last told curl's wishes for it
    bool owned = true;  // opened by us (closed by us); else curl's own, such as a resolver's pipe
    int wanted = 0;     // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false, writing = false, ready_queued = false, closed = false;
    // Deregisters the descriptor (ending its waits as aborted) without closing it.
    void detach();
  };

  explicit Driver(runtime::Executor executor);
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* self, curl_socket_t s);

  void arm(curl_socket_t s, const std::shared_ptr<Socket>& socket);
  void place(curl_socket_t s, Socket& socket, bool on_reactor);
  bool queue_if_ready(curl_socket_t s, const std::shared_ptr<Socket>& socket);
  void act(curl_socket_t s, int events);
  void on_timeout();
  void settle();
  void finish_done_transfers();
  void forget(curl_socket_t s, bool close_it);

  void run_handed_work();

  std::mutex mutex_;
  // Work left for the holder of `mutex_` (in_turn). `holder_` says that a turn holds it and will
  // look here before it lets go; both change only under `handed_mutex_`.
  std::mutex handed_mutex_;
  bool holder_ = false;
  std::vector<std::move_only_function<void()>> handed_;
  CURLM* multi_ = nullptr;
  runtime::asio::steady_timer timer_;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point timer_deadline_;
  bool timeout_now_ = false;    // curl asked for a turn at once
  bool settle_queued_ = false;  // a turn of its own is on the way
  std::weak_ptr<Driver> self_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<detail::Transfer>> active_;
  std::vector<std::pair<curl_socket_t, int>> ready_sockets_;
  std::vector<curl_socket_t> detached_;  // to be waited on again once the turn has read them
  std::vector<std::shared_ptr<detail::Transfer>> to_serve_;
  std::vector<std::pair<runtime::Executor, std::move_only_function<void()>>> resumes_;
  std::mutex idle_mutex_;
  std::vector<CURL*> idle_easy_;
};

}  // namespace pelnix::http
