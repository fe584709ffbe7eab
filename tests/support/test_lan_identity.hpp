#pragma once

// LAN identities for private-chat tests: a fresh device key and a credential from a test
// device authority, built into an identity as the runtime builds its own.

#include <cstdint>
#include <memory>
#include <string>

#include "core/lan/identity/lan_identity.hpp"
#include "tests/support/device_certificates.hpp"

namespace pelnix::testing {

// Unix seconds now, as the approval functions read them.
std::int64_t unix_seconds_now();

class TestLanAuthority {
 public:
  // A device of `account` named `handle` whose certificate is valid between the two Unix
  // seconds (0: from an hour ago, for a day). A certificate that has expired already is built
  // as of a moment inside its validity.
  std::shared_ptr<const lan::LanIdentity> issue(const Uuid& account, const std::string& handle,
                                                std::int64_t not_before = 0,
                                                std::int64_t not_after = 0) const;

 private:
  TestAuthority authority_;
};

}  // namespace pelnix::testing
