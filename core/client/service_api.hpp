#pragma once

// One typed function per endpoint of the chat service: each builds its route (with its query,
// headers and body), sends the request and maps the answer to a record of core/records, or to
// nothing where only the status counts. Every route Pelnix sends to the service is one of these,
// but for the profile reads, whose caps and time limits their callers choose (profiles.hpp), and
// the LAN credential (lan_credential.hpp).
//
//   const records::SendMessage message{nonce, text, std::nullopt};
//   PELNIX_CO_TRY_VOID(co_await client::post_message(chat->api, conversation, message));
//
// Each function builds its request when it is called, so its arguments need not outlive the call:
// the awaitable it returns holds the request and sends it when awaited. A function that answers
// Result<> takes any 2xx answer as success and leaves its body unread. Every failure is that of
// send_checked or request_json (api_client.hpp): an Error whose cause is an ApiError, Rejected
// with the service's "error" text, Network or InvalidResponse; a reply that its record's reader
// refuses is InvalidResponse. The client must carry the bearer token for every endpoint but
// register and login.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/chat_requests.hpp"
#include "core/records/profiles.hpp"
#include "core/records/receipts.hpp"
#include "core/records/transfers.hpp"
#include "core/records/users.hpp"
#include "core/runtime/asio.hpp"
#include "core/util/error.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::client {

class ApiClient;  // api_client.hpp

// --- Sign-in ----------------------------------------------------------------------------------

// POST "/v1/register" and POST "/v1/login" with the credentials: the session they open (the
// account and its bearer token). The body, which holds the password, is built in the call, so
// the caller may clear the credentials before awaiting; the reply, which holds the token, is
// wiped once read. A reply that is no session is InvalidResponse.
runtime::awaitable<Result<records::Session>> post_register(const ApiClient& api,
                                                           const records::Credentials& credentials);
runtime::awaitable<Result<records::Session>> post_login(const ApiClient& api,
                                                        const records::Credentials& credentials);

// DELETE "/v1/session": revokes the client's token on the service.
runtime::awaitable<Result<>> delete_session(const ApiClient& api);

// --- The account's profile -------------------------------------------------------------------

// PUT "/v1/profiles/me/bio" with the account's new bio.
runtime::awaitable<Result<>> put_bio(const ApiClient& api, const records::BioUpdate& update);

// Which of the account's two profile images put_profile_image replaces.
enum class ProfileImageSlot { Avatar, Cover };

// PUT "/v1/profiles/me/images/avatar" (or ".../cover") with the prepared PNG as "image/png".
runtime::awaitable<Result<>> put_profile_image(const ApiClient& api, ProfileImageSlot slot,
                                               std::string png);

// --- Users and contacts -----------------------------------------------------------------------

// GET "/v1/users/<handle>": the account with that handle. `handle` is one that the handle rule
// accepts, normalized (records/handles.hpp).
runtime::awaitable<Result<records::User>> fetch_user(const ApiClient& api, std::string_view handle);

// POST "/v1/contacts": asks the account `request.user_id` to become a contact.
runtime::awaitable<Result<>> post_contact(const ApiClient& api,
                                          const records::ContactRequest& request);

// POST "/v1/contacts/<user>/decision": accepts or declines that account's request.
runtime::awaitable<Result<>> post_contact_decision(const ApiClient& api, const Uuid& user,
                                                   const records::ContactResponse& decision);

// DELETE "/v1/contacts/<user>": removes the contact.
runtime::awaitable<Result<>> delete_contact(const ApiClient& api, const Uuid& user);

// PUT "/v1/contacts/<user>": replaces the account's notes on the contact.
runtime::awaitable<Result<>> put_contact_notes(const ApiClient& api, const Uuid& user,
                                               const records::ContactNotes& notes);

// --- Conversations and group invites ----------------------------------------------------------

// POST "/v1/conversations": the new conversation's id.
runtime::awaitable<Result<records::ConversationCreated>> post_conversation(
    const ApiClient& api, const records::ConversationRequest& request);

// POST "/v1/conversations/<conversation>/invite", no body: a new invite code to the group.
runtime::awaitable<Result<records::GroupInvite>> post_group_invite(const ApiClient& api,
                                                                   const Uuid& conversation);

// POST "/v1/group-invites/preview": what the invite code leads to.
runtime::awaitable<Result<records::GroupInvitePreview>> post_invite_preview(
    const ApiClient& api, const records::GroupCode& code);

// POST "/v1/group-invites/join": joins the group of the invite code; the group's id.
runtime::awaitable<Result<records::ConversationCreated>> post_invite_join(
    const ApiClient& api, const records::GroupCode& code);

// --- Messages and read state ------------------------------------------------------------------

// POST "/v1/conversations/<conversation>/messages": sends the message.
runtime::awaitable<Result<>> post_message(const ApiClient& api, const Uuid& conversation,
                                          const records::SendMessage& message);

// DELETE "/v1/conversations/<conversation>/messages/<seq>": recalls the account's message,
// when the service still allows it.
runtime::awaitable<Result<>> delete_message(const ApiClient& api, const Uuid& conversation,
                                            std::int64_t seq);

// POST "/v1/conversations/<conversation>/ai-replies": publishes an AI reply to the conversation.
runtime::awaitable<Result<>> post_ai_reply(const ApiClient& api, const Uuid& conversation,
                                           const records::PublishAiReply& reply);

// POST "/v1/conversations/<conversation>/read?latest=true": carries the read update; the
// service's answer (its latest receipt).
runtime::awaitable<Result<records::ReadResult>> post_read_update(const ApiClient& api,
                                                                 const Uuid& conversation,
                                                                 const records::ReadUpdate& update);

// PUT "/v1/read-receipts": whether the account sends read receipts.
runtime::awaitable<Result<>> put_read_receipts(const ApiClient& api,
                                               const records::ReceiptsSetting& setting);

// --- Sync -------------------------------------------------------------------------------------

// GET "/v1/sync?after=<after>&recall_after=<recall_after>&delivery_acks=true": the page's JSON
// as it came, at most kResultCap bytes, for the sync pass to read (records/sync_page_text.hpp).
// Every page carries the whole directory, so the pass hands back the last page's body as `into`
// and the next one is read over the same memory (through a larger receive buffer);
// `unchanged`, when given, gets how many bytes from its start are the last page's.
runtime::awaitable<Result<std::vector<std::uint8_t>>> fetch_sync_page(
    const ApiClient& api, std::int64_t after, std::int64_t recall_after,
    std::vector<std::uint8_t> into = {}, std::size_t* unchanged = nullptr);

// POST "/v1/sync/ack" with the delivery batches, within 3 seconds. A 404 (batches the service no
// longer holds) counts as taken: success.
runtime::awaitable<Result<>> post_sync_ack(const ApiClient& api, const records::DeliveryAck& ack);

// --- Files ------------------------------------------------------------------------------------

// POST "/v1/conversations/<conversation>/uploads" with the attachment: starts its upload, or
// asks where it stands; what the service holds of the file.
runtime::awaitable<Result<records::UploadProgress>> post_upload(
    const ApiClient& api, const Uuid& conversation, const records::Attachment& attachment);

// PUT "/v1/files/<file>/chunks/<offset>" with the chunk as "application/octet-stream", limited
// by stalls and sent once (http_client.hpp): what the service holds of the file after it.
runtime::awaitable<Result<records::UploadProgress>> put_chunk(const ApiClient& api,
                                                              const Uuid& file,
                                                              std::uint64_t offset,
                                                              std::string bytes);

// POST "/v1/files/<file>/complete", no body: ends the upload, which posts its message.
runtime::awaitable<Result<>> post_upload_complete(const ApiClient& api, const Uuid& file);

// GET "/v1/files/<file>/chunks/<offset>", limited by stalls and sent once: exactly `length`
// bytes of the file from `offset`; an answer of any other length is InvalidResponse.
runtime::awaitable<Result<std::vector<std::uint8_t>>> fetch_chunk(const ApiClient& api,
                                                                  const Uuid& file,
                                                                  std::uint64_t offset,
                                                                  std::size_t length);

// DELETE "/v1/files/<file>": removes the account's unfinished upload. A 404 (the upload's start
// never reached the service, so it holds nothing) counts as removed: success.
runtime::awaitable<Result<>> delete_upload(const ApiClient& api, const Uuid& file);

}  // namespace pelnix::client
