#pragma once

// The device key of one sign-in and the reading of device certificates: which account and
// handle a certificate speaks for, and the digest that names the device key.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/handles.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::lan {

class QuicConnection;

// Every device certificate names its account under this domain, which exists nowhere.
inline constexpr std::string_view kPseudoDomain = "pelnix.invalid";
inline constexpr std::string_view kAccountSuffix = ".pelnix.invalid";
// The name under which a device is dialed when its account is not known yet.
inline constexpr std::string_view kNearbyHostName = "nearby.pelnix.invalid";

// An ECDSA P-256 key pair that lives only in memory; its PKCS#8 form is wiped when the last
// holder lets it go.
class DeviceKey {
 public:
  ~DeviceKey();
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;

  // The private key as PKCS#8 DER.
  std::span<const std::uint8_t> pkcs8() const { return pkcs8_; }
  // The 91-byte SubjectPublicKeyInfo DER of the public half.
  const std::vector<std::uint8_t>& public_key_der() const { return public_der_; }
  // ECDSA with SHA-256 over `message`, DER-encoded; fails with the key library's error.
  Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;

  // A key from PKCS#8 DER (tests keep fixed keys this way).
  static Result<std::shared_ptr<const DeviceKey>> from_pkcs8(std::span<const std::uint8_t> der);

 private:
  DeviceKey() = default;
  std::vector<std::uint8_t> pkcs8_;
  std::vector<std::uint8_t> public_der_;
};
using SharedDeviceKey = std::shared_ptr<const DeviceKey>;

using KeyDigest = std::array<std::uint8_t, 32>;

struct DeviceIdentity {
  std::string handle;
  Uuid account;
  std::vector<std::uint8_t> public_key;  // the subject public key BIT STRING's content
  KeyDigest key_digest{};                // SHA-256 of the SubjectPublicKeyInfo DER

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

struct PeerIdentity {
  std::string handle;
  Uuid account;
  KeyDigest key_digest{};

  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

// A new P-256 key from the system's secure random source, or the key library's error.
Result<SharedDeviceKey> generate_device_key();
std::vector<std::uint8_t> device_public_key_der(const DeviceKey& key);

// Reads one DER certificate; bytes after it are ignored. Looks at the first DNS name of the
// subject alternative names and the first common name of the subject, nothing else: chain and
// validity are the TLS layer's business.
Result<DeviceIdentity> device_identity_from_certificate(std::span<const std::uint8_t> der);

// The identity in the end-entity certificate the peer presented during the handshake.
Result<PeerIdentity> peer_device_identity(const QuicConnection& connection);

// The TLS server name of the devices of `account`: 32 lower-case hexadecimal digits and the
// account suffix.
std::string peer_host_name(const Uuid& account);

// The account-handle rule, the same one the user search applies.
using records::is_valid_handle;

}  // namespace pelnix::lan
