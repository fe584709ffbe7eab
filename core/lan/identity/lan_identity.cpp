/*
 * Builds everything a device needs to prove who it is and to judge its peers over QUIC.
 * build_lan_tls_configs first checks that the credential fits the account, the key and the
 * authority, then makes one set of TLS credentials that the server and client configurations
 * share. configure prepares a session with them, and verify_peer runs during its handshake. The
 * library is told to ignore dates; date_status judges them against the identity's clock instead,
 * for handshakes and for single certificates alike.
 */
#include "core/lan/identity/lan_identity.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>

#include "core/lan/identity/tls_config.hpp"
#include "core/util/sha256.hpp"

namespace pelnix::lan {

TlsCredentials::~TlsCredentials() {
  // Either pointer may still be null, because make_tls_credentials can fail after creating the
  // object and before filling it.
  if (priority != nullptr) gnutls_priority_deinit(priority);
  if (cred != nullptr) gnutls_certificate_free_credentials(cred);
}

namespace {

// The status bits of the dates of `crt` at `at`, the authority's dates included.
unsigned date_status(gnutls_x509_crt_t crt, std::time_t at, std::time_t authority_from,
                     std::time_t authority_until) {
  // Both limits are inclusive, and the authority's period narrows the certificate's. For a
  // certificate valid from 100 to 200 under an authority valid from 150 to 180, 120 is too early,
  // 180 passes and 181 is expired.
  unsigned status = 0;
  if (at < gnutls_x509_crt_get_activation_time(crt) || at < authority_from)
    status |= GNUTLS_CERT_NOT_ACTIVATED | GNUTLS_CERT_INVALID;
  if (at > gnutls_x509_crt_get_expiration_time(crt) || at > authority_until)
    status |= GNUTLS_CERT_EXPIRED | GNUTLS_CERT_INVALID;
  return status;
}

// The library's checks leave the dates out; they are judged at a clock of our choosing.
constexpr unsigned kNoDateChecks =
    GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS;

}  // namespace

CertificateClock system_certificate_clock() {
  return [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

// The session keeps pointers to `ref`, and `ref` to this configuration and, for a client, to the
// characters of `server_name`. All of them must stay in place and unchanged until the handshake
// has verified the peer. The server role does not use `server_name`.
Result<void> TlsConfig::configure(gnutls_session_t session, TlsSessionRef& ref,
                                  const std::string& server_name) const {
  if (int rc = gnutls_priority_set(session, credentials_->priority); rc < 0)
    return std::unexpected(tls::library_error(rc));
  const int configured = role_ == Role::Server
                             ? ngtcp2_crypto_gnutls_configure_server_session(session)
                             : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (configured != 0) return fail("The TLS session could not be set up for QUIC.");
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_->cred); rc < 0)
    return std::unexpected(tls::library_error(rc));
  // Plain name verification checks no key purpose: the purposes are given explicitly.
  auto& verify_data = ref.verify_data;
  if (role_ == Role::Server) {
    // A client that presents no certificate fails the handshake, so an accepted peer has a
    // certificate to read its identity from.
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    // Without this a client holding a certificate of another authority sends none at all, and
    // its refusal would never be checked.
    gnutls_certificate_send_x509_rdn_sequence(session, 1);
    // The purpose differs by role: a server demands a client certificate and a client a server
    // certificate. The size 0 tells the library that the text ends at its null byte.
    verify_data[0] = {GNUTLS_DT_KEY_PURPOSE_OID,
                      reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT)),
                      0};
    ref.verify_count = 1;
  } else {
    if (int rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(),
                                        server_name.size());
        rc < 0)
      return std::unexpected(tls::library_error(rc));
    // Ties the connection to the dialed account: the peer's certificate must carry this host name
    // as well as chain to the authority.
    verify_data[0] = {GNUTLS_DT_DNS_HOSTNAME,
                      reinterpret_cast<unsigned char*>(const_cast<char*>(server_name.c_str())), 0};
    verify_data[1] = {GNUTLS_DT_KEY_PURPOSE_OID,
                      reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)),
                      0};
    ref.verify_count = 2;
  }
  ref.config = this;
  ref.verify_status = 0;
  gnutls_session_set_ptr(session, &ref);
  gnutls_session_set_verify_function(session, verify_peer);
  return {};
}

// The library calls this once the peer's certificates have arrived, and a nonzero return ends the
// handshake. The chain, host name and purpose are checked first, then the dates are added. The
// combined status is left in the session's `ref`, so the reason can be read after the handshake
// fails.
int TlsConfig::verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<TlsSessionRef*>(gnutls_session_get_ptr(session));
  if (ref == nullptr || ref->config == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  const TlsCredentials& credentials = *ref->config->credentials_;
  unsigned status = 0;
  // The credentials' flags keep the dates out of this check.
  if (gnutls_certificate_verify_peers(session, ref->verify_data.data(), ref->verify_count,
                                      &status) < 0)
    return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  // The clock is read once, so that every certificate of the chain is judged at the same moment.
  const auto at = static_cast<std::time_t>(credentials.clock());
  for (unsigned i = 0; i < count; ++i) {
    auto crt = tls::import_certificate({peers[i].data, peers[i].size});
    // A certificate that cannot be parsed has no dates to compare, so the whole chain is marked
    // invalid and the loop ends.
    if (!crt) {
      status |= GNUTLS_CERT_INVALID;
      break;
    }
    status |= date_status(crt->get(), at, credentials.authority_from, credentials.authority_until);
  }
  ref->verify_status = status;
  return status == 0 ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

namespace {

struct TrustListFree {
  // The 1 also frees the certificates held by the list, which is why create gives up its own
  // ownership of the authority before adding it.
  void operator()(gnutls_x509_trust_list_st* p) const { gnutls_x509_trust_list_deinit(p, 1); }
};

// Checks single client certificates against one authority, outside any handshake. The trust list
// and the authority's dates are set in create and do not change afterwards.
class AuthorityVerifier final : public ClientVerifier {
 public:
  static Result<std::shared_ptr<const AuthorityVerifier>> create(
      std::span<const std::uint8_t> authority) {
    auto ca = PELNIX_TRY(tls::import_certificate(authority));
    gnutls_x509_trust_list_t raw = nullptr;
    if (int rc = gnutls_x509_trust_list_init(&raw, 0); rc < 0)
      return std::unexpected(tls::library_error(rc));
    std::unique_ptr<gnutls_x509_trust_list_st, TrustListFree> list(raw);
    auto out = std::shared_ptr<AuthorityVerifier>(new AuthorityVerifier());
    // The dates must be read here, because `ca` is empty after the release below.
    out->activation_ = gnutls_x509_crt_get_activation_time(ca.get());
    out->expiration_ = gnutls_x509_crt_get_expiration_time(ca.get());
    gnutls_x509_crt_t ca_raw = ca.release();  // the list owns it from here
    // The call returns how many authorities it added, so anything but 1 is a failure. The list has
    // then not taken the certificate, which must be freed here.
    if (int rc = gnutls_x509_trust_list_add_cas(list.get(), &ca_raw, 1, 0); rc != 1) {
      gnutls_x509_crt_deinit(ca_raw);
      return std::unexpected(rc < 0
                                 ? tls::library_error(rc)
                                 : Error("The device authority cannot be used as a trust anchor."));
    }
    out->list_ = std::move(list);
    return std::shared_ptr<const AuthorityVerifier>(std::move(out));
  }

  Result<void> verify(std::span<const std::uint8_t> certificate, std::int64_t at) const override {
    auto crt = PELNIX_TRY(tls::import_certificate(certificate));
    gnutls_typed_vdata_st purpose{
        GNUTLS_DT_KEY_PURPOSE_OID,
        reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT)), 0};
    // The list has one entry and no intermediates, so the certificate must be issued directly by
    // the authority.
    gnutls_x509_crt_t list[] = {crt.get()};
    unsigned status = 0;
    if (int rc = gnutls_x509_trust_list_verify_crt2(list_.get(), list, 1, &purpose, 1,
                                                    kNoDateChecks, &status, nullptr);
        rc < 0)
      return std::unexpected(tls::library_error(rc));
    const unsigned dates =
        date_status(crt.get(), static_cast<std::time_t>(at), activation_, expiration_);
    // When the dates are the only fault, the error carries CertificateOutOfDate, so a caller can
    // tell a certificate outside its period from one that is wrong in itself. With any other
    // fault, the text names both and no such cause is attached.
    if (status == 0 && dates != 0)
      return std::unexpected(
          Error::with_cause(CertificateOutOfDate{}, tls::verification_text(dates)));
    status |= dates;
    if (status != 0) return fail(tls::verification_text(status));
    return {};
  }

 private:
  AuthorityVerifier() = default;
  std::unique_ptr<gnutls_x509_trust_list_st, TrustListFree> list_;
  std::time_t activation_ = 0, expiration_ = 0;
};

}  // namespace

Result<std::shared_ptr<const TlsCredentials>> make_tls_credentials(
    const std::vector<std::uint8_t>& certificate, const DeviceKey& key,
    const std::vector<std::uint8_t>& authority, CertificateClock clock) {
  // The object owns what is allocated into it from here on, so each early return below releases
  // the parts made so far.
  auto out = std::make_shared<TlsCredentials>();
  out->clock = clock ? std::move(clock) : system_certificate_clock();
  {
    auto ca = PELNIX_TRY(tls::import_certificate(authority));
    out->authority_from = gnutls_x509_crt_get_activation_time(ca.get());
    out->authority_until = gnutls_x509_crt_get_expiration_time(ca.get());
  }
  if (int rc = gnutls_certificate_allocate_credentials(&out->cred); rc < 0)
    return std::unexpected(tls::library_error(rc));
  gnutls_certificate_set_verify_flags(out->cred, kNoDateChecks);
  const gnutls_datum_t cert = tls::datum(certificate);
  const gnutls_datum_t pkcs8 = tls::datum(key.pkcs8());
  // With an empty certificate no key pair is loaded: such credentials can still check a peer but
  // have nothing to present.
  if (!certificate.empty()) {
    if (int rc = gnutls_certificate_set_x509_key_mem2(out->cred, &cert, &pkcs8, GNUTLS_X509_FMT_DER,
                                                      nullptr, GNUTLS_PKCS_PLAIN);
        rc < 0)
      return std::unexpected(tls::library_error(rc));
  }
  const gnutls_datum_t ca = tls::datum(authority);
  if (int rc = gnutls_certificate_set_x509_trust_mem(out->cred, &ca, GNUTLS_X509_FMT_DER); rc < 0)
    return std::unexpected(tls::library_error(rc));
  const char* where = nullptr;
  if (int rc = gnutls_priority_init(&out->priority, kTlsPriority, &where); rc < 0)
    return std::unexpected(tls::library_error(rc));
  return std::shared_ptr<const TlsCredentials>(std::move(out));
}

std::shared_ptr<const QuicTransportConfig> quic_transport_config() {
  return std::make_shared<const QuicTransportConfig>();
}

Result<std::shared_ptr<const LanIdentity>> build_lan_tls_configs(const Uuid& account,
                                                                 SharedDeviceKey device_key,
                                                                 records::LanCredential credential,
                                                                 std::int64_t now) {
  // Freezes the clock at `now`: later handshakes and approvals made with this identity are judged
  // at that moment too, however much time passes.
  return build_lan_tls_configs(account, std::move(device_key), std::move(credential),
                               [now] { return now; });
}

Result<std::shared_ptr<const LanIdentity>> build_lan_tls_configs(const Uuid& account,
                                                                 SharedDeviceKey device_key,
                                                                 records::LanCredential credential,
                                                                 CertificateClock clock) {
  if (!clock) clock = system_certificate_clock();
  const auto identity = PELNIX_TRY(device_identity_from_certificate(credential.certificate));
  // A certificate for another account or key is refused here, before use; otherwise the mismatch
  // would surface only later, as refused handshakes or approvals that do not verify.
  if (identity.account != account)
    return fail("The device credential belongs to a different account.");
  if (sha256(device_key->public_key_der()) != identity.key_digest)
    return fail("The device credential belongs to a different key.");
  auto verifier = PELNIX_TRY(AuthorityVerifier::create(credential.authority));
  // The device's own certificate passes through the same check that approvals of other devices go
  // through, so an expired or foreign credential fails here with the verifier's error.
  PELNIX_TRY(verifier->verify(credential.certificate, clock()));
  // The clock is copied here and moved into the identity at the end, so TLS and approvals go by
  // the same source of time.
  auto credentials = PELNIX_TRY(
      make_tls_credentials(credential.certificate, *device_key, credential.authority, clock));

  auto out = std::make_shared<LanIdentity>();
  // The moves start only after the last check has read the credential and the key; moving earlier
  // would hand empty values to those checks.
  out->certificate = std::move(credential.certificate);
  out->server_config = std::make_shared<const TlsConfig>(TlsConfig::Role::Server, credentials);
  out->device_key = std::move(device_key);
  out->client_verifier = std::move(verifier);
  out->client_config.tls = std::make_shared<const TlsConfig>(TlsConfig::Role::Client, credentials);
  out->client_config.transport = quic_transport_config();
  out->key_digest = identity.key_digest;
  out->clock = std::move(clock);
  return std::shared_ptr<const LanIdentity>(std::move(out));
}

// Reuses the identity's TLS configuration, and with it the shared credentials, but gives each
// server configuration a transport object of its own.
std::shared_ptr<const QuicServerConfig> build_quic_server_config(const LanIdentity& identity) {
  auto out = std::make_shared<QuicServerConfig>();
  out->tls = identity.server_config;
  out->transport = quic_transport_config();
  return out;
}

}  // namespace pelnix::lan
