#pragma once

// The TLS side of a LAN configuration, for the endpoint's sources only.

#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <ctime>
#include <memory>
#include <string>
#include <type_traits>

#include "core/lan/identity/gnutls_util.hpp"
#include "core/lan/identity/lan_identity.hpp"

namespace pelnix::lan {

// Credentials (own certificate and key, the authority as the only trust anchor) shared by the
// configurations of one identity. The library checks no dates: the peer's certificate and the
// authority are judged at the reading of `clock` instead (see TlsConfig::configure).
struct TlsCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  CertificateClock clock;
  std::time_t authority_from = 0, authority_until = 0;  // the authority's own validity
  ~TlsCredentials();
};

class TlsConfig;

// What a session's pointer leads to. ngtcp2's TLS glue takes that pointer for its reference to
// the connection, which therefore comes first; the check of the peer's certificate finds the
// rest behind it. Lives as long as its session.
struct TlsSessionRef {
  ngtcp2_crypto_conn_ref conn_ref{};
  const TlsConfig* config = nullptr;
  std::array<gnutls_typed_vdata_st, 2> verify_data{};
  unsigned verify_count = 0;
  unsigned verify_status = 0;  // why the peer's certificate was refused, once it was
};
static_assert(std::is_standard_layout_v<TlsSessionRef>);

class TlsConfig {
 public:
  enum class Role { Server, Client };
  TlsConfig(Role role, std::shared_ptr<const TlsCredentials> credentials)
      : role_(role), credentials_(std::move(credentials)) {}

  Role role() const { return role_; }
  // Readies a new session of this role and points it at `ref`, whose `conn_ref` the caller has
  // filled. `ref` must live as long as the session, and `server_name` too (a client checks the
  // server's certificate for it).
  Result<void> configure(gnutls_session_t session, TlsSessionRef& ref,
                         const std::string& server_name) const;

 private:
  // The check of the peer's certificate during the handshake: the library's checks but for the
  // dates, then the dates at the credentials' clock.
  static int verify_peer(gnutls_session_t session);

  Role role_;
  std::shared_ptr<const TlsCredentials> credentials_;
};

// Credentials of `certificate` and `key` (none when `certificate` is empty) that trust only
// `authority`. build_lan_tls_configs checks the certificate first; tests use this directly to
// present certificates that it would refuse.
Result<std::shared_ptr<const TlsCredentials>> make_tls_credentials(
    const std::vector<std::uint8_t>& certificate, const DeviceKey& key,
    const std::vector<std::uint8_t>& authority,
    CertificateClock clock = system_certificate_clock());

// TLS 1.3 only, with the settings QUIC needs of GnuTLS.
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace pelnix::lan
