/*
 * Builds LAN identities for tests. Each call of issue() makes a new device key, has the test
 * authority certify it for the account and the handle, and hands the credential to
 * lan::build_lan_tls_configs; an error from either lan call becomes a std::runtime_error.
 */
#include "tests/support/test_lan_identity.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace pelnix::testing {

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<const lan::LanIdentity> TestLanAuthority::issue(const Uuid& account,
                                                                const std::string& handle,
                                                                std::int64_t not_before,
                                                                std::int64_t not_after) const {
  const std::int64_t now = unix_seconds_now();
  // Zero is the mark for a default, so the epoch itself cannot be asked for.
  if (not_before == 0) not_before = now - 3600;
  if (not_after == 0) not_after = now + 86400;
  auto key = lan::generate_device_key();
  if (!key) throw std::runtime_error(key.error().describe());
  DeviceCertificateOptions options;
  options.alt_names = device_alt_names(account);
  options.common_names = {handle};
  options.not_before = not_before;
  options.not_after = not_after;
  records::LanCredential credential{authority_.issue((*key)->public_key_der(), options),
                                    authority_.certificate(), not_after};
  // The build time is moved into the validity: a certificate valid from 1000 to 2000, made when
  // the clock says 5000, is built as of 1999. not_after must be later than not_before, or
  // std::clamp has no valid range.
  auto identity = lan::build_lan_tls_configs(account, *key, std::move(credential),
                                             std::clamp(now, not_before, not_after - 1));
  if (!identity) throw std::runtime_error(identity.error().describe());
  return *identity;
}

}  // namespace pelnix::testing
