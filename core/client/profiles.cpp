#include "core/client/profiles.hpp"

namespace pelnix::client {

runtime::awaitable<Result<records::Profile>> get_profile(ApiClient client, Uuid user_id,
                                                         std::optional<std::chrono::milliseconds> limit) {
  HttpRequest request =
      build_api_request(client, HttpMethod::Get, "/v1/profiles/" + user_id.to_string());
  request.header("cache-control", "no-cache");
  if (limit) request.timeout(*limit);
  co_return co_await request_json(std::move(request), records::profile_from_json);
}

}  // namespace pelnix::client
