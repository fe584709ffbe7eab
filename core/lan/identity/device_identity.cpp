/*
 * Wraps the key library to make, hold and use a device key, and reads from a certificate the
 * account, handle and key digest it stands for. A key enters through from_pkcs8, either from given
 * bytes or from generate_device_key, and is kept as encoded bytes that sign imports again for each
 * signature. Certificate reading combines the raw views of the DER walker with names fetched
 * through the library, and stops at the first part that does not fit.
 */
#include "core/lan/identity/device_identity.hpp"

#include <cstring>

#include "core/json/reader.hpp"
#include "core/json/uuid_text.hpp"
#include "core/lan/identity/der.hpp"
#include "core/lan/identity/gnutls_util.hpp"
#include "core/util/secure_zero.hpp"
#include "core/util/sha256.hpp"

namespace pelnix::lan {

namespace tls {

Result<Crt> import_certificate(std::span<const std::uint8_t> der) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return std::unexpected(library_error(rc));
  // The owner takes the handle right after init, so a failed import below still frees it.
  Crt crt(raw);
  const gnutls_datum_t d = datum(der);
  if (int rc = gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER); rc < 0)
    return std::unexpected(library_error(rc));
  return crt;
}

Result<Privkey> import_private_key(std::span<const std::uint8_t> pkcs8) {
  gnutls_privkey_t raw = nullptr;
  if (int rc = gnutls_privkey_init(&raw); rc < 0) return std::unexpected(library_error(rc));
  Privkey key(raw);
  const gnutls_datum_t d = datum(pkcs8);
  if (int rc = gnutls_privkey_import_x509_raw(key.get(), &d, GNUTLS_X509_FMT_DER, nullptr,
                                              GNUTLS_PKCS_PLAIN);
      rc < 0)
    return std::unexpected(library_error(rc));
  return key;
}

// The text is allocated by the library, so it is copied and then freed. If the library cannot
// produce one, a fixed sentence stands in, so callers always have a message to show.
std::string verification_text(unsigned status) {
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0)
    return "The certificate is NOT trusted.";
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace tls

namespace {

std::vector<std::uint8_t> copy_datum(const gnutls_datum_t& d) {
  return {d.data, d.data + d.size};
}

// Frees and wipes a datum the library allocated for secret bytes.
struct SecretDatum {
  // Starts out null, so the destructor does nothing when the export that should fill it fails
  // before allocating.
  gnutls_datum_t d{};
  ~SecretDatum() {
    if (d.data != nullptr) {
      secure_zero(d.data, d.size);
      gnutls_free(d.data);
    }
  }
};

// Derives the public half from the private key and encodes it as SubjectPublicKeyInfo, the form
// whose SHA-256 is compared with a certificate's key digest.
Result<std::vector<std::uint8_t>> public_der_of(gnutls_privkey_t key) {
  gnutls_pubkey_t raw = nullptr;
  if (int rc = gnutls_pubkey_init(&raw); rc < 0) return std::unexpected(tls::library_error(rc));
  tls::Pubkey pub(raw);
  if (int rc = gnutls_pubkey_import_privkey(pub.get(), key, 0, 0); rc < 0)
    return std::unexpected(tls::library_error(rc));
  gnutls_datum_t out{};
  if (int rc = gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &out); rc < 0)
    return std::unexpected(tls::library_error(rc));
  auto bytes = copy_datum(out);
  gnutls_free(out.data);
  return bytes;
}

}  // namespace

DeviceKey::~DeviceKey() {
  secure_clear(pkcs8_);
}

Result<std::shared_ptr<const DeviceKey>> DeviceKey::from_pkcs8(std::span<const std::uint8_t> der) {
  auto key = PELNIX_TRY(tls::import_private_key(der));
  if (gnutls_privkey_get_pk_algorithm(key.get(), nullptr) != GNUTLS_PK_ECDSA)
    return fail("The device key is not an ECDSA key.");
  // The private bytes are copied into the object before the public half is derived. If that step
  // fails, dropping `out` runs the destructor, which wipes the copy.
  std::shared_ptr<DeviceKey> out(new DeviceKey());
  out->pkcs8_.assign(der.begin(), der.end());
  out->public_der_ = PELNIX_TRY(public_der_of(key.get()));
  return std::shared_ptr<const DeviceKey>(std::move(out));
}

Result<std::vector<std::uint8_t>> DeviceKey::sign(std::span<const std::uint8_t> message) const {
  // A new library handle for each call means that calls on one shared key have only its unchanging
  // bytes in common.
  auto key = PELNIX_TRY(tls::import_private_key(pkcs8_));
  const gnutls_datum_t data = tls::datum(message);
  gnutls_datum_t signature{};
  if (int rc = gnutls_privkey_sign_data(key.get(), GNUTLS_DIG_SHA256, 0, &data, &signature); rc < 0)
    return std::unexpected(tls::library_error(rc));
  auto bytes = copy_datum(signature);
  gnutls_free(signature.data);
  return bytes;
}

Result<SharedDeviceKey> generate_device_key() {
  gnutls_x509_privkey_t raw = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw); rc < 0)
    return std::unexpected(tls::library_error(rc));
  std::unique_ptr<gnutls_x509_privkey_int, decltype(&gnutls_x509_privkey_deinit)> key(
      raw, gnutls_x509_privkey_deinit);
  if (int rc = gnutls_x509_privkey_generate2(key.get(), GNUTLS_PK_ECDSA,
                                             GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0,
                                             nullptr, 0);
      rc < 0)
    return std::unexpected(tls::library_error(rc));
  SecretDatum pkcs8;
  if (int rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                                 GNUTLS_PKCS_PLAIN, &pkcs8.d);
      rc < 0)
    return std::unexpected(tls::library_error(rc));
  // from_pkcs8 copies the bytes, so the exported original can be wiped when `pkcs8` leaves scope,
  // whether or not the call succeeds.
  return DeviceKey::from_pkcs8({pkcs8.d.data, pkcs8.d.size});
}

std::vector<std::uint8_t> device_public_key_der(const DeviceKey& key) {
  return key.public_key_der();
}

namespace {

// The first common name's value as its DER element (tag, length, content).
Result<std::optional<std::string>> first_common_name(gnutls_x509_crt_t crt) {
  // Asks twice: the call without a buffer reports the size through the short-buffer error, and the
  // second fills a buffer of that size. The argument 1 requests the undecoded DER value, which
  // lets the string type be checked below.
  std::size_t size = 0;
  int rc = gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 1, nullptr, &size);
  if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return std::optional<std::string>{};
  if (rc != GNUTLS_E_SHORT_MEMORY_BUFFER && rc < 0) return std::unexpected(tls::library_error(rc));
  std::vector<std::uint8_t> raw(size);
  rc = gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 1, raw.data(), &size);
  if (rc < 0) return std::unexpected(tls::library_error(rc));
  raw.resize(size);
  const auto value = der::read(raw);
  // In these four string types the bytes can be taken directly as text and tested as UTF-8.
  // Others, such as the two-byte BMPString, are refused rather than misread.
  constexpr std::uint8_t kUtf8 = 0x0c, kPrintable = 0x13, kNumeric = 0x12, kIa5 = 0x16;
  if (!value || (value->tag != kUtf8 && value->tag != kPrintable && value->tag != kNumeric &&
                 value->tag != kIa5))
    return fail("The certificate's common name is not a text string.");
  std::string text(value->content.begin(), value->content.end());
  if (!json::valid_utf8(text)) return fail("The certificate's common name is not valid UTF-8.");
  return std::optional<std::string>(std::move(text));
}

// The first DNS name of the subject alternative names, or nothing.
Result<std::optional<std::string>> first_dns_name(gnutls_x509_crt_t crt) {
  // Walks the alternative names by index until the library reports no more. With an e-mail entry
  // at 0 and a DNS entry at 1, the first is skipped and the second returned; later DNS names are
  // not looked at.
  for (unsigned seq = 0;; ++seq) {
    std::size_t size = 0;
    unsigned critical = 0;
    int type = gnutls_x509_crt_get_subject_alt_name(crt, seq, nullptr, &size, &critical);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return std::optional<std::string>{};
    if (type == GNUTLS_E_SHORT_MEMORY_BUFFER) {
      std::string name(size, '\0');
      type = gnutls_x509_crt_get_subject_alt_name(crt, seq, name.data(), &size, &critical);
      if (type < 0) return std::unexpected(tls::library_error(type));
      if (type == GNUTLS_SAN_DNSNAME) {
        name.resize(size);
        return std::optional<std::string>(std::move(name));
      }
      continue;
    }
    if (type < 0) return std::unexpected(tls::library_error(type));
    // An entry of another kind with no content.
  }
}

}  // namespace

Result<DeviceIdentity> device_identity_from_certificate(std::span<const std::uint8_t> bytes) {
  const auto parts = der::certificate_parts(bytes);
  if (!parts) return fail("Invalid device certificate.");
  // Only the certificate's own bytes go to the library, so anything after them cannot affect the
  // parse.
  auto crt = tls::import_certificate(parts->whole);
  if (!crt) return fail("Invalid device certificate.");

  const auto name = PELNIX_TRY(first_dns_name(crt->get()));
  if (!name) return fail("Device account is missing.");
  if (name->size() < kAccountSuffix.size() || !name->ends_with(kAccountSuffix))
    return fail("Invalid device account.");
  const std::string_view uuid_text(name->data(), name->size() - kAccountSuffix.size());
  std::string fault;
  const auto account = json::parse_uuid_text(uuid_text, &fault);
  if (!account) return fail("UUID parsing failed: " + fault);
  // Rebuilding the name from the parsed id must give back exactly the same text, so one account
  // has one spelling: 32 lower-case digits and the 15-character suffix, 47 in all. Other spellings
  // are refused even if the UUID parser accepts them.
  if (peer_host_name(*account) != *name) return fail("Invalid device account.");

  auto handle = PELNIX_TRY(first_common_name(crt->get()));
  if (!handle) return fail("Device handle is missing.");
  if (!is_valid_handle(*handle)) return fail("Invalid device handle.");

  DeviceIdentity identity;
  identity.handle = std::move(*handle);
  identity.account = *account;
  identity.public_key.assign(parts->public_key.begin(), parts->public_key.end());
  // Hashes the key info exactly as it stands in the certificate; a re-encoded copy could differ in
  // some byte and name a different key.
  identity.key_digest = sha256(parts->spki);
  return identity;
}

std::string peer_host_name(const Uuid& account) {
  return account.to_simple() + std::string(kAccountSuffix);
}

}  // namespace pelnix::lan
