#include "core/http/http_driver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/http/curl_memory.hpp"
#include "core/http/http_transfer.hpp"
#include "core/runtime/stack_wipe.hpp"

namespace pelnix::http {

namespace asio = runtime::asio;
using Resume = HttpClient::Driver::Turn::Resume;

namespace {

// The drivers made on one worker's context. When the context ends, before its pending work is
// dropped, each is abandoned (see Driver::abandon).
class DriversOfContext : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit DriversOfContext(asio::execution_context& owner) : service(owner) {}

  void enrol(const std::shared_ptr<HttpClient::Driver>& driver) {
    std::lock_guard lock(drivers_mutex_);
    std::erase_if(drivers_, [](const auto& d) { return d.expired(); });
    drivers_.push_back(driver);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<HttpClient::Driver>> drivers;
    {
      std::lock_guard lock(drivers_mutex_);
      drivers.swap(drivers_);
    }
    for (auto& weak : drivers)
      if (auto driver = weak.lock()) driver->abandon();
  }

  std::mutex drivers_mutex_;
  std::vector<std::weak_ptr<HttpClient::Driver>> drivers_;
};

asio::execution_context::id DriversOfContext::id;

}  // namespace

std::shared_ptr<HttpClient::Driver> HttpClient::Driver::create(runtime::Executor executor) {
  detail::init_curl_once();
  auto& drivers =
      asio::use_service<DriversOfContext>(asio::query(executor, asio::execution::context));
  std::shared_ptr<Driver> driver(new Driver(std::move(executor)));
  driver->self_ = driver;
  drivers.enrol(driver);
  return driver;
}

void HttpClient::Driver::abandon() {
  std::vector<std::shared_ptr<detail::Transfer>> transfers;
  std::vector<detail::Transfer::Abandoned> waiters;
  // Work handed over for a turn that never came holds the driver itself.
  std::vector<std::move_only_function<void()>> handed;
  {
    std::lock_guard lock(mutex_);
    {
      std::lock_guard handing(handed_mutex_);
      handed.swap(handed_);
    }
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
      transfers.push_back(std::move(transfer));
    }
    active_.clear();
    for (auto& transfer : to_serve_) transfers.push_back(std::move(transfer));
    to_serve_.clear();
    for (auto& transfer : transfers) waiters.push_back(transfer->abandon());
  }
  // The waiters go first, while their transfers still stand.
  waiters.clear();
}

HttpClient::Driver::Driver(runtime::Executor ex)
    : executor(std::move(ex)), multi_(curl_multi_init()), timer_(executor) {
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

HttpClient::Driver::~Driver() {
  // Every transfer holds the driver, so none is left in the multi handle; this closes the
  // connections curl still keeps for reuse (through on_close).
  curl_multi_cleanup(multi_);
  for (CURL* easy : idle_easy_) curl_easy_cleanup(easy);
  for (auto& [s, socket] : sockets_) {
    socket->closed = true;
    socket->detach();
    if (socket->owned) ::close(s);
  }
}

HttpClient::Driver::Turn::Turn(Driver& driver, Resume resume)
    : driver_(driver), resume_(resume), lock_(driver.mutex_) {
  std::lock_guard handed(driver.handed_mutex_);
  driver.holder_ = true;
}

// Boost.Asio throws here only for an empty executor; every waiter hands in its own.
// NOLINTNEXTLINE(bugprone-exception-escape)
HttpClient::Driver::Turn::~Turn() {
  driver_.settle();
  driver_.run_handed_work();
  auto resumes = std::move(driver_.resumes_);
  driver_.resumes_.clear();
  lock_.unlock();
  // The driver may be gone once the first waiter has run.
  for (auto& [executor, resume] : resumes) {
    if (resume_ == Resume::Here)
      asio::dispatch(executor, std::move(resume));
    else
      asio::defer(executor, std::move(resume));
  }
  // curl and GnuTLS built, encrypted, sent and took in requests below this frame, and the
  // waiters take in the answers: a bearer token or a password may be left in their dead frames,
  // where no wipe on free reaches.
  runtime::wipe_stack_soon();
}

void HttpClient::Driver::in_turn(std::move_only_function<void()> work) {
  {
    std::lock_guard handed(handed_mutex_);
    if (holder_) {
      handed_.push_back(std::move(work));
      return;
    }
  }
  Turn turn(*this, Resume::Here);
  work();
}

// In a turn, at its end: what other threads left meanwhile, and what that work asked for. Bounded,
// so that a stream of readiness cannot keep one turn going; the rest gets a turn of its own.
void HttpClient::Driver::run_handed_work() {
  for (int round = 0;; ++round) {
    std::vector<std::move_only_function<void()>> work;
    {
      std::lock_guard handed(handed_mutex_);
      if (handed_.empty()) {
        holder_ = false;
        return;
      }
      if (round == 8) {
        holder_ = false;
        asio::post(executor, [weak = self_] {
          if (auto d = weak.lock()) Turn turn(*d, Resume::Here);
        });
        return;
      }
      work.swap(handed_);
    }
    for (auto& w : work) w();
    settle();
  }
}

void HttpClient::Driver::ready(runtime::Executor ex, std::move_only_function<void()> resume) {
  resumes_.emplace_back(std::move(ex), std::move(resume));
}

void HttpClient::Driver::serve_later(std::shared_ptr<detail::Transfer> transfer) {
  to_serve_.push_back(std::move(transfer));
}

// What curl asked for while it was busy: a turn at once, sockets found ready, readers to serve.
// Bounded, so that a socket that stays ready cannot keep the lock; the rest gets a turn of its
// own.
void HttpClient::Driver::settle() {
  for (int round = 0; round < 64; ++round) {
    if (timeout_now_) {
      timeout_now_ = false;
      on_timeout();
    } else if (!ready_sockets_.empty()) {
      auto [s, events] = ready_sockets_.back();
      ready_sockets_.pop_back();
      auto it = sockets_.find(s);
      if (it == sockets_.end()) continue;
      it->second->ready_queued = false;
      if (!it->second->closed) act(s, events);
    } else if (!detached_.empty()) {
      curl_socket_t s = detached_.back();
      detached_.pop_back();
      auto it = sockets_.find(s);
      if (it != sockets_.end() && !it->second->closed && !it->second->on_reactor)
        arm(s, it->second);
    } else if (!to_serve_.empty()) {
      auto serving = std::move(to_serve_);
      to_serve_.clear();
      for (auto& t : serving) t->serve();
    } else {
      return;
    }
  }
  if (settle_queued_) return;
  settle_queued_ = true;
  asio::post(executor, [weak = self_] {
    auto d = weak.lock();
    if (!d) return;
    d->in_turn([d] { d->settle_queued_ = false; });
  });
}

void HttpClient::Driver::add(std::shared_ptr<detail::Transfer> transfer) {
  CURL* easy = transfer->easy;
  CURLMcode rc = curl_multi_add_handle(multi_, easy);
  if (rc != CURLM_OK) {
    transfer->on_done(CURLE_FAILED_INIT);
    return;
  }
  active_.emplace(easy, std::move(transfer));
}

void HttpClient::Driver::remove(detail::Transfer& transfer) {
  auto it = active_.find(transfer.easy);
  if (it == active_.end()) return;
  std::shared_ptr<detail::Transfer> keep = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_, transfer.easy);
}

CURL* HttpClient::Driver::take_easy() {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_easy_.empty()) {
      CURL* easy = idle_easy_.back();
      idle_easy_.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void HttpClient::Driver::give_back(CURL* easy, bool keep) {
  // As many as run at once in the usual case; more are let go.
  static constexpr std::size_t kKept = 8;
  if (easy == nullptr) return;
  if (keep) {
    curl_easy_reset(easy);
    std::lock_guard lock(idle_mutex_);
    if (idle_easy_.size() < kKept) {
      idle_easy_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

void HttpClient::Driver::adopt_sockets(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Driver::on_open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Driver::on_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

curl_socket_t HttpClient::Driver::on_open(void* self, curlsocktype purpose,
                                          curl_sockaddr* address) {
  auto* d = static_cast<Driver*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // A number curl's own descriptors once had may come back; that entry is stale.
  d->forget(fd, false);
  boost::system::error_code ec;
  auto socket = std::make_shared<Socket>(d->executor);
  socket->descriptor.assign(fd, ec);
  socket->on_reactor = true;
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  d->sockets_.emplace(fd, std::move(socket));
  return fd;
}

int HttpClient::Driver::on_close(void* self, curl_socket_t s) {
  auto* d = static_cast<Driver*>(self);
  auto it = d->sockets_.find(s);
  if (it == d->sockets_.end() || !it->second->owned) {
    d->forget(s, false);
    ::close(s);
    return 0;
  }
  d->forget(s, true);
  return 0;
}

void HttpClient::Driver::forget(curl_socket_t s, bool close_it) {
  auto it = sockets_.find(s);
  if (it == sockets_.end()) return;
  std::shared_ptr<Socket> socket = std::move(it->second);
  sockets_.erase(it);
  socket->closed = true;
  socket->detach();
  if (close_it) ::close(s);
}

void HttpClient::Driver::Socket::detach() {
  if (on_reactor) descriptor.release();
  on_reactor = false;
}

int HttpClient::Driver::on_socket(CURL* easy, curl_socket_t s, int what, void* self, void*) {
  auto* d = static_cast<Driver*>(self);
  auto it = d->sockets_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it == d->sockets_.end()) return 0;
    if (!it->second->owned) {
      d->forget(s, false);  // curl closes it right after
      return 0;
    }
    // A wait still pending stays: it finds nothing wanted and ends, or serves a later want.
    it->second->wanted = 0;
    return 0;
  }
  if (it == d->sockets_.end()) {
    // A descriptor curl made itself (the threaded resolver's wake-up pipe): watched, not owned.
    auto socket = std::make_shared<Socket>(d->executor);
    boost::system::error_code ec;
    socket->descriptor.assign(s, ec);
    if (ec) return -1;
    socket->on_reactor = true;
    socket->owned = false;
    it = d->sockets_.emplace(s, std::move(socket)).first;
  }
  it->second->easy = easy;
  it->second->wanted = what;
  d->arm(s, it->second);
  return 0;
}

void HttpClient::Driver::arm(curl_socket_t s, const std::shared_ptr<Socket>& socket) {
  // While a socket has more for curl, curl gets it in this turn and no wait is started: a wait
  // pending while data streams in would have the reactor report each new edge of it once more,
  // each a turn that finds the data already read.
  if (queue_if_ready(s, socket)) return;
  if (socket->wanted == 0) return;  // paused, or kept for reuse: it stays where it is
  place(s, *socket, true);
  if (!socket->on_reactor) return;  // the reactor refused it; curl's time limit ends it
  using Wait = asio::posix::descriptor_base::wait_type;
  auto start = [&](bool& pending, Wait wait, int poll_bit, int event) {
    if (!(socket->wanted & poll_bit) || pending) return;
    pending = true;
    socket->descriptor.async_wait(wait, [weak = self_, socket, s, &pending, poll_bit, event,
                                         epoch = socket->epoch](boost::system::error_code ec) {
      auto d = weak.lock();
      if (!d) return;
      d->in_turn([d, socket, s, &pending, poll_bit, event, epoch, ec] {
        if (socket->epoch != epoch) return;  // taken off the reactor meanwhile
        pending = false;
        if (ec || socket->closed) return;
        if (socket->wanted & poll_bit)
          d->act(s, event);
        else if (socket->wanted != 0)
          d->arm(s, socket);
      });
    });
  };
  start(socket->reading, Wait::wait_read, CURL_POLL_IN, CURL_CSELECT_IN);
  start(socket->writing, Wait::wait_write, CURL_POLL_OUT, CURL_CSELECT_OUT);
  // Readiness that came between the look above and the waits raised its edge before them.
  queue_if_ready(s, socket);
}

// Registering and deregistering cost an epoll_ctl call each.
void HttpClient::Driver::place(curl_socket_t s, Socket& socket, bool on_reactor) {
  if (socket.on_reactor == on_reactor) return;
  // Waits still pending end as aborted, and are stale by their epoch.
  socket.detach();
  ++socket.epoch;
  socket.reading = socket.writing = false;
  if (!on_reactor) return;
  boost::system::error_code ec;
  socket.descriptor.assign(s, ec);
  socket.on_reactor = !ec;
}

void HttpClient::Driver::body_started(CURL* easy) {
  // While curl reads on in this turn, the socket is on no reactor: each piece that arrives
  // would otherwise be reported for nothing. It gets its wait again when the turn has drained
  // it. (curl names a transfer's socket only once the transfer is over.)
  for (auto& [s, socket] : sockets_) {
    if (socket->easy != easy || socket->closed || !socket->owned || !socket->on_reactor) continue;
    place(s, *socket, false);
    detached_.push_back(s);
  }
}

// Asio's reactor reports readiness edges: data that was already waiting when a wait began, or
// that curl left unread, would raise no new edge. Asking poll() for the current state after
// every turn closes that gap, so the socket behaves as level-triggered. True when curl gets
// another go at the socket in this turn.
bool HttpClient::Driver::queue_if_ready(curl_socket_t s, const std::shared_ptr<Socket>& socket) {
  if (socket->closed) return false;
  if (socket->ready_queued) return true;
  short events = 0;
  if (socket->wanted & CURL_POLL_IN) events |= POLLIN;
  if (socket->wanted & CURL_POLL_OUT) events |= POLLOUT;
  if (events == 0) return false;
  pollfd p{s, events, 0};
  if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return false;
  int ready = 0;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= CURL_CSELECT_IN;
  if (p.revents & POLLOUT) ready |= CURL_CSELECT_OUT;
  if (p.revents & POLLERR) ready |= CURL_CSELECT_ERR;
  socket->ready_queued = true;
  ready_sockets_.emplace_back(s, ready);
  return true;
}

void HttpClient::Driver::act(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  finish_done_transfers();
  // curl calls on_socket only when what it waits for changes; the wait that just ended must be
  // started again either way.
  auto it = sockets_.find(s);
  if (it != sockets_.end()) arm(s, it->second);
}

int HttpClient::Driver::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* d = static_cast<Driver*>(self);
  // Never call back into curl from here: "at once" is done when curl's current call is over,
  // in the same turn.
  if (timeout_ms == 0) {
    d->timeout_now_ = true;
    return 0;
  }
  // A timer that fires early costs curl a look at its clock and a new wish; moving the timer
  // costs a system call. So a later deadline, or none, leaves an armed timer alone.
  if (timeout_ms < 0) return 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (d->timer_armed_ && d->timer_deadline_ <= deadline) return 0;
  d->timer_armed_ = true;
  d->timer_deadline_ = deadline;
  d->timer_.expires_at(deadline);
  d->timer_.async_wait([weak = d->self_](boost::system::error_code ec) {
    if (ec) return;
    auto driver = weak.lock();
    if (!driver) return;
    driver->in_turn([driver] {
      driver->timer_armed_ = false;
      driver->on_timeout();
    });
  });
  return 0;
}

void HttpClient::Driver::on_timeout() {
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  finish_done_transfers();
}

void HttpClient::Driver::finish_done_transfers() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    std::shared_ptr<detail::Transfer> transfer = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    transfer->on_done(result);
  }
}

}  // namespace pelnix::http
