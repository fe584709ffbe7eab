// The handles of the QUIC endpoint: what the rest of the program calls, and the waiting.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/lan/net/socket_addresses.hpp"
#include "core/lan/quic/connect.hpp"
#include "core/lan/quic/quic_core.hpp"
#include "core/util/random.hpp"

namespace pelnix::lan {

namespace detail {

namespace {

// Runs every public call on an endpoint, connection or stream as a short critical section under
// the core's one lock. A call that can't finish yet notes the generation of a wait list under that
// lock, releases it, suspends in wait_change and checks its condition again from the top. Whoever
// changes the state calls notify() on the list, and the resumed coroutines are posted to their own
// executors once the thread has left its last endpoint lock. Dialing goes from the scope check
// through connect() to handshake(), and dropping a connection handle closes the connection.
struct Wake {
  runtime::Executor executor;
  std::move_only_function<void(boost::system::error_code)> handler;
  boost::system::error_code ec;
};

// The endpoint locks this thread holds, and the waiters to wake once it holds none.
thread_local int locks_held = 0;
thread_local std::vector<Wake> wakes_due;

// Posts instead of calling, so a waiter never runs inside the stack frame of the code that woke
// it.
void wake(Wake w) {
  asio::post(w.executor, [h = std::move(w.handler), ec = w.ec]() mutable { h(ec); });
}

}  // namespace

// A count and not a flag, since a thread may hold the locks of two endpoints. With two held, the
// first unlock takes the count from 2 to 1 and wakes nobody; the second takes it to 0 and posts
// everything collected.
void EndpointMutex::lock() {
  mutex_.lock();
  ++locks_held;
}

void EndpointMutex::unlock() {
  std::vector<Wake> due;
  // The list is emptied into a local before anything is posted, and the posts come after the mutex
  // is released, so a waiter resuming on another thread does not run straight into a lock still
  // held here.
  if (--locks_held == 0) due.swap(wakes_due);
  mutex_.unlock();
  for (auto& w : due) wake(std::move(w));
}

// Usable with or without an endpoint lock: with none held the waiter is posted at once, otherwise
// it joins this thread's list for unlock() to post.
void EndpointMutex::wake_later(runtime::Executor executor,
                               std::move_only_function<void(boost::system::error_code)> handler,
                               boost::system::error_code ec) {
  Wake w{std::move(executor), std::move(handler), ec};
  if (locks_held == 0)
    wake(std::move(w));
  else
    wakes_due.push_back(std::move(w));
}

// The caller holds the core's lock, which guards both fields. Raising the generation catches a
// coroutine that has checked its condition but is not yet in the list. Every entry is removed, so
// a waiter whose condition still fails has to queue again.
void WaitList::notify() {
  ++generation;
  for (auto& e : entries)
    EndpointMutex::wake_later(std::move(e.executor), std::move(e.handler), {});
  entries.clear();
}

namespace {

// Sits in the waiting coroutine's cancellation slot. The waiter is looked up by id because entries
// come and go while it waits. `core` keeps the mutex alive; `list` lies in the core or in a
// connection or stream state that the suspended coroutine holds.
struct CancelWait {
  std::shared_ptr<EndpointCore> core;
  WaitList* list;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) {
    // Abandoning a wait has no side effects, so all three strengths of cancellation can be
    // honoured alike.
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    std::lock_guard lock(core->mu);
    auto it = std::ranges::find_if(list->entries, [this](const auto& e) { return e.id == id; });
    // No entry means notify() got there first and the handler is already on its way; completing it
    // here too would resume the coroutine twice.
    if (it == list->entries.end()) return;
    EndpointMutex::wake_later(std::move(it->executor), std::move(it->handler),
                              asio::error::operation_aborted);
    list->entries.erase(it);
  }
};

}  // namespace

// `seen` must be the generation read under the same lock that found the condition unmet.
// Cancelling the wait makes the co_await throw operation_aborted.
awaitable<void> wait_change(std::shared_ptr<EndpointCore> core, WaitList* list,
                            std::uint64_t seen) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [core, list, seen](auto handler) {
        std::lock_guard lock(core->mu);
        runtime::Executor ex = asio::get_associated_executor(handler);
        // Closes the gap between the caller's unlock and this lock. If the caller saw 4 and a
        // notify() has since made it 5, queueing now would sleep through that change, so the wait
        // completes at once and the caller looks again.
        if (list->generation != seen) {
          EndpointMutex::wake_later(std::move(ex), std::move(handler), {});
          return;
        }
        const std::uint64_t id = core->next_wait_id++;
        // The slot is fetched before the handler is moved into the list. The lock is held
        // throughout, so a cancellation arriving now blocks until the entry is there to be found.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelWait>(core, list, id);
        list->entries.push_back({id, std::move(ex), std::move(handler)});
      },
      asio::use_awaitable);
}

// Call it once per connection: each result is a separate QuicConnection whose destructor closes
// the connection, so a second one would let whichever is dropped first end it for the other. Plain
// `new` because the constructor is private to this friend.
SharedConnection EndpointCore::wrap(std::shared_ptr<ConnectionState> c) {
  return SharedConnection(new QuicConnection(shared_from_this(), std::move(c)));
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
using detail::EndpointCore;

// Call with the core's lock held, as it reads `failure`.
Error closed_error(const detail::ConnectionState& c) {
  return c.failure ? *c.failure : Error("The connection is closed.");
}

// The local address the system would send to `peer` from, for a socket bound to a wildcard.
std::optional<SocketAddress> route_source(const SocketAddress& peer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const sockaddr_in to = to_sockaddr(peer);
  std::optional<SocketAddress> out;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Connecting a UDP socket sends nothing; it only makes the system pick a route and with it a
  // source address. The port found here belongs to this temporary socket, so the caller has to
  // replace it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    out = from_sockaddr(local);
  ::close(fd);
  return out;
}

}  // namespace

// --- endpoint ---

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::create(
    const runtime::Executor& executor, std::shared_ptr<LanSocket> socket,
    std::shared_ptr<const QuicServerConfig> server, QuicEndpointOptions options) {
  auto core = std::make_shared<EndpointCore>();
  core->strand = asio::make_strand(executor);
  core->server = std::move(server);
  core->options = options;
  // The budget starts full: with the default options, 64 datagrams are available at once.
  core->unanswered_budget = options.unanswered_burst;
  core->loss.seed(options.loss_seed);
  random_bytes(core->reset_secret);
  random_bytes(core->retry_secret);
  // The stream descriptor closes the handle it owns, so it gets a duplicate and LanSocket keeps
  // its own.
  const int fd = ::dup(socket->native_handle());
  if (fd < 0) return fail("Could not watch the LAN socket.");
  core->readable = std::make_unique<asio::posix::stream_descriptor>(core->strand, fd);
  core->socket = std::move(socket);
  {
    // Handlers may run on other threads once reading starts, so everything above is in place
    // first.
    std::lock_guard lock(core->mu);
    core->start_reading();
  }
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(core)));
}

// Boost.Asio throws here only for an empty executor or a closed handle, which an open endpoint
// never has.
// NOLINTNEXTLINE(bugprone-exception-escape)
QuicEndpoint::~QuicEndpoint() {
  // After an explicit close() this changes no connection; it only reaches maybe_stop() again.
  close(0, {});
}

awaitable<std::optional<SharedConnection>> QuicEndpoint::accept() {
  // The coroutine works on its own reference, so the endpoint may be destroyed while accept()
  // waits; the destructor's close() then wakes it. An awaitable starts only when awaited, so the
  // endpoint must live until then.
  const auto core = core_;
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(core->mu);
      if (!core->accept_queue.empty()) {
        auto c = core->accept_queue.front();
        core->accept_queue.pop_front();
        co_return core->wrap(std::move(c));
      }
      if (core->closed) co_return std::nullopt;
      seen = core->accept_waiters.generation;
    }
    co_await detail::wait_change(core, &core->accept_waiters, seen);
  }
}

Result<SharedConnection> QuicEndpoint::connect(const QuicClientConfig& config,
                                               const SocketAddress& peer, std::string server_name) {
  std::optional<SocketAddress> local;
  if (core_->socket->wildcard()) {
    // Replies arrive addressed to one interface, and the connection's path must name it.
    local = interface_address_for(core_->socket->scope(), peer);
    // The approved interfaces are asked first, the system's routing only when none of their
    // subnets holds the peer.
    if (!local) local = route_source(peer);
    // Neither source knows the real port: an interface address carries 0 and the routed one a
    // temporary port. Packets leave from the endpoint's own.
    if (local) local->port = core_->socket->local_address().port;
  }
  std::lock_guard lock(core_->mu);
  if (core_->closed) return fail("The QUIC endpoint is closed.");
  if (!config.tls || !config.transport) return fail("The client configuration is incomplete.");
  auto c =
      PELNIX_TRY(core_->create_connection(false, peer, local, config.tls, config.transport, nullptr,
                                          nullptr, NGTCP2_PROTO_VER_V1, std::move(server_name)));
  // Lets the first handshake packet go now, without waiting for the caller to reach handshake().
  core_->flush(*c);
  return core_->wrap(std::move(c));
}

void QuicEndpoint::set_server_config(std::shared_ptr<const QuicServerConfig> server) {
  std::lock_guard lock(core_->mu);
  core_->server = std::move(server);
}

void QuicEndpoint::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(core_->mu);
  // Only the first close() sets the code and ends the connections; later ones leave both alone.
  if (!core_->closed) {
    core_->closed = true;
    core_->close_code = code;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    // A copy, so the loop stays valid when closing a connection takes it out of the core's list.
    const auto all = core_->connections;
    for (const auto& c : all)
      core_->close_connection(
          *c,
          Error::with_cause(ConnectionClosed{ConnectionClosed::By::Endpoint, true, code},
                            "The QUIC endpoint was closed."),
          &ccerr);
    core_->accept_waiters.notify();
  }
  core_->maybe_stop();
}

// Closes nothing itself: on an endpoint still open it waits for as long as connections last,
// including new ones. With none it returns at once.
awaitable<void> QuicEndpoint::wait_idle() {
  const auto core = core_;
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(core->mu);
      if (core->connections.empty()) co_return;
      seen = core->idle_waiters.generation;
    }
    co_await detail::wait_change(core, &core->idle_waiters, seen);
  }
}

SocketAddress QuicEndpoint::local_address() const {
  return core_->socket->local_address();
}

std::size_t QuicEndpoint::connection_count() const {
  std::lock_guard lock(core_->mu);
  return core_->connections.size();
}

void QuicEndpoint::set_send_loss(double rate) {
  std::lock_guard lock(core_->mu);
  core_->options.send_loss = rate;
}

// --- connection ---

QuicConnection::~QuicConnection() {
  // Stream handles and pending waits hold the connection's state but not this object, so they do
  // not keep the connection open: whoever uses a stream must also keep the connection handle.
  close(0, {});
}

awaitable<Result<void>> QuicConnection::handshake(std::chrono::milliseconds timeout) const {
  const auto c = state_;
  const auto core = core_;
  {
    std::lock_guard lock(core->mu);
    // One timer per connection: a second handshake() call while it exists joins the first attempt,
    // and its own timeout is ignored.
    if (!c->confirmed && !c->failure && !c->handshake_timer) {
      c->handshake_timer = std::make_unique<boost::asio::steady_timer>(core->strand, timeout);
      // The connection owns the timer, so a strong reference here would form a cycle and keep the
      // connection alive until the timer fired.
      c->handshake_timer->async_wait([core, weak = std::weak_ptr(c)](boost::system::error_code ec) {
        const auto c = weak.lock();
        if (ec || !c) return;
        std::lock_guard lock(core->mu);
        // The handshake may have been confirmed, or have failed, between the timer's expiry and
        // taking the lock; that result stands.
        if (c->confirmed || c->failure) return;
        const boost::system::error_code timed_out = boost::asio::error::timed_out;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        c->core->close_connection(*c, Error::with_cause(timed_out, timed_out.message()), &ccerr);
      });
    }
  }
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(core->mu);
      // Failure is looked at first, so a connection that was confirmed and has since ended reports
      // its error, not success.
      if (c->failure) co_return std::unexpected(*c->failure);
      if (c->confirmed) co_return Result<void>{};
      seen = c->waiters.generation;
    }
    co_await detail::wait_change(core, &c->waiters, seen);
  }
}

awaitable<Result<QuicStreamPair>> QuicConnection::open_bi() const {
  const auto c = state_;
  const auto core = core_;
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(core->mu);
      if (c->failure) co_return std::unexpected(*c->failure);
      // Needs a completed handshake and a stream allowance from the peer. Lacking either is no
      // error: the coroutine waits for the connection's next change.
      if (c->completed && ngtcp2_conn_get_streams_bidi_left(c->conn) > 0) {
        std::int64_t id = -1;
        if (int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr); rv == 0) {
          auto s = std::make_shared<detail::StreamState>();
          s->conn = c;
          s->id = id;
          // Entered before the lock is released, so the stream is already known when the peer's
          // first bytes for it arrive.
          c->streams[id] = s;
          co_return QuicStreamPair{QuicSendStream(core, s), QuicRecvStream(core, s)};
        } else if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
          co_return fail(std::string("Could not open a QUIC stream: ") + ngtcp2_strerror(rv));
        }
      }
      seen = c->waiters.generation;
    }
    co_await detail::wait_change(core, &c->waiters, seen);
  }
}

awaitable<Result<QuicStreamPair>> QuicConnection::accept_bi() const {
  const auto c = state_;
  const auto core = core_;
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(core->mu);
      // Streams that had already arrived are handed out before a failure is reported, so data
      // received before the connection ended can still be read.
      if (!c->incoming_streams.empty()) {
        auto s = c->incoming_streams.front();
        c->incoming_streams.pop_front();
        co_return QuicStreamPair{QuicSendStream(core, s), QuicRecvStream(core, s)};
      }
      if (c->failure) co_return std::unexpected(*c->failure);
      seen = c->waiters.generation;
    }
    co_await detail::wait_change(core, &c->waiters, seen);
  }
}

awaitable<Error> QuicConnection::closed() const {
  const auto c = state_;
  const auto core = core_;
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(core->mu);
      if (c->failure) co_return *c->failure;
      seen = c->waiters.generation;
    }
    co_await detail::wait_change(core, &c->waiters, seen);
  }
}

std::vector<std::vector<std::uint8_t>> QuicConnection::peer_certificates() const {
  std::lock_guard lock(core_->mu);
  std::vector<std::vector<std::uint8_t>> out;
  if (state_->session == nullptr || !state_->completed) return out;
  unsigned count = 0;
  // The list belongs to the TLS session, so the certificates are copied out under the lock. A null
  // list gives an empty result.
  const gnutls_datum_t* list = gnutls_certificate_get_peers(state_->session, &count);
  for (unsigned i = 0; list != nullptr && i < count; ++i)
    out.emplace_back(list[i].data, list[i].data + list[i].size);
  return out;
}

SocketAddress QuicConnection::remote_address() const {
  return state_->remote;
}

bool QuicConnection::is_closed() const {
  std::lock_guard lock(core_->mu);
  // Not a plain read: it can itself close a connection that has been silent too long, while
  // close_reason() only reports what is already recorded.
  return core_->close_if_silent(*state_);
}

std::optional<Error> QuicConnection::close_reason() const {
  std::lock_guard lock(core_->mu);
  return state_->failure;
}

std::uint64_t QuicConnection::token() const {
  // The state's address, so a later connection may get the same value once this state is freed.
  // Don't keep a token beyond its connection.
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(state_.get()));
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) const {
  const auto core = core_;
  std::lock_guard lock(core->mu);
  // The first recorded reason stands: closing a connection that has already ended changes nothing.
  if (state_->failure) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  core->close_connection(
      *state_,
      Error::with_cause(ConnectionClosed{ConnectionClosed::By::Local, true, code},
                        "The connection was closed."),
      &ccerr);
}

// Differs from close() in sending a transport error, so the recorded cause has `application`
// false.
void QuicConnection::refuse() const {
  const auto core = core_;
  std::lock_guard lock(core->mu);
  if (state_->failure) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  core->close_connection(*state_,
                         Error::with_cause(ConnectionClosed{ConnectionClosed::By::Local, false,
                                                            NGTCP2_CONNECTION_REFUSED},
                                           "The connection was refused."),
                         &ccerr);
}

// --- streams ---

namespace {
// Writers wait while this much is queued and not yet handed to the transport.
constexpr std::uint64_t kSendHighWater = 256 << 10;
}  // namespace

// All of `data` is queued before any waiting, so a write abandoned while waiting has still been
// accepted, and repeating it would send the bytes twice. `data` must stay valid until the
// coroutine has started.
awaitable<Result<void>> QuicSendStream::write(std::span<const std::uint8_t> data) const {
  const auto s = state_;
  const auto core = core_;
  {
    std::lock_guard lock(core->mu);
    if (s->conn->failure) co_return std::unexpected(closed_error(*s->conn));
    if (s->write_closed || s->fin_wanted) co_return fail("The stream is closed for writing.");
    if (!data.empty()) {
      detail::append_send_bytes(s->chunks, s->queued_end, data);
      // Data held back by congestion goes when a packet or the timer lets it; until then a
      // flush would find nothing to send.
      if (!s->conn->send_blocked) core->flush(*s->conn);
    }
  }
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(core->mu);
      if (s->conn->failure) co_return std::unexpected(closed_error(*s->conn));
      if (s->write_closed) co_return fail("The peer stopped reading the stream.");
      // 300 KiB written to an idle stream wait until more than 44 KiB have been handed to the
      // transport. An empty write queues nothing but still waits for an earlier backlog to fall
      // below the mark.
      if (s->queued_end - s->sent_end < kSendHighWater) co_return Result<void>{};
      seen = s->waiters.generation;
    }
    co_await detail::wait_change(core, &s->waiters, seen);
  }
}

Result<void> QuicSendStream::finish() const {
  const auto core = core_;
  std::lock_guard lock(core->mu);
  if (state_->conn->failure) return std::unexpected(closed_error(*state_->conn));
  // From here on write() refuses more data. What is queued still goes out, and this call does not
  // wait for it; wait_taken() does.
  state_->fin_wanted = true;
  core->flush(*state_->conn);
  return {};
}

awaitable<void> QuicSendStream::wait_taken() const {
  const auto s = state_;
  const auto core = core_;
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(core->mu);
      if (s->conn->failure || s->write_closed) co_return;
      // Empty chunks alone prove nothing, as an idle stream has none before finish() either; the
      // end must have been sent as well. The caller can't tell this return from the one above;
      // wait_acknowledged() makes that distinction.
      if (s->fin_sent && s->chunks.empty()) co_return;
      seen = s->waiters.generation;
    }
    co_await detail::wait_change(core, &s->waiters, seen);
  }
}

std::uint64_t QuicSendStream::written() const {
  std::lock_guard lock(core_->mu);
  return state_->queued_end;
}

std::uint64_t QuicSendStream::acknowledged() const {
  std::lock_guard lock(core_->mu);
  return state_->acked_end;
}

awaitable<bool> QuicSendStream::wait_acknowledged(std::uint64_t end) const {
  const auto s = state_;
  const auto core = core_;
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(core->mu);
      // Checked before the failure, so bytes acknowledged before the connection ended still count
      // as delivered. An `end` beyond written() waits until that much has been written and
      // acknowledged.
      if (s->acked_end >= end) co_return true;
      if (s->conn->failure || s->write_closed) co_return false;
      seen = s->waiters.generation;
    }
    co_await detail::wait_change(core, &s->waiters, seen);
  }
}

awaitable<Result<std::size_t>> QuicRecvStream::read_some(std::span<std::uint8_t> out) const {
  const auto s = state_;
  const auto core = core_;
  while (true) {
    std::uint64_t seen;
    {
      std::lock_guard lock(core->mu);
      // Buffered bytes come before the end, a reset or a failure, so nothing received is lost to a
      // later close. `out` needs room for at least one byte; an empty one never takes this branch.
      if (!s->received.empty() && !out.empty()) {
        const std::size_t n = s->received.take(out);
        if (!s->conn->failure) {
          // Credit for what the application has taken, in the stream and the connection.
          ngtcp2_conn_extend_max_stream_offset(s->conn->conn, s->id, n);
          // Bytes not yet read earn no credit, so a slow reader holds the peer back instead of
          // growing the buffer without limit. Taking 1000 bytes opens both windows by 1000, and
          // the flush lets the peer learn of it.
          ngtcp2_conn_extend_max_offset(s->conn->conn, n);
          core->flush(*s->conn);
        }
        co_return n;
      }
      // The end is tested before reset and failure: a stream that arrived whole reads as finished
      // even if the connection has since closed.
      if (s->fin_received) co_return std::size_t{0};
      if (s->reset_code) co_return fail("The peer reset the stream.");
      if (s->conn->failure) co_return std::unexpected(closed_error(*s->conn));
      seen = s->waiters.generation;
    }
    co_await detail::wait_change(core, &s->waiters, seen);
  }
}

// --- identity of a connection's peer and dialing ---

Result<PeerIdentity> peer_device_identity(const QuicConnection& connection) {
  const auto chain = connection.peer_certificates();
  // Also the result when called before the handshake has completed.
  if (chain.empty()) return fail("Peer credentials are missing.");
  auto identity = PELNIX_TRY(device_identity_from_certificate(chain.front()));
  return PeerIdentity{std::move(identity.handle), identity.account, identity.key_digest};
}

// Parameters are taken by value because the body runs only when awaited, by which time a caller's
// temporaries could be gone.
awaitable<Result<SharedConnection>> connect_lan_peer(SocketAddress peer,
                                                     std::shared_ptr<QuicEndpoint> endpoint,
                                                     Scope scope,
                                                     std::shared_ptr<const LanIdentity> identity,
                                                     std::string server_name) {
  if (!address_in_scope(scope, peer)) co_return fail(kOutsideAllowedLan);
  co_return co_await dial_from_endpoint(peer, std::move(endpoint), std::move(identity),
                                        std::move(server_name));
}

awaitable<Result<SharedConnection>> dial_from_endpoint(SocketAddress peer,
                                                       std::shared_ptr<QuicEndpoint> endpoint,
                                                       std::shared_ptr<const LanIdentity> identity,
                                                       std::string server_name) {
  // The identity is shared and const, so the transport settings go into a copy.
  QuicClientConfig config = identity->client_config;
  config.transport = quic_transport_config();
  auto connection = PELNIX_CO_TRY(endpoint->connect(config, peer, std::move(server_name)));
  // On failure or cancellation `connection` is the only handle, and leaving the coroutine drops
  // it, which closes the attempt.
  PELNIX_CO_TRY_VOID(co_await connection->handshake(kConnectDeadline));
  co_return connection;
}

}  // namespace pelnix::lan
