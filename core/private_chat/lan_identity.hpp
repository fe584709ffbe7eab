#pragma once

// What private chat uses of the device's LAN identity: reading a device certificate, and signing
// and checking approvals of a room. The LAN transport defines `LanIdentity` and implements these;
// private chat only holds the identity by shared reference and hands it back to these calls.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/records/private_chat.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::lan {

// SHA-256 of a device certificate's SubjectPublicKeyInfo: names one device key.
using DeviceDigest = std::array<std::uint8_t, 32>;

// The device certificate, the device's signing key, its own digest and the TLS configurations
// built over the credential's authority.
struct LanIdentity;

// One device certificate as read: its account, handle and key.
struct DeviceIdentity {
  std::string handle;
  Uuid account;
  std::vector<std::uint8_t> public_key;  // the subject public key's bit string contents
  DeviceDigest key_digest{};
};

// The own device digest of an identity (the `host_device` of every room this device hosts).
const DeviceDigest& own_device_digest(const LanIdentity& identity);

// Fails with "Invalid device certificate.", "Device account is missing.", "Invalid device
// account.", "Device handle is missing." or "Invalid device handle.".
Result<DeviceIdentity> device_identity_from_certificate(std::span<const std::uint8_t> der);

// Signs the approval bytes followed by the current Unix second, 8 bytes big-endian, with the
// device key; the consent carries a copy of the device certificate.
Result<records::Consent> sign_consent(const LanIdentity& identity,
                                      std::span<const std::uint8_t> approval_bytes);

// Checks, in this order: the signing time ("Invalid approval timestamp."), the certificate
// against the identity's authority at the signing time, the certificate's reading, its account
// ("This approval belongs to another account.") and the signature ("Could not verify account
// approval."). `fresh` also refuses an approval more than 60 s old.
Result<void> verify_consent(const LanIdentity& identity, const records::Consent& consent,
                            std::span<const std::uint8_t> approval_bytes,
                            const Uuid& expected_account, bool fresh);

}  // namespace pelnix::lan
