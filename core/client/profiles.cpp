/*
 * Fetches a user's profile record and profile images. Both calls build an API request, optionally
 * replace its time limit and pass failures back as errors, but the profile is decoded from JSON
 * while an image stays raw bytes.
 */
#include "core/client/profiles.hpp"

namespace pelnix::client {

runtime::awaitable<Result<records::Profile>> get_profile(
    ApiClient client, Uuid user_id, std::optional<std::chrono::milliseconds> limit) {
  http::HttpRequest request = client::build_api_request(client, http::HttpMethod::Get,
                                                        "/v1/profiles/" + user_id.to_string());
  request.header("cache-control", "no-cache");
  if (limit) request.timeout(*limit);
  co_return co_await request_json(std::move(request), records::profile_from_json);
}

runtime::awaitable<Result<http::Bytes>> fetch_profile_image(
    const ApiClient& client, Uuid user_id, Uuid image_id, std::size_t cap,
    std::optional<std::chrono::milliseconds> limit) {
  const std::string route =
      "/v1/profiles/" + user_id.to_string() + "/images/" + image_id.to_string();
  http::HttpRequest request = client::build_api_request(client, http::HttpMethod::Get, route);
  if (limit) request.timeout(*limit);
  // Only the status has been checked here; the type test comes before the body is read, so a wrong
  // type costs no download into memory.
  PELNIX_CO_TRY_ASSIGN(response, co_await send_checked(std::move(request)));
  // Served to the page as a PNG: a type with parameters or of another kind is not taken on trust.
  if (response.header("content-type") != std::optional<std::string>("image/png"))
    co_return std::unexpected(to_error(ApiError::invalid_response()));
  co_return co_await read_body_limited(response, cap);
}

}  // namespace pelnix::client
