#pragma once

// A device-credential authority for tests, made in memory with GnuTLS: authority certificates
// and device certificates for any public key, with every field a test may want wrong.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/lan/identity/device_identity.hpp"
#include "core/records/private_chat.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::testing {

struct DeviceCertificateOptions {
  struct AltName {
    enum class Kind { Dns, Ip } kind = Kind::Dns;
    std::string value;  // DNS text, or 4 raw bytes for an IP address
  };
  // Empty means no subject-alternative-name extension at all.
  std::vector<AltName> alt_names;
  // Each one a common-name attribute of its own, in order; empty means none.
  std::vector<std::string> common_names = {"alice"};
  // A common name given as a DER value (tag, length, content) instead, for odd string types.
  std::optional<std::vector<std::uint8_t>> raw_common_name;
  bool client_auth = true;
  bool server_auth = true;
  std::int64_t not_before = 0;  // seconds since the Unix epoch; 0: an hour ago
  std::int64_t not_after = 0;   // 0: a day from now
};

// The usual names of a device of `account`: its account name and the nearby name.
std::vector<DeviceCertificateOptions::AltName> device_alt_names(const Uuid& account);

class TestAuthority {
 public:
  explicit TestAuthority(std::string common_name = "Pelnix Test Device Authority");
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::vector<std::uint8_t>& certificate() const { return certificate_; }
  // A device certificate for the SubjectPublicKeyInfo `public_key_der`.
  std::vector<std::uint8_t> issue(std::span<const std::uint8_t> public_key_der,
                                  const DeviceCertificateOptions& options) const;
  // A credential for `key` with the usual names of `account` and handle `handle`.
  records::LanCredential credential(const lan::DeviceKey& key, const Uuid& account,
                                    std::string handle = "alice") const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::vector<std::uint8_t> certificate_;
};

}  // namespace pelnix::testing
