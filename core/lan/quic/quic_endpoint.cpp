// The packet side of the QUIC endpoint: reading datagrams, creating connections, writing
// packets, timers and closing. Everything here runs with the endpoint's lock held.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <ctime>

#include "core/lan/net/socket_addresses.hpp"
#include "core/lan/quic/quic_core.hpp"
#include "core/util/random.hpp"

namespace pelnix::lan::detail {

namespace {

constexpr std::size_t kCidLength = 18;
// Two full runs of datagrams for the socket.
constexpr std::size_t kPacketsPerFlush = 2 * LanSocket::kMaxSegments;
constexpr std::size_t kDatagramsPerTurn = 256;
// A client sends the Initial with our Retry's token at once; a token is good for this long.
constexpr ngtcp2_duration kRetryTokenLifetime = 3 * NGTCP2_SECONDS;

ConnectionState& state_of(void* user_data) {
  return *static_cast<ConnectionState*>(user_data);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionState*>(ref->user_data)->conn;
}

void random_fill(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
  random_bytes({dest, length});
}

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* user) {
  auto& c = state_of(user);
  random_bytes({cid->data, length});
  cid->datalen = length;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.core->reset_secret.data(),
                                                   c.core->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c.core->register_cid(c, *cid);
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  state_of(user).core->unregister_cid(*cid);
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user) {
  auto& c = state_of(user);
  c.completed = true;
  // A server has checked the client's certificate by now; a client must wait for the
  // server's confirmation, since the server checks the client certificate after this point.
  if (c.server) c.confirmed = true;
  c.waiters.notify();
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user) {
  auto& c = state_of(user);
  c.confirmed = true;
  c.waiters.notify();
  return 0;
}

int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user) {
  auto& c = state_of(user);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamState>();
  s->conn = c.shared_from_this();
  s->id = id;
  c.streams[id] = s;
  c.incoming_streams.push_back(s);
  c.waiters.notify();
  return 0;
}

StreamState* find_stream(ConnectionState& c, std::int64_t id) {
  const auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

int on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                   const std::uint8_t* data, std::size_t length, void* user, void*) {
  auto* s = find_stream(state_of(user), id);
  if (s == nullptr) return 0;
  s->received.append({data, length});
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->waiters.notify();
  return 0;
}

int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* user,
             void*) {
  auto* s = find_stream(state_of(user), id);
  if (s == nullptr) return 0;
  // The library reports acknowledged data in stream order, without gaps.
  const std::uint64_t acked_end = offset + length;
  s->acked_end = std::max(s->acked_end, acked_end);
  while (!s->chunks.empty() &&
         s->chunks.front().offset + s->chunks.front().bytes.size() <= acked_end) {
    s->chunks.pop_front();
    if (s->first_unsent > 0) --s->first_unsent;
  }
  // Someone may be waiting for the peer to have taken everything, or some of it.
  s->waiters.notify();
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t code,
                    void* user, void*) {
  auto& c = state_of(user);
  if (auto* s = find_stream(c, id)) {
    if (!s->fin_received) s->reset_code = code;
    s->write_closed = true;
    s->waiters.notify();
    c.streams.erase(id);
  }
  // The library never renews the peer's stream credit on its own: one stream at a time, so a
  // finished stream makes room for the next.
  if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                    void*) {
  if (auto* s = find_stream(state_of(user), id)) {
    s->reset_code = code;
    s->waiters.notify();
  }
  return 0;
}

int on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  if (auto* s = find_stream(state_of(user), id)) {
    s->write_closed = true;
    s->waiters.notify();
  }
  return 0;
}

int on_streams_extended(ngtcp2_conn*, std::uint64_t, void* user) {
  state_of(user).waiters.notify();
  return 0;
}

int on_stream_credit(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  if (auto* s = find_stream(state_of(user), id)) s->waiters.notify();
  return 0;
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = random_fill;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.stream_open = on_stream_open;
  cb.recv_stream_data = on_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stop_sending;
  cb.extend_max_local_streams_bidi = on_streams_extended;
  cb.extend_max_stream_data = on_stream_credit;
  return cb;
}

// The reason a handshake failed, as well as the library lets us tell.
Error handshake_error(ConnectionState& c) {
  std::string text = "The TLS handshake failed";
  const unsigned status = c.tls_ref.verify_status;
  const std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
  if (status != 0 && status != ~0u) {
    text += ": " + tls::verification_text(status);
  } else if (alert != 0) {
    text +=
        ": " + std::string(gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)));
  }
  return Error(text);
}

Error peer_close_error(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  ConnectionClosed cause;
  cause.by = ConnectionClosed::By::Peer;
  cause.code = ccerr.error_code;
  std::string text;
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    cause.application = true;
    text = "The peer closed the connection (application code " + std::to_string(ccerr.error_code) +
           ").";
  } else if (ccerr.error_code == NGTCP2_CONNECTION_REFUSED) {
    text = "The peer refused the connection.";
  } else if ((ccerr.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const auto alert = static_cast<gnutls_alert_description_t>(ccerr.error_code & 0xff);
    const char* name = gnutls_alert_get_name(alert);
    text =
        std::string("The peer refused the TLS handshake: ") + (name ? name : "unknown alert") + ".";
  } else {
    text = "The peer closed the connection (transport error " + std::to_string(ccerr.error_code) +
           ").";
  }
  return Error::with_cause(cause, text);
}

Error local_close(ConnectionClosed::By by, std::string text, std::uint64_t code = 0,
                  bool app = false) {
  return Error::with_cause(ConnectionClosed{by, app, code}, std::move(text));
}

}  // namespace

std::string cid_key(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::chrono::nanoseconds boot_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

ConnectionState::~ConnectionState() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (session != nullptr) gnutls_deinit(session);
}

EndpointCore::~EndpointCore() {
  for (auto& c : connections) {
    c->streams.clear();
    c->incoming_streams.clear();
  }
}

void EndpointCore::register_cid(ConnectionState& c, const ngtcp2_cid& cid) {
  auto key = cid_key(cid);
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
}

void EndpointCore::unregister_cid(const ngtcp2_cid& cid) {
  by_cid.erase(cid_key(cid));
}

void EndpointCore::start_reading() {
  readable->async_wait(asio::posix::descriptor_base::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         if (ec) return;
                         std::lock_guard lock(self->mu);
                         self->on_readable();
                       });
}

void EndpointCore::on_readable() {
  if (!readable) return;
  // Enough for a good share of a congestion window before the acknowledgements go out.
  std::size_t datagrams = 0;
  while (datagrams < kDatagramsPerTurn) {
    auto got = socket->receive_many(receive_pool);
    if (!got) break;
    // One reading of the clocks for what one system call brought.
    const ngtcp2_tstamp ts = timestamp();
    const auto now = boot_time();
    for (const auto& message : *got) {
      const std::size_t step = message.segment == 0 ? message.size : message.segment;
      for (std::size_t at = 0; at < message.size; at += step, ++datagrams)
        process(message.bytes.subspan(at, std::min(step, message.size - at)), message.source,
                message.destination, ts, now);
    }
  }
  auto batch = std::move(touched);
  touched.clear();
  for (const auto& c : batch) flush(*c);
  if (readable) start_reading();
}

void EndpointCore::process(std::span<const std::uint8_t> packet, const SocketAddress& from,
                           const std::optional<SocketAddress>& to, ngtcp2_tstamp ts,
                           std::chrono::nanoseconds now) {
  ngtcp2_version_cid vc{};
  const int decoded = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kCidLength);
  if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) {
    negotiate_version(vc, packet.size(), from, to);
    return;
  }
  if (decoded != 0) return;
  const auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it == by_cid.end()) {
    // Version 0 is a Version Negotiation packet, never answered. The library also speaks the
    // drafts and version 2, which no device of ours uses: a client of theirs hears at once that
    // only version 1 is spoken here.
    if (vc.version == NGTCP2_PROTO_VER_V1)
      accept_initial(packet, from, to);
    else if (vc.version != 0)
      negotiate_version(vc, packet.size(), from, to);
    return;
  }
  const std::shared_ptr<ConnectionState> c = it->second;
  // Clients may not migrate: a packet from another address is not theirs to send.
  if (from != c->remote) return;
  if (c->failure) {
    if (!c->close_packet.empty() && !c->draining) send_packet(*c, c->close_packet);
    return;
  }
  // Datagrams that waited in the socket while this process was stopped or the system slept
  // are no sign of life: the peer gave up on us meanwhile.
  if (close_if_silent(*c, now)) return;
  ngtcp2_pkt_info info{};
  const ngtcp2_path* path = &c->path.path;
  const int rv = ngtcp2_conn_read_pkt(c->conn, path, &info, packet.data(), packet.size(), ts);
  if (rv != 0) {
    fail_from_ngtcp2(*c, rv);
    return;
  }
  c->last_heard = now;
  c->answered = true;
  if (std::ranges::find(touched, c) == touched.end()) touched.push_back(c);
}

void EndpointCore::accept_initial(std::span<const std::uint8_t> packet, const SocketAddress& from,
                                  const std::optional<SocketAddress>& to) {
  if (!server) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
  std::erase_if(accept_queue, [](const auto& c) { return c->failure.has_value(); });
  // Finished attempts the application has not taken yet; those still under way are bounded
  // below, and a burst of them queues up only because the application has not had its turn.
  const auto waiting =
      std::ranges::count_if(accept_queue, [](const auto& c) { return c->confirmed; });
  if (closed || static_cast<std::size_t>(waiting) >= server->max_pending) {
    refuse_initial(hd, NGTCP2_CONNECTION_REFUSED, from, to);
    return;
  }
  // We hand out no tokens but those of our Retry packets, each tied to the address it was
  // sent to and to the ids of that exchange.
  std::optional<Retried> retried;
  if (hd.token.len > 0) {
    Retried r{{}, hd.token};
    const sockaddr_in remote = to_sockaddr(from);
    if (ngtcp2_crypto_verify_retry_token(&r.original_dcid, hd.token.base, hd.token.len,
                                         retry_secret.data(), retry_secret.size(), hd.version,
                                         reinterpret_cast<const sockaddr*>(&remote), sizeof remote,
                                         &hd.dcid, kRetryTokenLifetime, timestamp()) != 0) {
      refuse_initial(hd, NGTCP2_INVALID_TOKEN, from, to);
      return;
    }
    retried = r;
  }
  const std::size_t under_way = handshakes_under_way();
  if (!retried && under_way >= server->validate_from) {
    send_retry(hd, from, to);
    return;
  }
  // Every place taken: an attempt that proved its address takes that of the oldest one that
  // has had time enough to finish and has not.
  if (handshakes_from(from) >= server->max_pending_per_source ||
      !(under_way < server->max_handshakes || (retried && end_oldest_handshake()))) {
    refuse_initial(hd, NGTCP2_CONNECTION_REFUSED, from, to);
    return;
  }
  auto created = create_connection(true, from, to, server->tls, server->transport, &hd.dcid,
                                   &hd.scid, hd.version, {}, retried ? &*retried : nullptr);
  if (!created) return;
  auto c = *created;
  const int rv = ngtcp2_conn_read_pkt(c->conn, &c->path.path, nullptr, packet.data(), packet.size(),
                                      timestamp());
  if (rv != 0) {
    fail_from_ngtcp2(*c, rv);
    return;
  }
  c->last_heard = boot_time();
  accept_queue.push_back(c);
  accept_waiters.notify();
  flush(*c);
}

void EndpointCore::negotiate_version(const ngtcp2_version_cid& vc, std::size_t datagram,
                                     const SocketAddress& from,
                                     const std::optional<SocketAddress>& to) {
  // Only as large an answer as the datagram that asked, which a forged source gains nothing by.
  if (!server || datagram < kDatagramSize) return;
  constexpr std::uint32_t kSpoken[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  random_bytes({&unused, 1});
  std::array<std::uint8_t, kDatagramSize> out;
  const auto n =
      ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen,
                                           vc.dcid, vc.dcidlen, kSpoken, std::size(kSpoken));
  if (n > 0) (void)socket->send(from, {out.data(), static_cast<std::size_t>(n)}, to);
}

void EndpointCore::refuse_initial(const ngtcp2_pkt_hd& hd, std::uint64_t code,
                                  const SocketAddress& from,
                                  const std::optional<SocketAddress>& to) {
  std::array<std::uint8_t, kDatagramSize> out;
  const auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid,
                                                      &hd.dcid, code, nullptr, 0);
  if (n > 0) (void)socket->send(from, {out.data(), static_cast<std::size_t>(n)}, to);
}

void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const SocketAddress& from,
                              const std::optional<SocketAddress>& to) {
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = kCidLength;
  random_bytes({retry_scid.data, kCidLength});
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const sockaddr_in remote = to_sockaddr(from);
  const auto length =
      ngtcp2_crypto_generate_retry_token(token.data(), retry_secret.data(), retry_secret.size(),
                                         hd.version, reinterpret_cast<const sockaddr*>(&remote),
                                         sizeof remote, &retry_scid, &hd.dcid, timestamp());
  if (length < 0) return;
  // Smaller than the Initial it answers, so a forged source gains nothing by it.
  std::array<std::uint8_t, kDatagramSize> out;
  const auto n =
      ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(length));
  if (n > 0) (void)socket->send(from, {out.data(), static_cast<std::size_t>(n)}, to);
}

std::size_t EndpointCore::handshakes_from(const SocketAddress& from) const {
  return static_cast<std::size_t>(std::ranges::count_if(connections, [&](const auto& c) {
    return c->server && !c->confirmed && !c->failure && c->remote.family == from.family &&
           c->remote.ip == from.ip;
  }));
}

namespace {
// When every place is taken, a handshake that has run this long without finishing gives way to
// an attempt whose address has answered a Retry: a LAN handshake takes milliseconds, so only
// attempts that never mean to finish lose their place.
constexpr auto kHandshakeGrace = std::chrono::milliseconds(150);
}  // namespace

bool EndpointCore::end_oldest_handshake() {
  const auto now = boot_time();
  const auto grace = std::chrono::duration_cast<std::chrono::nanoseconds>(kHandshakeGrace);
  std::shared_ptr<ConnectionState> oldest;
  for (const auto& c : connections) {
    if (!c->server || c->confirmed || c->failure || now - c->begun < grace) continue;
    if (!oldest || c->begun < oldest->begun) oldest = c;
  }
  if (!oldest) return false;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  close_connection(*oldest,
                   local_close(ConnectionClosed::By::Handshake,
                               "The handshake did not finish in time and gave way to another."),
                   &ccerr);
  return true;
}

std::size_t EndpointCore::handshakes_under_way() const {
  return static_cast<std::size_t>(std::ranges::count_if(
      connections, [](const auto& c) { return c->server && !c->confirmed && !c->failure; }));
}

Result<std::shared_ptr<ConnectionState>> EndpointCore::create_connection(
    bool as_server, const SocketAddress& remote, const std::optional<SocketAddress>& local,
    std::shared_ptr<const TlsConfig> tls,
    const std::shared_ptr<const QuicTransportConfig>& transport, const ngtcp2_cid* client_dcid,
    const ngtcp2_cid* client_scid, std::uint32_t version, std::string server_name,
    const Retried* retried) {
  auto c = std::make_shared<ConnectionState>();
  c->core = this;
  c->server = as_server;
  c->tls = std::move(tls);
  c->server_name = std::move(server_name);
  c->remote = remote;
  c->local = local;
  sockaddr_in local_addr = to_sockaddr(local ? *local : socket->local_address());
  sockaddr_in remote_addr = to_sockaddr(remote);
  ngtcp2_path_storage_init(&c->path, reinterpret_cast<sockaddr*>(&local_addr), sizeof local_addr,
                           reinterpret_cast<sockaddr*>(&remote_addr), sizeof remote_addr, nullptr);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  // The default first estimate of the round trip (333 ms) makes the pacer hold the client's
  // certificate flight until a probe timeout; on a LAN 10 ms is already generous.
  settings.initial_rtt = 10 * NGTCP2_MILLISECONDS;
  settings.max_tx_udp_payload_size = kDatagramSize;
  settings.no_pmtud = 1;
  settings.max_stream_window = 6 << 20;
  settings.max_window = 15 << 20;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = transport->max_bidi_streams;
  params.initial_max_streams_uni = transport->max_uni_streams;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_bidi_remote = 1 << 20;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = 4 << 20;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(transport->idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = 0;

  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  random_bytes({scid.data, kCidLength});
  const ngtcp2_callbacks cb = callbacks(as_server);
  int rv;
  if (as_server) {
    params.original_dcid = *client_dcid;
    if (retried != nullptr) {
      // The client checks that both ids are the ones it saw, the first and the Retry's.
      params.original_dcid = retried->original_dcid;
      params.retry_scid = *client_dcid;
      params.retry_scid_present = 1;
      // A token that checked out proves the address: no limit on what may be sent to it.
      settings.token = retried->token;
    }
    params.disable_active_migration = 1;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(
            params.stateless_reset_token, reset_secret.data(), reset_secret.size(), &scid) != 0)
      return fail("Could not make a stateless reset token.");
    rv = ngtcp2_conn_server_new(&c->conn, client_scid, &scid, &c->path.path, version, &cb,
                                &settings, &params, nullptr, c.get());
  } else {
    ngtcp2_cid dcid{};
    dcid.datalen = kCidLength;
    random_bytes({dcid.data, kCidLength});
    rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->path.path, NGTCP2_PROTO_VER_V1, &cb,
                                &settings, &params, nullptr, c.get());
  }
  if (rv != 0)
    return fail(std::string("Could not create the QUIC connection: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn, static_cast<ngtcp2_duration>(transport->keep_alive.count()) * NGTCP2_MILLISECONDS);
  c->idle_limit = transport->idle_timeout;
  c->last_heard = boot_time();
  c->begun = c->last_heard;

  const unsigned flags = (as_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  if (int trv = gnutls_init(&c->session, flags); trv < 0)
    return std::unexpected(tls::library_error(trv));
  c->tls_ref.conn_ref = {get_conn, c.get()};
  PELNIX_TRY(c->tls->configure(c->session, c->tls_ref, c->server_name));
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);

  c->timer = std::make_unique<asio::steady_timer>(strand);
  register_cid(*c, scid);
  if (as_server) {
    // The client's first packets are addressed to the id it chose.
    register_cid(*c, *client_dcid);
  }
  connections.push_back(c);
  return c;
}

bool EndpointCore::may_send_unanswered(ConnectionState& c) {
  if (c.unanswered_sent >= kMaxUnansweredDatagrams) return false;
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::duration<double> since = now - budget_at;
  budget_at = now;
  unanswered_budget = std::min(options.unanswered_burst,
                               unanswered_budget + since.count() * options.unanswered_rate);
  const double floor = c.unanswered_sent == 0 ? 0 : options.unanswered_burst / 2;
  if (unanswered_budget < floor + 1) return false;
  unanswered_budget -= 1;
  ++c.unanswered_sent;
  return true;
}

void EndpointCore::send_packet(ConnectionState& c, std::span<const std::uint8_t> packet,
                               std::size_t segment) {
  const bool unanswered = !c.server && !c.answered;
  if (!unanswered && options.send_loss <= 0) {
    // A refused destination counts as a lost packet; the transport's recovery handles it.
    (void)socket->send(c.remote, packet, c.local, segment);
    return;
  }
  // Datagram by datagram: each takes its place in the budgets of a peer that has not answered,
  // and each is lost on its own. One that is not sent counts as lost, and the transport's
  // recovery repeats it as far as the budgets allow.
  const std::size_t step = segment == 0 ? packet.size() : segment;
  for (std::size_t at = 0; at < packet.size(); at += step) {
    if (unanswered && !may_send_unanswered(c)) continue;
    if (options.send_loss > 0 &&
        std::uniform_real_distribution<double>(0, 1)(loss) < options.send_loss)
      continue;
    (void)socket->send(c.remote, packet.subspan(at, std::min(step, packet.size() - at)), c.local);
  }
}

void EndpointCore::flush(ConnectionState& c) {
  if (c.failure || c.conn == nullptr) return;
  // Nothing is written to a peer that has already been given up.
  if (close_if_silent(c)) return;
  const auto send = [&](std::span<const std::uint8_t> run, std::size_t segment) {
    send_packet(c, run, segment);
  };
  const ngtcp2_tstamp ts = timestamp();
  std::size_t packets = 0;
  std::vector<std::int64_t> blocked;
  // Every flush follows a packet, the timer or the application: it looks afresh.
  c.send_blocked = false;
  while (packets < kPacketsPerFlush) {
    // The stream with something to send, if any.
    StreamState* s = nullptr;
    for (auto& [id, stream] : c.streams) {
      if (stream->write_closed || std::ranges::find(blocked, id) != blocked.end()) continue;
      if (stream->sent_end < stream->queued_end || (stream->fin_wanted && !stream->fin_sent)) {
        s = stream.get();
        break;
      }
    }
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t count = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t stream_id = -1;
    if (s != nullptr) {
      stream_id = s->id;
      // Acknowledged chunks are gone and handed-over ones are skipped by index, so a long
      // queue costs nothing here.
      while (s->first_unsent < s->chunks.size() &&
             s->chunks[s->first_unsent].offset + s->chunks[s->first_unsent].bytes.size() <=
                 s->sent_end)
        ++s->first_unsent;
      // What fills one packet is enough: the transport walks every vector it is given.
      std::size_t i = s->first_unsent, covered = 0;
      for (; i < s->chunks.size() && count < vecs.size() && covered < kDatagramSize; ++i) {
        auto& chunk = s->chunks[i];
        const std::size_t skip =
            static_cast<std::size_t>(s->sent_end > chunk.offset ? s->sent_end - chunk.offset : 0);
        vecs[count++] = {chunk.bytes.data() + skip, chunk.bytes.size() - skip};
        covered += chunk.bytes.size() - skip;
      }
      if (s->fin_wanted && i == s->chunks.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written_data = -1;
    ngtcp2_pkt_info info{};
    const auto out = send_run.room();
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(c.conn, nullptr, &info, out.data(), out.size(), &written_data,
                                  flags, stream_id, vecs.data(), count, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        s->sent_end += static_cast<std::uint64_t>(written_data);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_end == s->queued_end)
          s->fin_sent = true;
        s->waiters.notify();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        blocked.push_back(stream_id);
        continue;
      }
      send_run.flush(send);
      fail_from_ngtcp2(c, static_cast<int>(n));
      return;
    }
    if (s != nullptr && written_data >= 0) {
      s->sent_end += static_cast<std::uint64_t>(written_data);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_end == s->queued_end)
        s->fin_sent = true;
      s->waiters.notify();
    }
    if (n == 0) {
      if (s != nullptr) {
        // Congestion or pacing holds the stream back; a packet or the timer brings us back.
        blocked.push_back(stream_id);
        c.send_blocked = true;
        if (written_data < 0) continue;
      }
      break;
    }
    send_run.add(static_cast<std::size_t>(n), send);
    ++packets;
  }
  send_run.flush(send);
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  arm_timer(c);
}

void EndpointCore::arm_timer(ConnectionState& c) {
  if (c.conn == nullptr || !c.timer) return;
  std::chrono::steady_clock::time_point when;
  if (c.failure) {
    when = c.drain_until;
  } else {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
    const auto now = std::chrono::steady_clock::now();
    when = now + (c.last_heard + c.idle_limit - boot_time());
    if (expiry != UINT64_MAX)
      when =
          std::min(when, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  }
  // A timer due no later than this stays: when it fires it looks at the expiry anew. Re-arming
  // on every packet would cost a cancelled wait each time.
  if (c.timer_at && *c.timer_at <= when) return;
  c.timer_at = when;
  c.timer->expires_at(when);
  c.timer->async_wait(
      [self = shared_from_this(), weak = c.weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        const auto c = weak.lock();
        if (!c) return;
        std::lock_guard lock(self->mu);
        self->on_timer(*c);
      });
}

void EndpointCore::on_timer(ConnectionState& c) {
  c.timer_at.reset();
  if (c.failure) {
    if (std::chrono::steady_clock::now() >= c.drain_until)
      forget(c);
    else
      arm_timer(c);
    return;
  }
  if (close_if_silent(c)) return;
  const ngtcp2_tstamp now = timestamp();
  if (ngtcp2_conn_get_expiry(c.conn) <= now) {
    const int rv = ngtcp2_conn_handle_expiry(c.conn, now);
    if (rv != 0) {
      fail_from_ngtcp2(c, rv);
      return;
    }
  }
  flush(c);
}

bool EndpointCore::close_if_silent(ConnectionState& c) {
  return close_if_silent(c, boot_time());
}

bool EndpointCore::close_if_silent(ConnectionState& c, std::chrono::nanoseconds now) {
  if (c.failure) return true;
  if (now - c.last_heard < c.idle_limit) return false;
  close_connection(c, local_close(ConnectionClosed::By::Idle, "The connection timed out."),
                   nullptr);
  return true;
}

void EndpointCore::fail_from_ngtcp2(ConnectionState& c, int rv) {
  if (c.failure) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      c.draining = true;
      close_connection(c, peer_close_error(c.conn), nullptr);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      close_connection(c, local_close(ConnectionClosed::By::Idle, "The connection timed out."),
                       nullptr);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      close_connection(c, local_close(ConnectionClosed::By::Handshake, "The handshake timed out."),
                       nullptr);
      return;
    case NGTCP2_ERR_DROP_CONN:
      close_connection(c, local_close(ConnectionClosed::By::Local, "The connection was dropped."),
                       nullptr);
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  const std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
  if (rv == NGTCP2_ERR_CRYPTO && alert != 0) {
    // The peer learns which certificate check failed, not just that something did.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  Error why = rv == NGTCP2_ERR_CRYPTO
                  ? handshake_error(c)
                  : Error(std::string("QUIC connection error: ") + ngtcp2_strerror(rv));
  close_connection(c, local_close(ConnectionClosed::By::Local, why.message()), &ccerr);
}

void EndpointCore::close_connection(ConnectionState& c, Error why,
                                    const ngtcp2_connection_close_error* ccerr) {
  if (c.failure) return;
  c.failure = std::move(why);
  if (ccerr != nullptr && c.conn != nullptr && !c.draining) {
    std::array<std::uint8_t, kDatagramSize> buffer;
    ngtcp2_pkt_info info{};
    const auto n = ngtcp2_conn_write_connection_close(c.conn, nullptr, &info, buffer.data(),
                                                      buffer.size(), ccerr, timestamp());
    if (n > 0) {
      c.close_packet.assign(buffer.begin(), buffer.begin() + n);
      send_packet(c, c.close_packet);
    }
  }
  c.waiters.notify();
  for (auto& [id, s] : c.streams) s->waiters.notify();
  for (auto& s : c.incoming_streams) s->waiters.notify();
  if (c.handshake_timer) c.handshake_timer->cancel();
  const bool linger = (ccerr != nullptr || c.draining) && c.conn != nullptr;
  if (linger) {
    // Keep answering stray packets for three probe timeouts, so the peer learns of the close.
    const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.conn));
    c.drain_until = std::chrono::steady_clock::now() + 3 * pto;
    arm_timer(c);
  } else {
    forget(c);
  }
}

void EndpointCore::forget(ConnectionState& c) {
  for (const auto& key : c.cids) {
    const auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  // Streams point back at their connection; the handles keep what they still need.
  c.streams.clear();
  c.incoming_streams.clear();
  if (c.timer) c.timer->cancel();
  std::erase_if(accept_queue, [&c](const auto& p) { return p.get() == &c; });
  // The handles may outlive the table; the state stays readable through them.
  std::erase_if(connections, [&c](const auto& p) { return p.get() == &c; });
  if (connections.empty()) idle_waiters.notify();
  maybe_stop();
}

void EndpointCore::maybe_stop() {
  if (closed && connections.empty() && readable) {
    readable->cancel();
    readable.reset();
    accept_waiters.notify();
  }
}

}  // namespace pelnix::lan::detail
