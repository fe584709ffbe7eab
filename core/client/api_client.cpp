/*
 * Builds requests for one chat service, sends them and turns each outcome into a body or an Error
 * caused by an ApiError. A client starts from a checked address, and build_api_request joins a
 * route onto it and adds the token. fetch_json_reply then chains send_checked, which settles the
 * status, with read_body_limited, which settles the size. Decoding is left to the caller.
 */
#include "core/client/api_client.hpp"

#include <stdexcept>

#include "core/json/json.hpp"

namespace pelnix::client {

Result<ApiClient> make_api_client(const runtime::Executor& executor, std::string_view server,
                                  http::HttpClientSettings settings) {
  ServerAddress base = PELNIX_TRY(check_server_address(server));
  // Set after the caller's settings arrive, so a use_proxy value passed in has no effect.
  settings.use_proxy = !base.loopback;
  std::shared_ptr<http::HttpClient> http = PELNIX_TRY(http::HttpClient::create(executor, settings));
  return ApiClient(std::move(base), std::move(http));
}

Result<ApiClient> new_api_client(const runtime::Executor& executor, std::string_view server) {
  return make_api_client(executor, server, http::HttpClientSettings{});
}

#ifdef PELNIX_TEST_SEAMS
Result<ApiClient> new_api_client(const runtime::Executor& executor, std::string_view server,
                                 http::HttpClientSettings settings) {
  return make_api_client(executor, server, std::move(settings));
}
#endif

http::HttpRequest build_api_request(const ApiClient& client, http::HttpMethod method,
                                    std::string_view route) {
  Result<http::whatwg::Url> url = http::whatwg::join_absolute_path(client.base().url, route);
  if (!url) throw std::logic_error("internal API route");
  http::HttpRequest request(client.http(), method, url->href());
  // The token is looked up at this moment: a request built before set_token gets no authorization
  // header here.
  if (client.token()) request.bearer(*client.token());
  return request;
}

std::string rejection_message(std::uint16_t status) {
  if (status == 429) return "Too many requests. Wait a moment and try again.";
  // 429 has to be answered before this test, which would otherwise report it as a plain rejection.
  // So 404 names its number, while 503 falls through to the sentence below.
  if (status < 500 || status > 599)
    return "The service rejected the request (" + std::to_string(status) + ").";
  return "The Pelnix server is temporarily unavailable. Try again later.";
}

runtime::awaitable<Result<http::HttpResponse>> send_checked(http::HttpRequest request) {
  // Taken out before the request is moved away, and held here so the HTTP client stays alive while
  // the send is suspended.
  std::shared_ptr<http::HttpClient> http = request.client();
  Result<http::HttpResponse> sent = co_await http->send(std::move(request));
  if (!sent) co_return std::unexpected(to_error(ApiError::network(std::move(sent).error())));
  http::HttpResponse response = std::move(*sent);
  const std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) co_return response;

  // The body is only a hint: a failure to read it, or one too long, leaves the status to speak.
  std::optional<std::string> message;
  if (Result<http::Bytes> body = co_await read_body_limited(response, kErrorBodyCap)) {
    if (Result<json::Value> parsed = json::parse_json_value(as_text(*body))) {
      // An "error" member that is not a string is passed over, and the sentence for the status is
      // used.
      if (const json::Value* error = parsed->find("error"); error && error->as_string())
        message = *error->as_string();
    }
  }
  co_return std::unexpected(to_error(
      ApiError::rejected(status, message ? std::move(*message) : rejection_message(status))));
}

runtime::awaitable<Result<http::Bytes>> read_body_limited(http::HttpResponse& response,
                                                          std::size_t cap, http::Bytes into,
                                                          std::size_t* unchanged) {
  Result<std::optional<http::Bytes>> body = co_await response.read_all(cap, std::move(into));
  if (!body) co_return std::unexpected(to_error(ApiError::network(std::move(body).error())));
  // The result has two layers: the outer one fails when the transfer breaks, the inner one is
  // empty when the body exceeds the cap.
  if (!*body) co_return std::unexpected(to_error(ApiError::invalid_response()));
  // Written on success only, so after a failure the caller's variable still has its earlier value.
  if (unchanged) *unchanged = response.unchanged_prefix();
  co_return std::move(**body);
}

runtime::awaitable<Result<http::Bytes>> fetch_json_reply(http::HttpRequest request,
                                                         http::Bytes into, std::size_t* unchanged) {
  // The response lives in this coroutine's frame, which keeps it valid for the read below that
  // takes it by reference.
  PELNIX_CO_TRY_ASSIGN(response, co_await send_checked(std::move(request)));
  co_return co_await read_body_limited(response, kResultCap, std::move(into), unchanged);
}

}  // namespace pelnix::client
