#pragma once

// Accounts and device credentials from the stand-in service, for LAN tests.

#include <string>
#include <string_view>

#include "core/lan/identity/device_identity.hpp"
#include "core/records/private_chat.hpp"
#include "core/util/uuid.hpp"
#include "tests/support/fake_service.hpp"

namespace pelnix::testing {

struct StandInAccount {
  std::string token;
  Uuid id;
};

// Registers `handle`; throws std::runtime_error when the service refuses.
StandInAccount register_account(FakeService& service, std::string_view handle);

// POST "/v1/lan/credential" for `key`; with a `variant`, the service issues that faulty
// certificate instead (see tools/fake-service/README.md).
records::LanCredential stand_in_credential(FakeService& service, const StandInAccount& account,
                                           const lan::DeviceKey& key,
                                           std::string_view variant = {});

}  // namespace pelnix::testing
