/*
 * Signs and checks a device's approval of a room. Signing packs the approval bytes and the time
 * into one message, has the device key sign it and stores the certificate, time and signature
 * together; checking rebuilds that message from the stored time. The plain forms read the
 * identity's clock and hand over to the _at forms, which do the work. Nothing is kept between
 * calls.
 */
#include "core/lan/identity/consent.hpp"

#include <gnutls/abstract.h>

#include <ctime>
#include <limits>

#include "core/lan/identity/gnutls_util.hpp"

namespace pelnix::lan {

namespace {

// The identity's certificate clock: approvals are dated and checked on the clock their
// certificates are judged by, so that a signature made under a valid certificate is checked
// while that certificate is valid.
std::uint64_t now_seconds(const LanIdentity& identity) {
  // An identity without a clock falls back to system time; a reading before the epoch becomes 0 in
  // the next line, since the cast would otherwise turn it into a huge unsigned time.
  const std::int64_t t = identity.clock ? identity.clock() : std::int64_t{std::time(nullptr)};
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> approval_bytes,
                                         std::uint64_t signed_at) {
  // The time follows the approval bytes as eight bytes, highest first, so both sides build the
  // same message: 258 ends it with 00 00 00 00 00 00 01 02.
  std::vector<std::uint8_t> out(approval_bytes.begin(), approval_bytes.end());
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(signed_at >> shift));
  return out;
}

// ECDSA P-256 with SHA-256 over `message`, with the key given as the certificate's point.
bool signature_matches(std::span<const std::uint8_t> point, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t> signature) {
  // An uncompressed point is the byte 0x04, then X at offsets 1 to 32 and Y at 33 to 64, 65 bytes
  // in all. Other lengths and forms are refused before the subspans are cut.
  if (point.size() != 65 || point[0] != 0x04) return false;
  gnutls_pubkey_t raw = nullptr;
  if (gnutls_pubkey_init(&raw) < 0) return false;
  tls::Pubkey key(raw);
  const gnutls_datum_t x = tls::datum(point.subspan(1, 32));
  const gnutls_datum_t y = tls::datum(point.subspan(33, 32));
  if (gnutls_pubkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_SECP256R1, &x, &y) < 0) return false;
  const gnutls_datum_t data = tls::datum(message);
  const gnutls_datum_t sig = tls::datum(signature);
  return gnutls_pubkey_verify_data2(key.get(), GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &sig) >= 0;
}

}  // namespace

Result<records::Consent> sign_consent(const LanIdentity& identity,
                                      std::span<const std::uint8_t> approval_bytes) {
  return sign_consent_at(identity, approval_bytes, now_seconds(identity));
}

Result<records::Consent> sign_consent_at(const LanIdentity& identity,
                                         std::span<const std::uint8_t> approval_bytes,
                                         std::uint64_t now) {
  records::Consent consent;
  consent.certificate = identity.certificate;
  consent.signed_at = now;
  consent.signature = PELNIX_TRY(identity.device_key->sign(signed_message(approval_bytes, now)));
  return consent;
}

Result<void> verify_consent(const LanIdentity& identity, const records::Consent& consent,
                            std::span<const std::uint8_t> approval_bytes, const Uuid& account,
                            bool fresh) {
  return verify_consent_at(identity, consent, approval_bytes, account, fresh,
                           now_seconds(identity));
}

Result<void> verify_consent_at(const LanIdentity& identity, const records::Consent& consent,
                               std::span<const std::uint8_t> approval_bytes, const Uuid& account,
                               bool fresh, std::uint64_t now) {
  constexpr std::uint64_t kWindow = 60;
  // Stops at the largest value instead of wrapping; a wrapped limit would be tiny and refuse
  // nearly every approval.
  const std::uint64_t latest = now > std::numeric_limits<std::uint64_t>::max() - kWindow
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now + kWindow;
  if (consent.signed_at > latest) return fail("Invalid approval timestamp.");
  // A signing time ahead of the clock counts as age 0, which also keeps the unsigned subtraction
  // from wrapping. With now at 1000, 1060 passes and 1061 is refused above; a fresh check accepts
  // 940 and refuses 939.
  const std::uint64_t age = now > consent.signed_at ? now - consent.signed_at : 0;
  if (fresh && age > kWindow) return fail("Invalid approval timestamp.");
  // A signing time beyond what the clock can express cannot have been checked by anyone.
  if (consent.signed_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail("Invalid approval timestamp.");
  // The certificate is judged at the signing time, not at `now`, so an older approval can still
  // pass after its certificate expires when `fresh` is off. This must precede the signature check,
  // whose key comes from that same certificate.
  PELNIX_TRY(identity.client_verifier->verify(consent.certificate,
                                              static_cast<std::int64_t>(consent.signed_at)));
  const auto signer = PELNIX_TRY(device_identity_from_certificate(consent.certificate));
  if (signer.account != account) return fail("This approval belongs to another account.");
  if (!signature_matches(signer.public_key, signed_message(approval_bytes, consent.signed_at),
                         consent.signature))
    return fail("Could not verify account approval.");
  return {};
}

}  // namespace pelnix::lan
