/*
 * Turns an approved context into an HTTPS request, sends it and reduces the reply to an answer
 * text or one fixed failure sentence. `ask_provider` runs the whole path: build the client, build
 * the request, send, check the status and read the body, parse. `fetch_model_list` takes the same
 * path with a GET, but sorts out a few statuses before the common check. The builders and parsers
 * do no network work themselves, so the wire format can be followed without the coroutines. Apart
 * from the test authority, which a mutex guards, no state is shared between requests.
 */
#include "core/assistant/provider_wire.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/assistant/providers.hpp"
#include "core/client/api_client.hpp"
#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "core/util/white_space.hpp"

namespace pelnix::assistant {

namespace {

using records::AiProvider;

constexpr std::string_view kUnsupportedAction = "The AI provider returned an unsupported action";
constexpr std::string_view kUnsupportedContent = "The AI provider returned unsupported content";
constexpr std::string_view kInvalidResponse = "Invalid AI provider response";
constexpr std::string_view kInvalidModelList = "Invalid model list. Enter a model ID manually.";
constexpr std::string_view kUnreachable = "Could not reach the AI provider";

std::unexpected<Error> fail_with(std::string_view text) {
  return fail(std::string(text));
}

// Null both for a missing member and for one that is not a string, so callers handle the two cases
// alike.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m == nullptr ? nullptr : m->as_string();
}

#ifdef PELNIX_TEST_SEAMS
// Guards the string below, which is set by one function and copied by `build_ai_http_client` for
// each new client.
std::mutex g_authority_mutex;
std::string g_test_authority;
#endif

// A header value must not carry control characters; a stored key could after unlocking.
bool is_header_value(std::string_view value) {
  // The loop variable is unsigned on purpose: as a signed char, a byte from 0x80 up would be
  // negative and fail the test for control characters. Tab passes; carriage return, line feed and
  // NUL do not.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Sends, and replaces any failure before the status arrived with the one fixed sentence.
runtime::awaitable<Result<http::HttpResponse>> send_to_provider(http::HttpRequest request) {
  // Kept in a local, because the request is moved into `send` and can no longer be asked for its
  // client.
  std::shared_ptr<http::HttpClient> http = request.client();
  Result<http::HttpResponse> sent = co_await http->send(std::move(request));
  if (!sent) co_return fail_with(kUnreachable);
  co_return std::move(*sent);
}

}  // namespace

#ifdef PELNIX_TEST_SEAMS
void set_provider_test_authority(std::string pem_file) {
  std::lock_guard g(g_authority_mutex);
  g_test_authority = std::move(pem_file);
}

void use_provider_test_authority_from_environment() {
  if (const char* authority = std::getenv("PELNIX_TEST_PROVIDER_CA"); authority != nullptr)
    set_provider_test_authority(authority);
}
#endif

std::string build_ai_request_body(AiProvider provider, std::string_view model,
                                  std::string_view context) {
  std::string out;
  // Only an estimate to avoid regrowth. The context counts twice because quotes, backslashes and
  // line feeds take two bytes in JSON. A context of 1000 bytes and a model of 10 reserve 180 +
  // 2000 + 10 + 160 = 2350 bytes; a text that escapes to more simply makes the string grow.
  out.reserve(kSystemInstruction.size() + 2 * context.size() + model.size() + 160);
  json::Writer w(out);
  // Writes one input message. Its keys are ordered by hand like those of the outer object,
  // "content" before "role", so a new member has to be put in at its alphabetical place.
  auto message = [&](std::string_view content, std::string_view role) {
    w.begin_object();
    w.key("content");
    w.string(content);
    w.key("role");
    w.string(role);
    w.end_object();
  };
  w.begin_object();
  w.key("input");
  w.begin_array();
  message(kSystemInstruction, "system");
  message(context, "user");
  w.end_array();
  w.key("max_output_tokens");
  w.integer(4096);
  w.key("model");
  w.string(model);
  // Either branch adds exactly one last member, and both "reasoning" and "store" sort after
  // "model", so the key order holds for every provider.
  if (provider == AiProvider::DeepSeek) {
    w.key("reasoning");
    w.begin_object();
    w.key("effort");
    w.string("none");
    w.end_object();
  } else {
    w.key("store");
    w.boolean(false);
  }
  w.end_object();
  return out;
}

std::string resolve_against_base(std::string_view base, std::string_view name) {
  std::string out(base);
  out += name;
  return out;
}

// The phrase comes from this table and not from the reply, so no provider wording gets into the
// message. The returned views point at literals and stay valid.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

// A status missing from the table still gives a full sentence, for example "The AI provider
// rejected the request (HTTP 520 <unknown status code>)".
std::string provider_rejection_text(std::uint16_t status) {
  std::string text = "The AI provider rejected the request (HTTP ";
  text += std::to_string(status);
  text += ' ';
  text += reason_phrase(status);
  text += ')';
  return text;
}

Result<std::string> parse_ai_response(std::span<const std::uint8_t> body) {
  Result<json::Value> parsed = json::parse_json_value(body);
  if (!parsed) return fail_with(kInvalidResponse);
  const json::Value* output = parsed->find("output");
  if (output == nullptr || output->as_array() == nullptr)
    return fail("The AI provider returned no answer");

  std::string joined;
  // A flag and not a test for an empty `joined`, so that an empty first part still gets its
  // separator: "" followed by "b" gives a line feed and then "b".
  bool first = true;
  auto collect = [&](const std::string& text) {
    if (!first) joined += '\n';
    joined += text;
    first = false;
  };
  // All or nothing: one item or part of an unknown kind fails the whole answer, and text collected
  // before it is dropped.
  for (const json::Value& item : *output->as_array()) {
    const std::string* type = string_member(item, "type");
    if (type == nullptr) return fail_with(kUnsupportedAction);
    // Skipped before the role check, so a reasoning item needs neither a role nor content.
    if (*type == "reasoning") continue;
    if (*type != "message") return fail_with(kUnsupportedAction);
    const std::string* role = string_member(item, "role");
    if (role == nullptr || *role != "assistant") return fail_with(kUnsupportedAction);
    const json::Value* content = item.find("content");
    if (content == nullptr || content->as_array() == nullptr) return fail_with(kInvalidResponse);
    for (const json::Value& part : *content->as_array()) {
      const std::string* part_type = string_member(part, "type");
      if (part_type == nullptr) return fail_with(kUnsupportedContent);
      // Picks the member that holds the text of this kind of part; null marks a kind that is not
      // supported.
      const char* member = *part_type == "output_text" ? "text"
                           : *part_type == "refusal"   ? "refusal"
                                                       : nullptr;
      if (member == nullptr) return fail_with(kUnsupportedContent);
      const std::string* text = string_member(part, member);
      if (text == nullptr) return fail_with(kInvalidResponse);
      collect(*text);
    }
  }
  // Reached with nothing collected when the output array is empty or holds only reasoning items,
  // and also when every part is blank. Trimming serves this test alone; the answer is returned
  // with its white space intact.
  if (trim_unicode_white_space(joined).empty())
    return fail("The AI provider returned no answer. Try a shorter prompt or a different model.");
  return joined;
}

std::vector<std::string> collect_model_ids(const json::Array& data) {
  std::vector<std::string> ids;
  for (const json::Value& element : data) {
    // An element without a string id, or with an id that `is_valid_model_id` refuses, is left out
    // and does not fail the list. Each id offered to the user can therefore be saved again as a
    // model.
    const std::string* id = string_member(element, "id");
    if (id != nullptr && is_valid_model_id(*id)) ids.push_back(*id);
  }
  return ids;
}

Result<records::ConnectionTest> parse_model_list(std::span<const std::uint8_t> body) {
  Result<json::Value> parsed = json::parse_json_value(body);
  if (!parsed) return fail_with(kInvalidModelList);
  const json::Value* data = parsed->find("data");
  // Valid JSON without a "data" array is a result, not a failure: not authenticated and no models.
  // Only a body that is not JSON fails. An empty array still counts as authenticated.
  if (data == nullptr || data->as_array() == nullptr) return records::ConnectionTest{false, {}};
  std::vector<std::string> models = collect_model_ids(*data->as_array());
  // `std::unique` removes only neighbouring repeats, so the sort has to come first: b, a, b
  // becomes a, b, b and then a, b.
  std::sort(models.begin(), models.end());
  models.erase(std::unique(models.begin(), models.end()), models.end());
  return records::ConnectionTest{true, std::move(models)};
}

Result<std::shared_ptr<http::HttpClient>> build_ai_http_client(
    const runtime::Executor& executor, std::chrono::milliseconds total_limit) {
  http::HttpClientSettings settings;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.request_timeout = total_limit;
  settings.use_proxy = false;
#ifdef PELNIX_TEST_SEAMS
  {
    // The lock covers the copy of the string only and is released before the client is made.
    std::lock_guard g(g_authority_mutex);
    settings.test_trusted_ca_file = g_test_authority;
  }
#endif
  auto made = http::HttpClient::create(executor, std::move(settings));
  if (!made) return fail("Could not start the provider connection");
  return std::move(*made);
}

Result<http::HttpRequest> build_ai_request(AiProvider provider,
                                           std::shared_ptr<http::HttpClient> http,
                                           std::string_view base, std::string_view model,
                                           const SecretString& key, std::string_view context) {
  // Both checks come before the request exists, so a refused key is never put into a header. The
  // prefix test is case-sensitive, which suits the normalised base address, whose scheme is in
  // lower case.
  if (!base.starts_with("https://") || !is_header_value(key.view()))
    return fail("Could not build the AI provider request");
  http::HttpRequest request(std::move(http), http::HttpMethod::Post,
                            resolve_against_base(base, "responses"));
  request.json_body(build_ai_request_body(provider, model, context));
  request.bearer(key.view());
  // The key goes with the answer: no kept connection or curl handle holds it afterwards.
  request.close_after();
  return request;
}

runtime::awaitable<Result<http::Bytes>> map_provider_error(http::HttpResponse& response) {
  const std::uint16_t status = response.status();
  // Anything outside 200 to 299 is a rejection, an unfollowed redirect such as 302 included. The
  // body is not read in that case, so the provider's own error text is not passed on.
  if (status < 200 || status > 299) co_return fail(provider_rejection_text(status));
  Result<http::Bytes> body = co_await client::read_body_limited(response, kProviderBodyCap);
  if (body) co_return std::move(*body);
  const auto* cause = body.error().find<client::ApiError>();
  // An InvalidResponse from the limited read is taken to mean that the body passed the cap of
  // 524,288 bytes. Any other cause, or an error without an ApiError in it, is reported as an
  // interruption.
  bool too_large =
      cause != nullptr && std::holds_alternative<client::ApiError::InvalidResponse>(cause->kind);
  co_return fail(too_large ? "The AI provider response was too large"
                           : "The AI provider response was interrupted");
}

// The coroutine keeps only a reference to `key`, whereas `base` is copied into its frame. The
// caller must keep the key alive while this runs.
runtime::awaitable<Result<records::ConnectionTest>> fetch_model_list(runtime::Executor executor,
                                                                     std::string base,
                                                                     const SecretString& key) {
  PELNIX_CO_TRY_ASSIGN(http, build_ai_http_client(executor, kTestTimeLimit));
  if (!base.starts_with("https://") || !is_header_value(key.view()))
    co_return fail("Could not build the AI provider request");
  http::HttpRequest request(std::move(http), http::HttpMethod::Get,
                            resolve_against_base(base, "models"));
  request.bearer(key.view());
  request.close_after();
  PELNIX_CO_TRY_ASSIGN(sent, co_await send_to_provider(std::move(request)));
  const std::uint16_t status = sent.status();
  // Has to come before `map_provider_error`, which would turn these three statuses into
  // rejections. A 401 is not among them and ends as "rejected the request (HTTP 401
  // Unauthorized)".
  if (status == 404 || status == 405 || status == 501) co_return records::ConnectionTest{false, {}};
  PELNIX_CO_TRY_ASSIGN(body, co_await map_provider_error(sent));
  co_return parse_model_list(body);
}

// Each step returns early with its own failure, so the parser sees only a complete body that came
// with a 2xx status. As in `fetch_model_list`, `key` is held by reference and has to outlive the
// call.
runtime::awaitable<Result<std::string>> ask_provider(runtime::Executor executor,
                                                     AiProvider provider, std::string base,
                                                     std::string model, const SecretString& key,
                                                     std::string context) {
  PELNIX_CO_TRY_ASSIGN(http, build_ai_http_client(executor, kSendTimeLimit));
  PELNIX_CO_TRY_ASSIGN(built,
                       build_ai_request(provider, std::move(http), base, model, key, context));
  http::HttpRequest request = std::move(built);
  PELNIX_CO_TRY_ASSIGN(sent, co_await send_to_provider(std::move(request)));
  // `sent` must stay a named local here: the body is read through a reference to it while this
  // coroutine is suspended.
  PELNIX_CO_TRY_ASSIGN(body, co_await map_provider_error(sent));
  co_return parse_ai_response(body);
}

}  // namespace pelnix::assistant
