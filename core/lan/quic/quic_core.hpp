#pragma once

// The state behind the QUIC endpoint's handles, for quic_*.cpp only. One mutex per endpoint
// guards everything here, including every call into ngtcp2 and GnuTLS; ngtcp2's callbacks only
// record what happened and wake waiters, which run on their own executors.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string_view>
#include <unordered_map>

#include "core/lan/identity/tls_config.hpp"
#include "core/lan/net/lan_socket.hpp"
#include "core/lan/quic/byte_queue.hpp"
#include "core/lan/quic/datagram_run.hpp"
#include "core/lan/quic/quic.hpp"
#include "core/lan/quic/send_chunks.hpp"

namespace pelnix::lan::detail {

namespace asio = boost::asio;

struct EndpointCore;

// Without path-MTU probing QUIC keeps to its initial datagram size.
inline constexpr std::size_t kDatagramSize = 1200;

// Dialing an address that nobody answers at must not turn this device into a source of traffic
// toward whatever host an announcement named. A dial sends its peer at most this many datagrams
// before the peer answers (its Initial and two repeats: a LAN loses few, and a live peer
// answers within milliseconds)...
inline constexpr std::size_t kMaxUnansweredDatagrams = 3;
// ...and all dials together at most QuicEndpointOptions::unanswered_rate a second, in bursts of
// up to its unanswered_burst. An attempt's first datagram may take the whole budget, a repeat
// only what lies above half of it, so that repeats toward silent addresses never hold back a new
// attempt.

// Coroutines waiting for a change of one object.
struct WaitList {
  struct Entry {
    std::uint64_t id;
    runtime::Executor executor;
    std::move_only_function<void(boost::system::error_code)> handler;
  };
  std::uint64_t generation = 0;
  std::vector<Entry> entries;

  // Wakes every waiter once the endpoint's lock, held by the caller, is released.
  void notify();
};

// The endpoint's lock. Waking a waiter may instead drop it (its strand's service has gone), and
// what the dropped task held, a connection handle say, may need the lock to go: so waiters are
// woken only after the thread has let go of every endpoint lock it held.
class EndpointMutex {
 public:
  void lock();
  void unlock();
  // Wakes `handler` on `executor` with `ec` once the lock is released; called with it held.
  static void wake_later(runtime::Executor executor,
                         std::move_only_function<void(boost::system::error_code)> handler,
                         boost::system::error_code ec);

 private:
  std::mutex mutex_;
};

// Completes once `list` has changed since `seen` was read under the endpoint's lock.
awaitable<void> wait_change(std::shared_ptr<EndpointCore> core, WaitList* list, std::uint64_t seen);

struct StreamState {
  std::shared_ptr<ConnectionState> conn;
  std::int64_t id = -1;

  // Sending: chunks stay unchanged until acknowledged, since ngtcp2 retransmits from them.
  std::deque<SendChunk> chunks;
  std::size_t first_unsent = 0;  // index in `chunks` of the first chunk not wholly handed over
  std::uint64_t queued_end = 0;  // stream offset after the last queued byte
  std::uint64_t sent_end = 0;    // bytes handed to ngtcp2
  std::uint64_t acked_end = 0;   // the peer has acknowledged every byte before this offset
  bool fin_wanted = false, fin_sent = false;
  bool write_closed = false;  // stopped by the peer

  // Receiving.
  ByteQueue received;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;

  WaitList waiters;
};

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  // The endpoint owns its connections; handles and pending handlers keep the endpoint alive.
  EndpointCore* core = nullptr;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  std::shared_ptr<const TlsConfig> tls;
  TlsSessionRef tls_ref;  // the session's pointer: ngtcp2's reference, the certificate check's data
  std::string server_name;
  ngtcp2_path_storage path{};
  SocketAddress remote;
  std::optional<SocketAddress> local;  // the address to send from on a wildcard socket
  std::vector<std::string> cids;       // every id this connection is known by in the table

  bool completed = false, confirmed = false;
  bool refused = false;
  // A client's peer has sent something this connection took; until then the datagrams sent to
  // it are counted and bounded (see EndpointCore::may_send_unanswered).
  bool answered = false;
  std::size_t unanswered_sent = 0;
  // The congestion window or the pacer held stream data back in the last flush. Only a packet
  // from the peer or the timer can change that, so a write meanwhile only queues.
  bool send_blocked = false;
  std::optional<Error> failure;            // set once the connection has ended
  std::vector<std::uint8_t> close_packet;  // resent while closing
  std::chrono::steady_clock::time_point drain_until{};
  bool draining = false;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_streams;
  std::unique_ptr<asio::steady_timer> timer;
  std::optional<std::chrono::steady_clock::time_point> timer_at;  // when `timer` fires, if armed
  std::unique_ptr<asio::steady_timer> handshake_timer;
  WaitList waiters;
  // When the peer was last heard, on the boot clock (which also counts a suspended system),
  // and how long it may stay silent. The transport restarts its own idle timer on our first
  // keep-alive after a packet, so it alone would give a silent peer a keep-alive period more.
  std::chrono::nanoseconds last_heard{};
  std::chrono::nanoseconds idle_limit{};
  std::chrono::nanoseconds begun{};  // when the attempt was created, on the boot clock

  ~ConnectionState();
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointMutex mu;
  runtime::Executor strand;
  std::shared_ptr<LanSocket> socket;
  std::unique_ptr<asio::posix::stream_descriptor> readable;
  std::shared_ptr<const QuicServerConfig> server;
  QuicEndpointOptions options;
  std::mt19937_64 loss;
  // Looked up by a view of each packet's id, without making a string of it.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, std::shared_ptr<ConnectionState>, CidHash, std::equal_to<>>
      by_cid;
  std::vector<std::shared_ptr<ConnectionState>> connections;
  std::deque<std::shared_ptr<ConnectionState>> accept_queue;
  bool closed = false;
  std::uint64_t close_code = 0;
  WaitList accept_waiters;
  WaitList idle_waiters;
  std::array<std::uint8_t, 32> reset_secret{};
  // Keys the tokens of our Retry packets; made at random when the endpoint starts.
  std::array<std::uint8_t, 32> retry_secret{};
  // What the endpoint may still send, in datagrams, to peers it dials that have not answered:
  // filled at the options' unanswered_rate up to their unanswered_burst.
  double unanswered_budget = 0;
  std::chrono::steady_clock::time_point budget_at = std::chrono::steady_clock::now();
  std::uint64_t next_wait_id = 0;
  // Connections that read packets in this turn; each writes once after the whole batch.
  std::vector<std::shared_ptr<ConnectionState>> touched;
  // Where received datagrams land, many per system call.
  ReceivePool receive_pool{8};
  // The packets a flush writes, sent a run at a time.
  DatagramRun send_run{kDatagramSize, LanSocket::kMaxSegments};

  ~EndpointCore();

  // All with `mu` held.
  void start_reading();
  void on_readable();
  // `ts` and `now` (boot clock) are read once for a batch of datagrams.
  void process(std::span<const std::uint8_t> packet, const SocketAddress& from,
               const std::optional<SocketAddress>& to, ngtcp2_tstamp ts,
               std::chrono::nanoseconds now);
  void accept_initial(std::span<const std::uint8_t> packet, const SocketAddress& from,
                      const std::optional<SocketAddress>& to);
  // Incoming connections whose handshake has not finished: from `from`'s IP address, and from
  // anywhere.
  std::size_t handshakes_from(const SocketAddress& from) const;
  std::size_t handshakes_under_way() const;
  // Ends the oldest handshake under way that has run longer than the grace; false when none has.
  bool end_oldest_handshake();
  // Answers an Initial with a Retry whose token binds the client's address and ids; no state
  // is kept.
  void send_retry(const ngtcp2_pkt_hd& hd, const SocketAddress& from,
                  const std::optional<SocketAddress>& to);
  // Answers a first packet of a version we do not speak, in a datagram large enough to start a
  // connection, with the versions we do: QUIC version 1 alone. No state is kept.
  void negotiate_version(const ngtcp2_version_cid& vc, std::size_t datagram,
                         const SocketAddress& from, const std::optional<SocketAddress>& to);
  // Ends an attempt before any state is kept for it, with a transport error code.
  void refuse_initial(const ngtcp2_pkt_hd& hd, std::uint64_t code, const SocketAddress& from,
                      const std::optional<SocketAddress>& to);
  // An incoming connection comes with the ids of the client's Initial; `retried` when that
  // Initial carried the token of our Retry, which proved the client's address.
  struct Retried {
    ngtcp2_cid original_dcid;  // the id the client's first Initial was sent to
    ngtcp2_vec token;
  };
  Result<std::shared_ptr<ConnectionState>> create_connection(
      bool server, const SocketAddress& remote, const std::optional<SocketAddress>& local,
      std::shared_ptr<const TlsConfig> tls,
      const std::shared_ptr<const QuicTransportConfig>& transport, const ngtcp2_cid* client_dcid,
      const ngtcp2_cid* client_scid, std::uint32_t version, std::string server_name,
      const Retried* retried = nullptr);
  // Whether one more datagram may go to the peer of client `c` that has not answered yet, and
  // if so takes it from the budgets.
  bool may_send_unanswered(ConnectionState& c);
  void flush(ConnectionState& c);
  // One datagram, or with `segment` datagrams of that size back to back (the last may be
  // shorter).
  void send_packet(ConnectionState& c, std::span<const std::uint8_t> packet,
                   std::size_t segment = 0);
  void arm_timer(ConnectionState& c);
  void on_timer(ConnectionState& c);
  // Closes the connection as timed out when its peer has been silent for its idle limit; true
  // when it did (or the connection had already ended).
  bool close_if_silent(ConnectionState& c);
  bool close_if_silent(ConnectionState& c, std::chrono::nanoseconds now);
  // Ends the connection: sends CONNECTION_CLOSE when `ccerr` is given and keeps the state for
  // three probe timeouts, otherwise drops it at once.
  void close_connection(ConnectionState& c, Error why, const ngtcp2_connection_close_error* ccerr);
  void fail_from_ngtcp2(ConnectionState& c, int rv);
  void forget(ConnectionState& c);
  void register_cid(ConnectionState& c, const ngtcp2_cid& cid);
  void unregister_cid(const ngtcp2_cid& cid);
  void maybe_stop();

  SharedConnection wrap(std::shared_ptr<ConnectionState> c);
};

std::string cid_key(const ngtcp2_cid& cid);
ngtcp2_tstamp timestamp();
// Time since boot, suspended time included.
std::chrono::nanoseconds boot_time();

}  // namespace pelnix::lan::detail
