#pragma once

// The service client: the one place that speaks HTTP to the chat service.
//
//   Result<ApiClient> api = new_api_client(executor, " https://chat.example.com ");
//   api->set_token(token);                                   // after sign-in
//   HttpRequest req = build_api_request(*api, HttpMethod::Post, "/v1/conversations");
//   req.json_body(conversation_request_to_json(request));
//   Result<records::ConversationCreated> made =
//       co_await request_json(std::move(req), records::conversation_created_from_json);
//
// Every failure of a call is an Error whose cause is an ApiError (core/client/api_error.hpp) and
// whose message is that ApiError's display text.
//
// The endpoints of the service are built from these in core/client, one function each
// (service_api.hpp, profiles.hpp, lan_credential.hpp): the rest of the program calls those
// rather than building a route of its own.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/client/api_error.hpp"
#include "core/client/server_address.hpp"
#include "core/http/http_client.hpp"
#include "core/util/secret_string.hpp"

namespace pelnix::client {

// The body of a non-success answer is read up to this many bytes, in search of its "error".
inline constexpr std::size_t kErrorBodyCap = 8192;
// Every JSON reply of the service is read up to this many bytes.
inline constexpr std::size_t kResultCap = std::size_t{16} * 1024 * 1024;

// The connection to one chat service: the checked base URL, an optional bearer token and one
// HTTP client. Copies share the HTTP client; it may be used by many tasks at once.
class ApiClient {
 public:
  const ServerAddress& base() const { return base_; }
  // The server text: the serialised base URL, such as "https://chat.example.com/".
  const std::string& server() const { return base_.text; }
  std::optional<std::string_view> token() const {
    if (!token_) return std::nullopt;
    return token_->view();
  }
  // Set by sign-in (and the restoring of a saved sign-in) before any call that needs it. Each
  // copy of the client holds the token in a buffer of its own, wiped when the copy goes.
  void set_token(std::string_view token) { token_.emplace(token); }
  const std::shared_ptr<http::HttpClient>& http() const { return http_; }

 private:
  friend Result<ApiClient> make_api_client(const runtime::Executor&, std::string_view,
                                           http::HttpClientSettings);
  ApiClient(ServerAddress base, std::shared_ptr<http::HttpClient> http)
      : base_(std::move(base)), http_(std::move(http)) {}

  ServerAddress base_;
  std::optional<SecretString> token_;
  std::shared_ptr<http::HttpClient> http_;
};

// Checks the server address (core/client/server_address.hpp) and builds the HTTP client for it:
// 5 seconds to connect, 20 seconds for a whole request (for one limited by stalls, 20 seconds
// in which no byte moves), and no proxy at all for a loopback host. Fails with one of the two
// server-address messages, or with the HTTP client's own error. The client must not outlive the run
// time that `executor` belongs to.
Result<ApiClient> new_api_client(const runtime::Executor& executor, std::string_view server);

#ifdef PELNIX_TEST_SEAMS
// Test builds only: the same with other HTTP client settings (time limits, a test certificate
// authority). The proxy rule still follows the host.
Result<ApiClient> new_api_client(const runtime::Executor& executor, std::string_view server,
                                 http::HttpClientSettings settings);
#endif

// A request for `method` on `route` (an absolute path under "/v1/") joined onto the base URL,
// with "authorization: Bearer <token>" when the client has a token. The caller adds its own
// headers, query and body. A route that is no absolute path is a programming fault: it throws
// std::logic_error("internal API route").
http::HttpRequest build_api_request(const ApiClient& client, http::HttpMethod method,
                                    std::string_view route);

// Sends the request. A 2xx answer comes back with its body unread; any other status becomes
// ApiError Rejected, whose message is the string member "error" of a JSON body of at most
// kErrorBodyCap bytes, or else a sentence for the status. A transport failure is Network.
runtime::awaitable<Result<http::HttpResponse>> send_checked(http::HttpRequest request);

// The whole body, read chunk by chunk; more than `cap` bytes is InvalidResponse (reading stops
// there), a broken body stream is Network. The response must outlive the call. The body is read
// over `into` (see HttpResponse::read_all); `unchanged`, when given, gets how many bytes from its
// start are those `into` held (HttpResponse::unchanged_prefix).
runtime::awaitable<Result<http::Bytes>> read_body_limited(http::HttpResponse& response,
                                                          std::size_t cap, http::Bytes into = {},
                                                          std::size_t* unchanged = nullptr);

// send_checked, then read_body_limited with kResultCap: the body of a JSON reply, read over
// `into`.
runtime::awaitable<Result<http::Bytes>> fetch_json_reply(http::HttpRequest request,
                                                         http::Bytes into = {},
                                                         std::size_t* unchanged = nullptr);

inline std::string_view as_text(const http::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

namespace detail {
// What a record reader returns for a whole body: readers take the bytes
// (std::span<const std::uint8_t>) or the text (std::string_view).
template <class Reader>
auto read_record(Reader& reader, const http::Bytes& body) {
  if constexpr (std::is_invocable_v<Reader&, std::span<const std::uint8_t>>)
    return reader(std::span<const std::uint8_t>(body.data(), body.size()));
  else
    return reader(as_text(body));
}
template <class Reader>
using RecordOf = typename decltype(read_record(std::declval<Reader&>(),
                                               std::declval<const http::Bytes&>()))::value_type;
}  // namespace detail

// A JSON reply decoded by `reader`, a record's JSON reader of the whole body (such as
// records::profile_from_json) returning Result<Record>. A reader's failure is InvalidResponse;
// its own text is dropped.
template <class Reader>
auto request_json(http::HttpRequest request, Reader reader)
    -> runtime::awaitable<Result<detail::RecordOf<Reader>>> {
  PELNIX_CO_TRY_ASSIGN(body, co_await fetch_json_reply(std::move(request)));
  auto decoded = detail::read_record(reader, body);
  if (!decoded) co_return std::unexpected(to_error(ApiError::invalid_response()));
  co_return std::move(*decoded);
}

// The sentence of a rejection whose body carried no "error" string.
std::string rejection_message(std::uint16_t status);

}  // namespace pelnix::client
