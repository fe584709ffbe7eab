/*
 * Sends the requests for sign-in, profiles, contacts, conversations, messages, sync and files. The
 * public functions choose the method, route and body, then hand the request to a helper that
 * decides what success means: a bare 2xx status, a tolerated rejection, a decoded record or an
 * exact number of bytes. No state is kept here between calls, so an order such as starting an
 * upload, sending its chunks and completing it is the caller's to keep. Failures travel back as an
 * Error that callers can search for its ApiError.
 */
#include "core/client/service_api.hpp"

#include <chrono>
#include <span>
#include <utility>

#include "core/client/api_client.hpp"
#include "core/util/secure_zero.hpp"

namespace pelnix::client {

namespace {

using http::HttpMethod;
using http::HttpRequest;
using runtime::awaitable;

// Deleting a contact and setting its notes share this bare route and differ by HTTP method; a
// decision adds its own suffix.
std::string contact_route(const Uuid& user) {
  return "/v1/contacts/" + user.to_string();
}

std::string conversation_route(const Uuid& conversation) {
  return "/v1/conversations/" + conversation.to_string();
}

std::string file_route(const Uuid& file) {
  return "/v1/files/" + file.to_string();
}

// Uploads and downloads both use this route, so a chunk is addressed the same way in either
// direction. Offset 4096 gives "/v1/files/<id>/chunks/4096".
std::string chunk_route(const Uuid& file, std::uint64_t offset) {
  return file_route(file) + "/chunks/" + std::to_string(offset);
}

// Takes the request by value and returns it, so a request and its body can be built inside one
// expression. The body is moved, not copied.
HttpRequest with_json(HttpRequest request, std::string body) {
  request.json_body(std::move(body));
  return request;
}

// Any 2xx answer, its body unread.
awaitable<Result<>> send_for_status(HttpRequest request) {
  // A status outside 200 to 299 arrives as an error from send_checked and leaves the coroutine
  // here.
  PELNIX_CO_TRY_VOID(co_await send_checked(std::move(request)));
  co_return Result<>{};
}

// Any 2xx answer, or a rejection with `status`, which means the same here.
awaitable<Result<>> send_allowing(HttpRequest request, std::uint16_t status) {
  Result<http::HttpResponse> sent = co_await send_checked(std::move(request));
  // With 404 as `status`, a 404 becomes success, while a 403 is returned as it is. A network
  // failure holds no rejection, so it never matches and is returned too.
  if (!sent && !is_rejected_with(sent.error(), status))
    co_return std::unexpected(std::move(sent).error());
  co_return Result<>{};
}

// The session reply holds the bearer token: the bytes are wiped once read.
awaitable<Result<records::Session>> read_session(HttpRequest request) {
  PELNIX_CO_TRY_ASSIGN(reply, co_await fetch_json_reply(std::move(request)));
  Result<records::Session> read =
      records::session_from_json(std::span<const std::uint8_t>(reply.data(), reply.size()));
  // Cleared before the result is tested, so a reply that could not be decoded is wiped as well.
  // The decoded session is a separate value and still holds what the caller needs.
  secure_clear(reply);
  // The decoder's own complaint is dropped; the caller sees the same failure as for any other
  // malformed answer.
  if (!read) co_return std::unexpected(to_error(ApiError::invalid_response()));
  co_return std::move(*read);
}

awaitable<Result<http::Bytes>> read_exactly(HttpRequest request, std::size_t length) {
  PELNIX_CO_TRY_ASSIGN(response, co_await send_checked(std::move(request)));
  // The expected length doubles as the cap, so a longer body is refused while it is being read
  // instead of being collected in full.
  PELNIX_CO_TRY_ASSIGN(body, co_await read_body_limited(response, length));
  // Catches the short case: with a length of 4096, a body of 4095 bytes passes the cap but is
  // InvalidResponse here.
  if (body.size() != length) co_return std::unexpected(to_error(ApiError::invalid_response()));
  co_return std::move(body);
}

// Gives request_json a decoder with one fixed signature for a span of bytes.
Result<records::User> read_user(std::span<const std::uint8_t> body) {
  return records::parse_user(body);
}

// Starting an upload and sending a chunk both decode their answers with this, so a caller handles
// progress the same way after either.
Result<records::UploadProgress> read_progress(std::span<const std::uint8_t> body) {
  return records::upload_progress_from_json(body);
}

}  // namespace

// --- Sign-in ----------------------------------------------------------------------------------

awaitable<Result<records::Session>> post_register(const ApiClient& api,
                                                  const records::Credentials& credentials) {
  // This is not itself a coroutine: the credentials are turned into JSON before it returns, so
  // they need not outlive the call while the awaitable is pending.
  return read_session(with_json(build_api_request(api, HttpMethod::Post, "/v1/register"),
                                records::credentials_to_json(credentials)));
}

awaitable<Result<records::Session>> post_login(const ApiClient& api,
                                               const records::Credentials& credentials) {
  // The answer takes the same path as a registration's, including the wiping of its bytes.
  return read_session(with_json(build_api_request(api, HttpMethod::Post, "/v1/login"),
                                records::credentials_to_json(credentials)));
}

awaitable<Result<>> delete_session(const ApiClient& api) {
  // No status is forgiven here: a 401 for a session that is already invalid comes back as an
  // error, which the caller can recognise with is_session_expired.
  return send_for_status(build_api_request(api, HttpMethod::Delete, "/v1/session"));
}

// --- The account's profile -------------------------------------------------------------------

awaitable<Result<>> put_bio(const ApiClient& api, const records::BioUpdate& update) {
  return send_for_status(with_json(build_api_request(api, HttpMethod::Put, "/v1/profiles/me/bio"),
                                   records::bio_update_to_json(update)));
}

awaitable<Result<>> put_profile_image(const ApiClient& api, ProfileImageSlot slot,
                                      std::string png) {
  // Any slot other than Cover selects the avatar, so a new slot value would need its own case
  // here.
  const std::string route = std::string("/v1/profiles/me/images/") +
                            (slot == ProfileImageSlot::Cover ? "cover" : "avatar");
  HttpRequest request = build_api_request(api, HttpMethod::Put, route);
  // The image is the raw body, not JSON, and is labelled with the type that fetch_profile_image
  // later demands. It is moved in to avoid copying a large buffer.
  request.body(std::move(png), "image/png");
  return send_for_status(std::move(request));
}

// --- Users and contacts -----------------------------------------------------------------------

awaitable<Result<records::User>> fetch_user(const ApiClient& api, std::string_view handle) {
  const std::string route = "/v1/users/" + std::string(handle);
  return request_json(build_api_request(api, HttpMethod::Get, route), read_user);
}

awaitable<Result<>> post_contact(const ApiClient& api, const records::ContactRequest& request) {
  return send_for_status(with_json(build_api_request(api, HttpMethod::Post, "/v1/contacts"),
                                   records::contact_request_to_json(request)));
}

awaitable<Result<>> post_contact_decision(const ApiClient& api, const Uuid& user,
                                          const records::ContactResponse& decision) {
  // The user goes in the route and the answer to the request in the body, so one route serves
  // every possible decision.
  const std::string route = contact_route(user) + "/decision";
  return send_for_status(with_json(build_api_request(api, HttpMethod::Post, route),
                                   records::contact_response_to_json(decision)));
}

awaitable<Result<>> delete_contact(const ApiClient& api, const Uuid& user) {
  // Unlike delete_upload, this reports a 404 as a failure.
  return send_for_status(build_api_request(api, HttpMethod::Delete, contact_route(user)));
}

awaitable<Result<>> put_contact_notes(const ApiClient& api, const Uuid& user,
                                      const records::ContactNotes& notes) {
  return send_for_status(with_json(build_api_request(api, HttpMethod::Put, contact_route(user)),
                                   records::contact_notes_to_json(notes)));
}

// --- Conversations and group invites ----------------------------------------------------------

awaitable<Result<records::ConversationCreated>> post_conversation(
    const ApiClient& api, const records::ConversationRequest& request) {
  // Joining by invite decodes the same record, so callers can treat a created and a joined
  // conversation alike.
  return request_json(with_json(build_api_request(api, HttpMethod::Post, "/v1/conversations"),
                                records::conversation_request_to_json(request)),
                      records::conversation_created_from_json);
}

awaitable<Result<records::GroupInvite>> post_group_invite(const ApiClient& api,
                                                          const Uuid& conversation) {
  const std::string route = conversation_route(conversation) + "/invite";
  // A POST without a body: the conversation in the route is all the service is told.
  return request_json(build_api_request(api, HttpMethod::Post, route),
                      records::group_invite_from_json);
}

awaitable<Result<records::GroupInvitePreview>> post_invite_preview(const ApiClient& api,
                                                                   const records::GroupCode& code) {
  // The code travels in the JSON body, not in the route, so it does not become part of the URL.
  // Joining sends the same body to a different route.
  return request_json(
      with_json(build_api_request(api, HttpMethod::Post, "/v1/group-invites/preview"),
                records::group_code_to_json(code)),
      records::group_invite_preview_from_json);
}

awaitable<Result<records::ConversationCreated>> post_invite_join(const ApiClient& api,
                                                                 const records::GroupCode& code) {
  return request_json(with_json(build_api_request(api, HttpMethod::Post, "/v1/group-invites/join"),
                                records::group_code_to_json(code)),
                      records::conversation_created_from_json);
}

// --- Messages and read state ------------------------------------------------------------------

awaitable<Result<>> post_message(const ApiClient& api, const Uuid& conversation,
                                 const records::SendMessage& message) {
  const std::string route = conversation_route(conversation) + "/messages";
  // The answer body is not read, so the caller learns that the message was accepted but not, for
  // example, which sequence number it received.
  return send_for_status(with_json(build_api_request(api, HttpMethod::Post, route),
                                   records::send_message_to_json(message)));
}

awaitable<Result<>> delete_message(const ApiClient& api, const Uuid& conversation,
                                   std::int64_t seq) {
  // The sequence number is written in decimal: 42 ends the route with "/messages/42". It is
  // combined with the conversation, so the caller must pass the pair that belongs together.
  const std::string route = conversation_route(conversation) + "/messages/" + std::to_string(seq);
  return send_for_status(build_api_request(api, HttpMethod::Delete, route));
}

awaitable<Result<>> post_ai_reply(const ApiClient& api, const Uuid& conversation,
                                  const records::PublishAiReply& reply) {
  const std::string route = conversation_route(conversation) + "/ai-replies";
  return send_for_status(with_json(build_api_request(api, HttpMethod::Post, route),
                                   records::publish_ai_reply_to_json(reply)));
}

awaitable<Result<records::ReadResult>> post_read_update(const ApiClient& api,
                                                        const Uuid& conversation,
                                                        const records::ReadUpdate& update) {
  // Built step by step because this request needs a query parameter as well as a JSON body, which
  // with_json alone does not add.
  HttpRequest request =
      build_api_request(api, HttpMethod::Post, conversation_route(conversation) + "/read");
  request.query("latest", "true");
  request.json_body(records::read_update_to_json(update));
  return request_json(std::move(request), records::parse_read_result);
}

awaitable<Result<>> put_read_receipts(const ApiClient& api,
                                      const records::ReceiptsSetting& setting) {
  return send_for_status(with_json(build_api_request(api, HttpMethod::Put, "/v1/read-receipts"),
                                   records::receipts_setting_to_json(setting)));
}

// --- Sync -------------------------------------------------------------------------------------

awaitable<Result<http::Bytes>> fetch_sync_page(const ApiClient& api, std::int64_t after,
                                               std::int64_t recall_after,
                                               std::vector<std::uint8_t> into,
                                               std::size_t* unchanged) {
  HttpRequest request = build_api_request(api, HttpMethod::Get, "/v1/sync");
  // Both positions are sent even when they are 0. With after 120 and recall_after 7 the query
  // holds after=120, recall_after=7 and delivery_acks=true.
  request.query("after", std::to_string(after))
      .query("recall_after", std::to_string(recall_after))
      .query("delivery_acks", "true")
      .large_answer();
  // The page is returned as undecoded bytes. The buffer is moved in, while `unchanged` is passed
  // on as a pointer, so what it points to must stay alive until the awaitable has finished.
  return fetch_json_reply(std::move(request), std::move(into), unchanged);
}

awaitable<Result<>> post_sync_ack(const ApiClient& api, const records::DeliveryAck& ack) {
  HttpRequest request = build_api_request(api, HttpMethod::Post, "/v1/sync/ack");
  request.json_body(records::delivery_ack_to_json(ack));
  // A short limit for this request alone, so a slow acknowledgement cannot hold its caller for the
  // client's usual time.
  request.timeout(std::chrono::seconds(3));
  // A 404 counts as done; a time-out or another rejection is still returned for the caller to
  // judge.
  return send_allowing(std::move(request), 404);
}

// --- Files ------------------------------------------------------------------------------------

awaitable<Result<records::UploadProgress>> post_upload(const ApiClient& api,
                                                       const Uuid& conversation,
                                                       const records::Attachment& attachment) {
  const std::string route = conversation_route(conversation) + "/uploads";
  // The attachment's description is sent here, not its content; the content follows through
  // put_chunk under a file id.
  return request_json(with_json(build_api_request(api, HttpMethod::Post, route),
                                records::attachment_to_json(attachment)),
                      read_progress);
}

awaitable<Result<records::UploadProgress>> put_chunk(const ApiClient& api, const Uuid& file,
                                                     std::uint64_t offset, std::string bytes) {
  HttpRequest request = build_api_request(api, HttpMethod::Put, chunk_route(file, offset));
  // The chunk is moved into the request, so a caller that may send it again must keep or reread
  // its own copy.
  request.body(std::move(bytes), "application/octet-stream");
  // A chunk takes long on a slow link, and a failed one is the caller's to send again or not.
  request.limit_stalls().send_once();
  return request_json(std::move(request), read_progress);
}

awaitable<Result<>> post_upload_complete(const ApiClient& api, const Uuid& file) {
  // A 2xx status is the only confirmation given; the answer carries no progress record back to the
  // caller.
  return send_for_status(build_api_request(api, HttpMethod::Post, file_route(file) + "/complete"));
}

awaitable<Result<http::Bytes>> fetch_chunk(const ApiClient& api, const Uuid& file,
                                           std::uint64_t offset, std::size_t length) {
  HttpRequest request = build_api_request(api, HttpMethod::Get, chunk_route(file, offset));
  // A chunk takes long on a slow link, and a failed one is the caller's to fetch again or not.
  request.limit_stalls().send_once();
  // The caller must ask for the exact size of the chunk, including a shorter last one: for a
  // 10000-byte file in chunks of 4096, the chunk at offset 8192 needs a length of 1808.
  return read_exactly(std::move(request), length);
}

awaitable<Result<>> delete_upload(const ApiClient& api, const Uuid& file) {
  // A 404 means there is nothing left to delete, so repeating the call after a lost answer can
  // still succeed.
  return send_allowing(build_api_request(api, HttpMethod::Delete, file_route(file)), 404);
}

}  // namespace pelnix::client
