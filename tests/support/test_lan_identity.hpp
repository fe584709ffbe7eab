#pragma once

// LAN identities for tests: device certificates issued by an authority made for the test, with
// the device key held in memory. They implement the LAN identity's functions that private chat
// builds on (core/private_chat/lan_identity.hpp): reading a device certificate, signing and
// checking approvals.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/private_chat/lan_identity.hpp"

namespace pelnix::testing {

// Unix seconds now, as the approval functions read them.
std::int64_t unix_seconds_now();

// A certificate authority for device credentials, made afresh for each object.
class TestLanAuthority {
 public:
  TestLanAuthority();
  ~TestLanAuthority();
  TestLanAuthority(const TestLanAuthority&) = delete;
  TestLanAuthority& operator=(const TestLanAuthority&) = delete;

  // A device of `account` named `handle`, with a fresh key, whose certificate is valid between
  // the two Unix seconds (by default from an hour ago for a day).
  std::shared_ptr<const lan::LanIdentity> issue(const Uuid& account, const std::string& handle,
                                                std::int64_t not_before = 0,
                                                std::int64_t not_after = 0) const;
  // A certificate with this device name (a DNS name) and common name, for the reading rules.
  std::vector<std::uint8_t> certificate_named(const std::string& dns_name,
                                              const std::string& common_name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The device certificate of an identity, as peers see it in the handshake.
const std::vector<std::uint8_t>& identity_certificate(const lan::LanIdentity& identity);

// Signs as sign_consent does, dated `signed_at`.
Result<records::Consent> sign_consent_at(const lan::LanIdentity& identity,
                                         std::span<const std::uint8_t> approval_bytes,
                                         std::uint64_t signed_at);

}  // namespace pelnix::testing
