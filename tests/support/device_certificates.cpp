/*
 * Builds X.509 certificates in memory with GnuTLS for a throwaway test authority. The
 * TestAuthority constructor makes a P-256 key and a self-signed authority certificate, and keeps
 * both the live handles and the DER bytes. The issue method signs a device certificate with those
 * handles, and credential wraps it with the usual names, the authority's DER and an expiry. Each
 * GnuTLS step runs through check, so a failure throws instead of leaving a half-filled
 * certificate. Signing comes after the setters, because the signature covers what they wrote.
 */
#include "tests/support/device_certificates.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace pelnix::testing {

namespace {

// GnuTLS reports errors as negative codes, so zero and positive results both pass. The short label
// in `what` tells which step failed.
void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

std::vector<std::uint8_t> export_der(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), "export");
  std::vector<std::uint8_t> bytes(out.data, out.data + out.size);
  // GnuTLS allocated the export buffer, so it is copied into the vector and then released with the
  // library's own free function.
  gnutls_free(out.data);
  return bytes;
}

// The serial is a fixed leading 0x01, three zero bytes and a big-endian counter shared by all
// authorities in the process. The leading byte keeps the number positive and non-zero. The call
// with n = 258 writes 01 00 00 00 00 00 01 02.
void set_serial(gnutls_x509_crt_t crt) {
  static unsigned counter = 0;
  unsigned char serial[8] = {0x01};
  const unsigned n = ++counter;
  serial[4] = static_cast<unsigned char>(n >> 24);
  serial[5] = static_cast<unsigned char>(n >> 16);
  serial[6] = static_cast<unsigned char>(n >> 8);
  serial[7] = static_cast<unsigned char>(n);
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
}

}  // namespace

// Owns the authority's GnuTLS handles. A handle stays null until its init call, so a constructor
// that throws halfway frees just what it had made.
struct TestAuthority::Keys {
  gnutls_x509_privkey_t x509 = nullptr;
  gnutls_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ~Keys() {
    if (crt) gnutls_x509_crt_deinit(crt);
    // The abstract key was imported from x509 with flags 0, which neither copies nor takes over
    // that key, so it has to go before x509 does.
    if (key) gnutls_privkey_deinit(key);
    if (x509) gnutls_x509_privkey_deinit(x509);
  }
};

std::vector<DeviceCertificateOptions::AltName> device_alt_names(const Uuid& account) {
  using Kind = DeviceCertificateOptions::AltName::Kind;
  return {{Kind::Dns, lan::peer_host_name(account)},
          {Kind::Dns, std::string(lan::kNearbyHostName)}};
}

TestAuthority::TestAuthority(std::string common_name) : keys_(std::make_unique<Keys>()) {
  check(gnutls_x509_privkey_init(&keys_->x509), "key init");
  check(gnutls_x509_privkey_generate2(keys_->x509, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr,
                                      0),
        "generate");
  check(gnutls_privkey_init(&keys_->key), "privkey init");
  check(gnutls_privkey_import_x509(keys_->key, keys_->x509, 0), "privkey import");
  check(gnutls_x509_crt_init(&keys_->crt), "crt init");
  gnutls_x509_crt_t crt = keys_->crt;
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  set_serial(crt);
  const std::time_t now = std::time(nullptr);
  check(gnutls_x509_crt_set_activation_time(crt, now - 10 * 86400), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 3650 * 86400), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                      static_cast<unsigned>(common_name.size())),
        "dn");
  check(gnutls_x509_crt_set_key(crt, keys_->x509), "key");
  // Marks a certificate authority with path length 0: it may sign device certificates, but no
  // further authority below it.
  check(gnutls_x509_crt_set_basic_constraints(crt, 1, 0), "constraints");
  check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
        "usage");
  // The same four bytes are written as the authority key id in issue, which lets a verifier match
  // a device certificate to its issuer. Change both places together.
  check(gnutls_x509_crt_set_subject_key_id(crt, "\x01\x02\x03\x04", 4), "ski");
  // The certificate is passed as its own issuer, which makes it self-signed.
  check(gnutls_x509_crt_privkey_sign(crt, crt, keys_->key, GNUTLS_DIG_SHA256, 0), "sign");
  certificate_ = export_der(crt);
}

TestAuthority::~TestAuthority() = default;

std::vector<std::uint8_t> TestAuthority::issue(std::span<const std::uint8_t> public_key_der,
                                               const DeviceCertificateOptions& options) const {
  gnutls_pubkey_t pub = nullptr;
  check(gnutls_pubkey_init(&pub), "pubkey init");
  const gnutls_datum_t spki{const_cast<unsigned char*>(public_key_der.data()),
                            static_cast<unsigned>(public_key_der.size())};
  // From here each early throw releases the handle. The certificate below gets an owner of its own
  // in the same way.
  std::unique_ptr<gnutls_pubkey_st, decltype(&gnutls_pubkey_deinit)> pub_owner(
      pub, gnutls_pubkey_deinit);
  check(gnutls_pubkey_import(pub, &spki, GNUTLS_X509_FMT_DER), "pubkey import");

  gnutls_x509_crt_t crt = nullptr;
  check(gnutls_x509_crt_init(&crt), "crt init");
  std::unique_ptr<gnutls_x509_crt_int, decltype(&gnutls_x509_crt_deinit)> owner(
      crt, gnutls_x509_crt_deinit);
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  set_serial(crt);
  const std::time_t now = std::time(nullptr);
  // Zero selects the default, one hour back, which leaves room for small clock differences. Other
  // values go in unchanged, so a test can make an expired or not yet valid certificate.
  check(gnutls_x509_crt_set_activation_time(crt,
                                            options.not_before ? options.not_before : now - 3600),
        "activation");
  check(
      gnutls_x509_crt_set_expiration_time(crt, options.not_after ? options.not_after : now + 86400),
      "expiration");
  for (const auto& cn : options.common_names)
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                        static_cast<unsigned>(cn.size())),
          "dn");
  // The flag 1 tells GnuTLS that the bytes are already DER and must not be encoded again. This
  // name is added after those in common_names, whose default is "alice", so clear that list to
  // have the raw name alone.
  if (options.raw_common_name)
    check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 1,
                                        options.raw_common_name->data(),
                                        static_cast<unsigned>(options.raw_common_name->size())),
          "raw dn");
  // The first name sets the extension and later ones append to it. With an empty list neither call
  // happens and the extension is absent.
  bool first = true;
  for (const auto& name : options.alt_names) {
    const auto type = name.kind == DeviceCertificateOptions::AltName::Kind::Dns
                          ? GNUTLS_SAN_DNSNAME
                          : GNUTLS_SAN_IPADDRESS;
    check(gnutls_x509_crt_set_subject_alt_name(crt, type, name.value.data(),
                                               static_cast<unsigned>(name.value.size()),
                                               first ? GNUTLS_FSAN_SET : GNUTLS_FSAN_APPEND),
          "san");
    first = false;
  }
  check(gnutls_x509_crt_set_pubkey(crt, pub), "pubkey");
  check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
  if (options.server_auth)
    check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "server purpose");
  if (options.client_auth)
    check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_CLIENT, 0), "client purpose");
  // With both TLS purposes off, an unrelated purpose is written. Leaving the extension out would
  // mean unrestricted use, not a certificate unfit for TLS.
  if (!options.server_auth && !options.client_auth)
    check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_CODE_SIGNING, 0), "other purpose");
  check(gnutls_x509_crt_set_authority_key_id(crt, "\x01\x02\x03\x04", 4), "aki");
  check(gnutls_x509_crt_privkey_sign(crt, keys_->crt, keys_->key, GNUTLS_DIG_SHA256, 0), "sign");
  return export_der(crt);
}

records::LanCredential TestAuthority::credential(const lan::DeviceKey& key, const Uuid& account,
                                                 std::string handle) const {
  DeviceCertificateOptions options;
  options.alt_names = device_alt_names(account);
  // Replaces the default "alice" with the caller's handle, so the certificate carries exactly one
  // common name.
  options.common_names = {std::move(handle)};
  records::LanCredential out;
  out.certificate = issue(key.public_key_der(), options);
  out.authority = certificate_;
  // The same one-day lifetime that issue applies when not_after is 0. Keep the two in step.
  out.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 86400;
  return out;
}

}  // namespace pelnix::testing
