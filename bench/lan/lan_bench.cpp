// The LAN transport between two endpoints on loopback, each on a thread of its own: frames of
// 1 KiB and 16 KiB through one stream, handshake time and heap per connection end; and, as the
// reference, the same frames through TLS 1.3 over a TCP connection with GnuTLS.

#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/lan/net/lan_socket.hpp"
#include "core/lan/quic/quic.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/device_certificates.hpp"

namespace pelnix::bench {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using lan::QuicEndpoint;
using runtime::awaitable;

// 16,777,216 bytes, which is 16,384 frames of 1 KiB or 1,024 of 16 KiB. The send loops step by
// whole frames, so a frame size that does not divide this would send more than the receivers are
// checked for.
constexpr std::size_t kBytesPerRound = 16 << 20;

// Looks at the first byte alone, so all of 127.x.x.x passes, but not with port 0.
bool loopback(const SocketAddress& a) {
  return a.ip[0] == 127 && a.port != 0;
}

// One end of the connections, with its own runtime, key and credential. The runtime is declared
// first and so destroyed last, after the endpoint that runs on its executor.
struct Device {
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>(1, 1);
  Uuid account = Uuid::new_v4();
  lan::SharedDeviceKey key = *lan::generate_device_key();
  std::shared_ptr<const lan::LanIdentity> identity;
  std::shared_ptr<QuicEndpoint> endpoint;
  records::LanCredential credential;

  explicit Device(const testing::TestAuthority& authority) {
    // The order matters: the credential is issued for the key and account, the identity is built
    // from all three, and the endpoint takes its server configuration from the identity.
    credential = authority.credential(*key, account);
    identity = *lan::build_lan_tls_configs(account, key, credential);
    // Port 0 lets the system pick a free port; dial learns it from local_address().
    auto socket = *lan::LanSocket::bind_for_test(loopback, SocketAddress::v4({127, 0, 0, 1}, 0));
    endpoint =
        *QuicEndpoint::create(rt->executor(), socket, lan::build_quic_server_config(*identity));
  }
  ~Device() { endpoint->close(0, {}); }
};

// Both devices get their credentials from one authority, which must be declared before them
// because their constructors use it.
struct Pair {
  testing::TestAuthority authority;
  Device server{authority}, client{authority};
};

// Made on first use and shared by the frame and handshake benchmarks, which call it before their
// loops, so making keys and certificates is not timed.
Pair& pair() {
  static Pair p;
  return p;
}

// Blocks the caller until the coroutine has finished, and rethrows what it threw. It must not be
// called from the runtime's own thread, which would then wait for work that it has to do itself.
template <class T>
T run(runtime::Runtime& rt, awaitable<T> a) {
  return asio::co_spawn(rt.executor(), std::move(a), asio::use_future).get();
}

// The host name is derived from the account of the server being dialled. A failed or late
// handshake throws, which reaches the benchmark through run.
awaitable<lan::SharedConnection> dial(Device& client, Device& server) {
  auto c =
      *client.endpoint->connect(client.identity->client_config, server.endpoint->local_address(),
                                lan::peer_host_name(server.account));
  auto done = co_await c->handshake(5s);
  if (!done) throw std::runtime_error(done.error().describe());
  co_return c;
}

awaitable<std::size_t> drain(std::shared_ptr<QuicEndpoint> endpoint, std::size_t total) {
  auto incoming = co_await endpoint->accept();
  auto conn = *incoming;
  (void)co_await conn->handshake(5s);
  auto streams = *co_await conn->accept_bi();
  // Room for 64 frames of 1 KiB or four of 16 KiB, so a read is not tied to the frame size.
  std::vector<std::uint8_t> buffer(64 << 10);
  std::size_t got = 0;
  while (got < total) {
    auto n = co_await streams.recv.read_some(buffer);
    // An error or an empty read ends the loop early; QuicFrames then sees a count below the total
    // and reports a short transfer.
    if (!n || *n == 0) break;
    got += *n;
  }
  // The last byte is acknowledged with a frame back, so the sender's clock covers delivery.
  const std::uint8_t done = 1;
  (void)co_await streams.send.write({&done, 1});
  co_return got;
}

awaitable<void> send_frames(lan::SharedConnection conn, std::size_t frame, std::size_t total) {
  auto streams = *co_await conn->open_bi();
  std::vector<std::uint8_t> payload(frame, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += frame)
    (void)co_await streams.send.write(payload);
  // Waiting for the byte from drain also keeps QuicFrames from closing the connection while frames
  // are still on their way.
  std::uint8_t reply = 0;
  (void)co_await streams.recv.read_some({&reply, 1});
}

// Each iteration opens a new connection, so the time includes a handshake as well as the 16 MiB,
// as it does in tls_frames.
void QuicFrames(benchmark::State& state) {
  auto& p = pair();
  const auto frame = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // The receiver is started first and runs on the server's runtime, because both ends must make
    // progress at once for the handshake to complete.
    auto receiving = asio::co_spawn(p.server.rt->executor(),
                                    drain(p.server.endpoint, kBytesPerRound), asio::use_future);
    auto conn = run(*p.client.rt, dial(p.client, p.server));
    run(*p.client.rt, send_frames(conn, frame, kBytesPerRound));
    if (receiving.get() != kBytesPerRound) state.SkipWithError("short transfer");
    conn->close(0, {});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerRound));
}
// Real time is used because the calling thread mostly waits while the runtimes do the work; its
// CPU time would say little.
BENCHMARK(QuicFrames)
    ->Arg(1024)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

// Connections stay open until the acceptor has taken them all: an attempt that has ended before
// the application takes it is not handed over.
awaitable<std::vector<double>> handshakes(Device& client, Device& server, int count,
                                          std::vector<lan::SharedConnection>* held) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    // The clock covers connecting and the handshake as the client sees them, one connection at a
    // time.
    const auto start = std::chrono::steady_clock::now();
    held->push_back(co_await dial(client, server));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  co_return ms;
}

awaitable<void> accept_all(std::shared_ptr<QuicEndpoint> endpoint, int count,
                           std::vector<lan::SharedConnection>* held) {
  for (int i = 0; i < count; ++i) {
    auto c = co_await endpoint->accept();
    if (!c) co_return;
    held->push_back(*c);
  }
  // Handshakes are awaited only after all connections are taken, so a slow one does not delay
  // accepting the next. When this ends, the server side is done with them too.
  for (auto& c : *held) (void)co_await c->handshake(5s);
}

void QuicHandshake(benchmark::State& state) {
  auto& p = pair();
  for (auto _ : state) {
    // The coroutines fill these vectors through pointers, so both must outlive them; accepted is
    // complete once accepting.get() returns.
    std::vector<lan::SharedConnection> accepted, held;
    auto accepting = asio::co_spawn(
        p.server.rt->executor(), accept_all(p.server.endpoint, 100, &accepted), asio::use_future);
    auto ms = run(*p.client.rt, handshakes(p.client, p.server, 100, &held));
    accepting.get();
    for (auto& c : held) c->close(0, {});
    std::ranges::sort(ms);
    // With 100 sorted times the median is the mean of the 50th and 51st, and index 89 is the 90th.
    // These indexes must change along with the count of 100.
    state.counters["median_ms"] = (ms[49] + ms[50]) / 2;
    state.counters["p90_ms"] = ms[89];
  }
}
// One iteration already holds 100 samples, and a further one would overwrite the counters.
BENCHMARK(QuicHandshake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

awaitable<std::vector<lan::SharedConnection>> many(Device& client, Device& server, int count) {
  std::vector<lan::SharedConnection> out;
  for (int i = 0; i < count; ++i) out.push_back(co_await dial(client, server));
  co_return out;
}

void QuicHeapPerConnection(benchmark::State& state) {
  constexpr int kConnections = 1000;
  for (auto _ : state) {
    // Fresh devices, made before the first reading, keep their keys, runtimes and sockets out of
    // the growth measured.
    testing::TestAuthority authority;
    Device server(authority), client(authority);
    malloc_trim(0);
    // In use in every arena, and in blocks mapped on their own.
    const auto in_use = [] {
      const auto m = mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    const auto before = in_use();
    std::vector<lan::SharedConnection> accepted;
    auto accepting =
        asio::co_spawn(server.rt->executor(), accept_all(server.endpoint, kConnections, &accepted),
                       asio::use_future);
    auto dialed = run(*client.rt, many(client, server, kConnections));
    // Both ends have to be through their handshakes before the second reading, and the two vectors
    // keep them open until then.
    accepting.get();
    const auto after = in_use();
    // Both ends live in this process, so 1,000 connections count as 2,000 ends. A growth of
    // 64,000,000 bytes would give 31.25 KiB for each.
    state.counters["heap_per_end_KiB"] =
        static_cast<double>(after - before) / (2.0 * kConnections) / 1024.0;
    for (auto& c : dialed) c->close(0, {});
    run(*server.rt, server.endpoint->wait_idle());
  }
}
BENCHMARK(QuicHeapPerConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// --- the reference: TLS 1.3 over TCP ---

struct TlsEnd {
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  // The session goes first because it refers to the credentials. The null checks let an end be
  // destroyed when setup_end threw halfway.
  ~TlsEnd() {
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

// GnuTLS reports errors as negative numbers. Positive results pass, since some of the calls return
// a count.
void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

// Returns with the handshake complete, using the same certificate, key and authority as the
// device's QUIC side. The descriptor stays the caller's to close, and name matters for the client
// alone.
void setup_end(TlsEnd& end, bool server, int fd, const Device& device, const std::string& name) {
  check(gnutls_certificate_allocate_credentials(&end.cred), "cred");
  const gnutls_datum_t cert{const_cast<unsigned char*>(device.credential.certificate.data()),
                            static_cast<unsigned>(device.credential.certificate.size())};
  const gnutls_datum_t key{const_cast<unsigned char*>(device.key->pkcs8().data()),
                           static_cast<unsigned>(device.key->pkcs8().size())};
  check(gnutls_certificate_set_x509_key_mem2(end.cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN),
        "key");
  const gnutls_datum_t ca{const_cast<unsigned char*>(device.credential.authority.data()),
                          static_cast<unsigned>(device.credential.authority.size())};
  check(gnutls_certificate_set_x509_trust_mem(end.cred, &ca, GNUTLS_X509_FMT_DER), "trust");
  check(gnutls_init(&end.session, server ? GNUTLS_SERVER : GNUTLS_CLIENT), "init");
  // The cipher suite and group the QUIC side negotiates, so that only the transport differs.
  check(gnutls_priority_set_direct(end.session,
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
                                   "-GROUP-ALL:+GROUP-X25519",
                                   nullptr),
        "priority");
  check(gnutls_credentials_set(end.session, GNUTLS_CRD_CERTIFICATE, end.cred), "set cred");
  if (server) {
    // A client that sends no certificate fails the handshake, so both ends present one.
    gnutls_certificate_server_set_request(end.session, GNUTLS_CERT_REQUIRE);
  } else {
    gnutls_server_name_set(end.session, GNUTLS_NAME_DNS, name.data(), name.size());
    // The server's certificate is checked during the handshake against the authority and this
    // name. GnuTLS keeps the pointer and not a copy, so the string must last through the handshake
    // below.
    gnutls_session_set_verify_cert(end.session, name.c_str(), 0);
  }
  gnutls_transport_set_int(end.session, fd);
  int rc;
  // Results that are not fatal, such as an interrupted call, are retried; a fatal one leaves the
  // loop and check throws.
  do rc = gnutls_handshake(end.session);
  while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  check(rc, "handshake");
  if (gnutls_cipher_get(end.session) != GNUTLS_CIPHER_AES_128_GCM ||
      gnutls_group_get(end.session) != GNUTLS_GROUP_X25519)
    throw std::runtime_error("the reference negotiated another suite");
}

// A corked writer holds frames back and sends them as one record of this many bytes, the way a
// TLS application batches a burst of small frames.
constexpr std::size_t kCorkedRecord = 16 << 10;

void tls_frames(benchmark::State& state, bool corked) {
  auto& p = pair();
  const auto frame = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one and getsockname writes it back for connect.
    // Listening starts before the thread does, so the client can connect even if accept has not
    // been reached.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // Written by the server thread and read here only after join, so it needs no atomic.
    std::size_t received = 0;
    std::thread server([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      TlsEnd end;
      setup_end(end, true, fd, p.server, {});
      std::vector<std::uint8_t> buffer(64 << 10);
      while (received < kBytesPerRound) {
        const auto n = gnutls_record_recv(end.session, buffer.data(), buffer.size());
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
      }
      const std::uint8_t done = 1;
      gnutls_record_send(end.session, &done, 1);
      ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Turns off Nagle's algorithm, so small records are not held back waiting for
    // acknowledgements.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      // This scope ends the client's session before its socket is closed.
      TlsEnd end;
      setup_end(end, false, fd, p.client, lan::peer_host_name(p.server.account));
      std::vector<std::uint8_t> payload(frame, 0x5a);
      std::size_t held = 0;
      for (std::size_t sent = 0; sent < kBytesPerRound; sent += frame) {
        if (corked && held == 0) gnutls_record_cork(end.session);
        gnutls_record_send(end.session, payload.data(), payload.size());
        held += frame;
        // With 1 KiB frames, 16 of them fill the 16,384 bytes and go out together; a 16 KiB frame
        // goes out alone. The second condition sends whatever is still held at the end, without
        // which the server would wait for it.
        if (corked && (held >= kCorkedRecord || sent + frame >= kBytesPerRound)) {
          // The wait flag makes this return only when everything held has been sent or an error
          // occurred, so held can restart at 0.
          check(gnutls_record_uncork(end.session, GNUTLS_RECORD_WAIT), "uncork");
          held = 0;
        }
      }
      std::uint8_t reply = 0;
      gnutls_record_recv(end.session, &reply, 1);
    }
    server.join();
    ::close(fd);
    ::close(listener);
    if (received != kBytesPerRound) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerRound));
}
void TlsTcpFrames(benchmark::State& state) {
  // Without corking, each frame is sent as a record of its own, with its own header and
  // authentication tag.
  tls_frames(state, false);
}
void TlsTcpCorkedFrames(benchmark::State& state) {
  tls_frames(state, true);
}
BENCHMARK(TlsTcpFrames)
    ->Arg(1024)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(TlsTcpCorkedFrames)
    ->Arg(1024)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
}  // namespace pelnix::bench

// The load goes with the figures: other work on the machine moves them.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Added before the run because the context is printed ahead of the results. If the file cannot
  // be opened, the entry is left out.
  if (std::ifstream load("/proc/loadavg"); load) {
    std::string line;
    std::getline(load, line);
    benchmark::AddCustomContext("loadavg", line);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
