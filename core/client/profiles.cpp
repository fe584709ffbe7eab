#include "core/client/profiles.hpp"

namespace pelnix::client {

runtime::awaitable<Result<records::Profile>> get_profile(ApiClient client, Uuid user_id) {
  HttpRequest request =
      build_api_request(client, HttpMethod::Get, "/v1/profiles/" + user_id.to_string());
  request.header("cache-control", "no-cache");
  co_return co_await request_json(std::move(request), records::profile_from_json);
}

}  // namespace pelnix::client
