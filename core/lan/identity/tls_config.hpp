#pragma once

// The TLS side of a LAN configuration, for the endpoint's sources only.

#include <array>
#include <memory>
#include <string>

#include "core/lan/identity/gnutls_util.hpp"
#include "core/lan/identity/lan_identity.hpp"

namespace pelnix::lan {

// Credentials (own certificate and key, the authority as the only trust anchor) shared by the
// configurations of one identity.
struct TlsCredentials {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  ~TlsCredentials();
};

class TlsConfig {
 public:
  enum class Role { Server, Client };
  TlsConfig(Role role, std::shared_ptr<const TlsCredentials> credentials)
      : role_(role), credentials_(std::move(credentials)) {}

  Role role() const { return role_; }
  // Readies a new session of this role. `verify_data` must live as long as the session, and
  // `server_name` too (a client checks the server's certificate for it).
  Result<void> configure(gnutls_session_t session,
                         std::array<gnutls_typed_vdata_st, 2>& verify_data,
                         const std::string& server_name) const;

 private:
  Role role_;
  std::shared_ptr<const TlsCredentials> credentials_;
};

// Credentials of `certificate` and `key` (none when `certificate` is empty) that trust only
// `authority`. build_lan_tls_configs checks the certificate first; tests use this directly to
// present certificates that it would refuse.
Result<std::shared_ptr<const TlsCredentials>> make_tls_credentials(
    const std::vector<std::uint8_t>& certificate, const DeviceKey& key,
    const std::vector<std::uint8_t>& authority);

// TLS 1.3 only, with the settings QUIC needs of GnuTLS.
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace pelnix::lan
