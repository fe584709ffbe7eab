#pragma once

// The mutual-TLS identity of this device on the LAN: its verified credential, the server and
// client configurations every handshake uses, and the verifier that also checks the
// certificates inside approvals. The TLS library stays behind the opaque configurations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/lan/identity/device_identity.hpp"
#include "core/records/private_chat.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::lan {

// The time at which certificates are judged, in seconds since the Unix epoch. The chat service
// issues device credentials on its own clock, so a signed-in device judges its own credential,
// its peers' certificates in every handshake and the certificates inside approvals by its
// estimate of that clock, and a local clock that is off changes nothing.
using CertificateClock = std::function<std::int64_t()>;
// The system clock's reading.
CertificateClock system_certificate_clock();

// The cause of a certificate failure that lies in its dates alone: at the time it was judged
// the certificate was not valid yet, or no longer, but nothing else is wrong with it.
struct CertificateOutOfDate {};

// Checks device certificates against the credential authority alone: chain, validity at a
// given time and the client-authentication purpose. Shared read-only.
class ClientVerifier {
 public:
  virtual ~ClientVerifier() = default;
  // A client certificate presented without intermediates, checked at `at` (seconds since the
  // Unix epoch); fails with the TLS library's certificate error, which carries
  // CertificateOutOfDate when only the dates are wrong.
  virtual Result<void> verify(std::span<const std::uint8_t> certificate, std::int64_t at) const = 0;
};

// TLS settings of one side, ready for QUIC handshakes. Opaque outside the endpoint.
class TlsConfig;

// The transport settings of every LAN connection.
struct QuicTransportConfig {
  std::uint64_t max_bidi_streams = 1;  // the peer may open this many at a time
  std::uint64_t max_uni_streams = 0;
  std::chrono::milliseconds idle_timeout{12'000};
  std::chrono::milliseconds keep_alive{3'000};
  bool datagrams = false;  // no DATAGRAM frames in either direction
};
std::shared_ptr<const QuicTransportConfig> quic_transport_config();

// What the endpoint accepts handshakes with.
struct QuicServerConfig {
  std::shared_ptr<const TlsConfig> tls;
  std::shared_ptr<const QuicTransportConfig> transport;
  std::size_t max_pending = 16;  // finished attempts waiting for the application; more are refused
  // Handshakes under way from one IP address; more from it are refused, so that one host that
  // starts handshakes and never finishes them cannot take every connection the service admits.
  std::size_t max_pending_per_source = 8;
  // Handshakes under way on the whole endpoint, however many addresses they come from; more
  // are refused. Kept below the connections the service admits, so that attempts which never
  // finish cannot take all of its room.
  std::size_t max_handshakes = 64;
  // From this many handshakes under way on, an attempt keeps no state until it has shown that
  // it can receive at its source address: it is answered with a Retry, and only its next
  // Initial, carrying the token of that Retry, starts a handshake.
  std::size_t validate_from = 32;
  bool migration = false;  // clients are told not to migrate, and are not followed
};

// What a dial connects with.
struct QuicClientConfig {
  std::shared_ptr<const TlsConfig> tls;
  std::shared_ptr<const QuicTransportConfig> transport;
};

struct LanIdentity {
  std::vector<std::uint8_t> certificate;  // own device certificate, DER
  std::shared_ptr<const TlsConfig> server_config;
  SharedDeviceKey device_key;
  std::shared_ptr<const ClientVerifier> client_verifier;
  QuicClientConfig client_config;
  KeyDigest key_digest{};
  CertificateClock clock;  // what the handshakes and approvals judge certificates by
};

// The credential is checked at `clock`'s reading, and so is every certificate the identity meets
// later; by default the system clock.
Result<std::shared_ptr<const LanIdentity>> build_lan_tls_configs(
    const Uuid& account, SharedDeviceKey device_key, records::LanCredential credential,
    CertificateClock clock = system_certificate_clock());
// The same with a clock that stands at `now` (seconds since the Unix epoch), for tests of
// validity.
Result<std::shared_ptr<const LanIdentity>> build_lan_tls_configs(const Uuid& account,
                                                                 SharedDeviceKey device_key,
                                                                 records::LanCredential credential,
                                                                 std::int64_t now);

std::shared_ptr<const QuicServerConfig> build_quic_server_config(const LanIdentity& identity);

}  // namespace pelnix::lan
