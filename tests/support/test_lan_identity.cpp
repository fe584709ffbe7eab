#include "tests/support/test_lan_identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "core/client/handles.hpp"
#include "core/json/uuid_text.hpp"
#include "core/private_chat/approval.hpp"
#include "core/util/random.hpp"
#include "core/util/sha256.hpp"

namespace pelnix::lan {

struct LanIdentity {
  std::vector<std::uint8_t> certificate;
  DeviceDigest digest{};
  std::vector<std::uint8_t> authority;
  gnutls_privkey_t key = nullptr;

  LanIdentity() = default;
  LanIdentity(const LanIdentity&) = delete;
  LanIdentity& operator=(const LanIdentity&) = delete;
  ~LanIdentity() {
    if (key != nullptr) gnutls_privkey_deinit(key);
  }
};

}  // namespace pelnix::lan

namespace pelnix::testing {

namespace {

constexpr std::string_view kAccountSuffix = ".pelnix.invalid";

void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string("test LAN identity: ") + what + ": " + gnutls_strerror(rc));
}

template <class T, void (*Free)(T)>
struct Owned {
  T value = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (value != nullptr) Free(value);
  }
};
using Crt = Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using Key = Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using Pub = Owned<gnutls_pubkey_t, gnutls_pubkey_deinit>;

gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

std::vector<std::uint8_t> take(gnutls_datum_t& d) {
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

void generate(Key& key) {
  check(gnutls_x509_privkey_init(&key.value), "key");
  check(gnutls_x509_privkey_generate2(key.value, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0),
        "generate key");
}

void start_certificate(Crt& crt, const Key& key, const std::string& common_name,
                       std::int64_t not_before, std::int64_t not_after) {
  check(gnutls_x509_crt_init(&crt.value), "certificate");
  check(gnutls_x509_crt_set_version(crt.value, 3), "version");
  std::array<std::uint8_t, 16> serial{};
  random_bytes(serial);
  serial[0] &= 0x7f;
  check(gnutls_x509_crt_set_serial(crt.value, serial.data(), serial.size()), "serial");
  check(gnutls_x509_crt_set_activation_time(crt.value, static_cast<time_t>(not_before)), "start");
  check(gnutls_x509_crt_set_expiration_time(crt.value, static_cast<time_t>(not_after)), "end");
  check(gnutls_x509_crt_set_key(crt.value, key.value), "key");
  check(gnutls_x509_crt_set_dn_by_oid(crt.value, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                      static_cast<unsigned>(common_name.size())),
        "common name");
}

std::vector<std::uint8_t> export_der(const Crt& crt) {
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(crt.value, GNUTLS_X509_FMT_DER, &d), "export");
  return take(d);
}

Result<void> import(Crt& crt, std::span<const std::uint8_t> der) {
  check(gnutls_x509_crt_init(&crt.value), "certificate");
  const gnutls_datum_t d = datum(der);
  if (gnutls_x509_crt_import(crt.value, &d, GNUTLS_X509_FMT_DER) < 0)
    return fail("Invalid device certificate.");
  return {};
}

std::array<std::uint8_t, 8> big_endian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

}  // namespace

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

struct TestLanAuthority::Impl {
  Key key;
  Crt crt;
  std::vector<std::uint8_t> der;

  std::vector<std::uint8_t> device(const Key& device_key, const std::string& dns_name,
                                   const std::string& common_name, std::int64_t not_before,
                                   std::int64_t not_after) const {
    Crt c;
    start_certificate(c, device_key, common_name, not_before, not_after);
    check(gnutls_x509_crt_set_subject_alt_name(c.value, GNUTLS_SAN_DNSNAME, dns_name.data(),
                                               static_cast<unsigned>(dns_name.size()), GNUTLS_FSAN_SET),
          "device name");
    check(gnutls_x509_crt_set_basic_constraints(c.value, 0, -1), "constraints");
    check(gnutls_x509_crt_set_key_usage(c.value, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
    check(gnutls_x509_crt_set_key_purpose_oid(c.value, GNUTLS_KP_TLS_WWW_CLIENT, 0), "client");
    check(gnutls_x509_crt_set_key_purpose_oid(c.value, GNUTLS_KP_TLS_WWW_SERVER, 0), "server");
    check(gnutls_x509_crt_sign2(c.value, crt.value, key.value, GNUTLS_DIG_SHA256, 0), "sign");
    return export_der(c);
  }
};

TestLanAuthority::TestLanAuthority() : impl_(std::make_unique<Impl>()) {
  generate(impl_->key);
  const std::int64_t now = unix_seconds_now();
  start_certificate(impl_->crt, impl_->key, "Pelnix test device authority", now - 10 * 86400,
                    now + 10 * 86400);
  check(gnutls_x509_crt_set_basic_constraints(impl_->crt.value, 1, -1), "constraints");
  check(gnutls_x509_crt_set_key_usage(impl_->crt.value, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
        "usage");
  check(gnutls_x509_crt_sign2(impl_->crt.value, impl_->crt.value, impl_->key.value, GNUTLS_DIG_SHA256, 0),
        "self-sign");
  impl_->der = export_der(impl_->crt);
}

TestLanAuthority::~TestLanAuthority() = default;

std::shared_ptr<const lan::LanIdentity> TestLanAuthority::issue(const Uuid& account,
                                                                const std::string& handle,
                                                                std::int64_t not_before,
                                                                std::int64_t not_after) const {
  const std::int64_t now = unix_seconds_now();
  if (not_before == 0) not_before = now - 3600;
  if (not_after == 0) not_after = now + 86400;
  Key key;
  generate(key);
  auto identity = std::make_shared<lan::LanIdentity>();
  identity->certificate =
      impl_->device(key, account.to_simple() + std::string(kAccountSuffix), handle, not_before, not_after);
  identity->authority = impl_->der;
  const auto read = lan::device_identity_from_certificate(identity->certificate);
  if (!read) throw std::runtime_error("test LAN identity: " + read.error().message());
  identity->digest = read->key_digest;
  check(gnutls_privkey_init(&identity->key), "private key");
  check(gnutls_privkey_import_x509(identity->key, key.value, GNUTLS_PRIVKEY_IMPORT_COPY), "import key");
  return identity;
}

std::vector<std::uint8_t> TestLanAuthority::certificate_named(const std::string& dns_name,
                                                              const std::string& common_name) const {
  Key key;
  generate(key);
  const std::int64_t now = unix_seconds_now();
  return impl_->device(key, dns_name, common_name, now - 3600, now + 86400);
}

const std::vector<std::uint8_t>& identity_certificate(const lan::LanIdentity& identity) {
  return identity.certificate;
}

Result<records::Consent> sign_consent_at(const lan::LanIdentity& identity,
                                         std::span<const std::uint8_t> approval_bytes,
                                         std::uint64_t signed_at) {
  const auto time = big_endian(signed_at);
  const auto message = private_chat::concat_bytes({approval_bytes, time});
  const gnutls_datum_t data = datum(message);
  gnutls_datum_t signature{};
  const int rc = gnutls_privkey_sign_data(identity.key, GNUTLS_DIG_SHA256, 0, &data, &signature);
  if (rc < 0) return fail(gnutls_strerror(rc));
  return records::Consent{identity.certificate, signed_at, take(signature)};
}

}  // namespace pelnix::testing

// The LAN identity's functions, over the test authority's certificates.
namespace pelnix::lan {

const DeviceDigest& own_device_digest(const LanIdentity& identity) {
  return identity.digest;
}

Result<DeviceIdentity> device_identity_from_certificate(std::span<const std::uint8_t> der) {
  using namespace pelnix::testing;
  Crt crt;
  PELNIX_TRY(import(crt, der));
  std::optional<std::string> dns;
  for (unsigned seq = 0;; ++seq) {
    std::array<char, 512> buf{};
    std::size_t size = buf.size();
    const int type = gnutls_x509_crt_get_subject_alt_name(crt.value, seq, buf.data(), &size, nullptr);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (type < 0) return fail(gnutls_strerror(type));
    if (type == GNUTLS_SAN_DNSNAME) {
      dns = std::string(buf.data(), size);
      break;
    }
  }
  if (!dns) return fail("Device account is missing.");
  if (dns->size() < kAccountSuffix.size() || !dns->ends_with(kAccountSuffix))
    return fail("Invalid device account.");
  std::string fault;
  const auto account =
      json::parse_uuid_text(std::string_view(*dns).substr(0, dns->size() - kAccountSuffix.size()), &fault);
  if (!account) return fail("UUID parsing failed: " + fault);
  if (account->to_simple() + std::string(kAccountSuffix) != *dns) return fail("Invalid device account.");

  std::array<char, 256> cn{};
  std::size_t cn_size = cn.size();
  if (gnutls_x509_crt_get_dn_by_oid(crt.value, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn.data(), &cn_size) < 0)
    return fail("Device handle is missing.");
  std::string handle(cn.data(), cn_size);
  if (!client::is_valid_handle(handle)) return fail("Invalid device handle.");

  Pub pub;
  check(gnutls_pubkey_init(&pub.value), "public key");
  check(gnutls_pubkey_import_x509(pub.value, crt.value, 0), "public key");
  gnutls_datum_t spki{};
  check(gnutls_pubkey_export2(pub.value, GNUTLS_X509_FMT_DER, &spki), "public key");
  const auto spki_der = take(spki);
  DeviceIdentity identity;
  identity.handle = std::move(handle);
  identity.account = *account;
  // The uncompressed point closes a P-256 SubjectPublicKeyInfo.
  identity.public_key.assign(spki_der.end() - std::min<std::ptrdiff_t>(65, std::ssize(spki_der)),
                             spki_der.end());
  identity.key_digest = sha256(spki_der);
  return identity;
}

Result<records::Consent> sign_consent(const LanIdentity& identity,
                                      std::span<const std::uint8_t> approval_bytes) {
  return testing::sign_consent_at(identity, approval_bytes,
                                  static_cast<std::uint64_t>(testing::unix_seconds_now()));
}

Result<void> verify_consent(const LanIdentity& identity, const records::Consent& consent,
                            std::span<const std::uint8_t> approval_bytes,
                            const Uuid& expected_account, bool fresh) {
  using namespace pelnix::testing;
  const auto now = static_cast<std::uint64_t>(unix_seconds_now());
  const std::uint64_t latest = now > std::numeric_limits<std::uint64_t>::max() - 60
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now + 60;
  if (consent.signed_at > latest) return fail("Invalid approval timestamp.");
  if (fresh && now > consent.signed_at && now - consent.signed_at > 60)
    return fail("Invalid approval timestamp.");

  Crt crt, authority;
  if (!import(crt, consent.certificate)) return fail("The certificate could not be parsed.");
  PELNIX_TRY(import(authority, identity.authority));
  unsigned status = 0;
  check(gnutls_x509_crt_verify(crt.value, &authority.value, 1,
                               GNUTLS_VERIFY_DISABLE_TIME_CHECKS | GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS,
                               &status),
        "verify");
  if (status != 0) {
    gnutls_datum_t text{};
    check(gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0), "status");
    const auto bytes = take(text);
    return fail(std::string(bytes.begin(), bytes.end()));
  }
  const auto at = static_cast<time_t>(consent.signed_at);
  if (at < gnutls_x509_crt_get_activation_time(crt.value) ||
      at > gnutls_x509_crt_get_expiration_time(crt.value))
    return fail("The certificate was not valid when the approval was signed.");

  const auto device = PELNIX_TRY(device_identity_from_certificate(consent.certificate));
  if (device.account != expected_account) return fail("This approval belongs to another account.");

  Pub pub;
  check(gnutls_pubkey_init(&pub.value), "public key");
  check(gnutls_pubkey_import_x509(pub.value, crt.value, 0), "public key");
  const auto time = big_endian(consent.signed_at);
  const auto message = private_chat::concat_bytes({approval_bytes, time});
  const gnutls_datum_t data = datum(message);
  const gnutls_datum_t signature = datum(consent.signature);
  if (gnutls_pubkey_verify_data2(pub.value, GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &signature) < 0)
    return fail("Could not verify account approval.");
  return {};
}

}  // namespace pelnix::lan
