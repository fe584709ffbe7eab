/*
 * Gets accounts and LAN credentials from a FakeService through the JSON calls it answers.
 * register_account comes first: its token authorises the credential request, in which
 * stand_in_credential sends the public half of a device key. A refusal or an answer that cannot be
 * read ends in a std::runtime_error, so callers get complete values or none.
 */
#include "tests/support/stand_in_lan.hpp"

#include <stdexcept>

#include "core/json/json.hpp"
#include "core/json/uuid_text.hpp"

namespace pelnix::testing {

StandInAccount register_account(FakeService& service, std::string_view handle) {
  // The handle goes into the JSON as it stands, so it must hold no quote, backslash or control
  // character.
  const std::string body =
      std::string(R"({"handle":")") + std::string(handle) + R"(","password":"correct horse"})";
  auto [status, answer] = service.call("POST", "/v1/register", body);
  if (status != 201)
    throw std::runtime_error("register answered " + std::to_string(status) + ": " + answer);
  const auto value = json::parse_json_value(answer);
  if (!value) throw std::runtime_error("register answer is no JSON");
  const json::Value* token = value->find("token");
  const json::Value* user = value->find("user");
  // A missing user leaves id null too, so the check below covers both levels.
  const json::Value* id = user ? user->find("id") : nullptr;
  if (!token || !token->as_string() || !id || !id->as_string())
    throw std::runtime_error("register answer lacks token or user id: " + answer);
  const auto uuid = json::parse_uuid_text(*id->as_string());
  if (!uuid) throw std::runtime_error("bad user id " + *id->as_string());
  return {*token->as_string(), *uuid};
}

records::LanCredential stand_in_credential(FakeService& service, const StandInAccount& account,
                                           const lan::DeviceKey& key, std::string_view variant) {
  // The variant must be set before the request below, whose answer it changes; an empty one makes
  // no control call.
  if (!variant.empty())
    service.control("POST", "/_test/lan-credential",
                    std::string(R"({"variant":")") + std::string(variant) + "\"}");
  const records::CredentialRequest request{key.public_key_der()};
  auto [status, answer] = service.call("POST", "/v1/lan/credential",
                                       records::credential_request_to_json(request), account.token);
  if (status != 200)
    throw std::runtime_error("credential answered " + std::to_string(status) + ": " + answer);
  auto credential = records::lan_credential_from_json(std::string_view(answer));
  if (!credential) throw std::runtime_error("bad credential: " + credential.error().describe());
  return *credential;
}

}  // namespace pelnix::testing
