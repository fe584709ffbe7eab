#pragma once

#include <cstdint>
#include <vector>

#include "core/client/api_client.hpp"
#include "core/records/private_chat.hpp"

namespace pelnix::client {

// POST "/v1/lan/credential" with the device's public key (SubjectPublicKeyInfo DER): the
// device credential the service issues for it. A body that is no credential is InvalidResponse.
runtime::awaitable<Result<records::LanCredential>> request_lan_credential(
    const ApiClient& client, std::vector<std::uint8_t> public_key);

}  // namespace pelnix::client
