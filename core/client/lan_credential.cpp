/*
 * Asks the service for a device credential by posting the public key as JSON and decoding the
 * answer as one.
 */
#include "core/client/lan_credential.hpp"

namespace pelnix::client {

runtime::awaitable<Result<records::LanCredential>> request_lan_credential(
    const ApiClient& client, std::vector<std::uint8_t> public_key) {
  http::HttpRequest request =
      client::build_api_request(client, http::HttpMethod::Post, "/v1/lan/credential");
  // The key is moved into the record, so its bytes are not copied again before serialising.
  const records::CredentialRequest body{std::move(public_key)};
  request.json_body(records::credential_request_to_json(body));
  const auto read = [](std::span<const std::uint8_t> bytes) {
    return records::lan_credential_from_json(bytes);
  };
  co_return co_await request_json(std::move(request), read);
}

}  // namespace pelnix::client
