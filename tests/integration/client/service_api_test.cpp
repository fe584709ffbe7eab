// The endpoints of service_api.hpp against the stand-in service: what each puts on the wire
// (method, route, query, content type, body, bearer token), as its request log records it, and
// how each maps the answer, the statuses it takes for success included.

#include "core/client/service_api.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/client/api_client.hpp"
#include "core/records/messages.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/unit/runtime/test_support.hpp"

namespace pelnix::client {
namespace {

using runtime::awaitable;
using runtime::testing::run_sync;
using testing::LoggedRequest;

// Calls the client's endpoint functions one after another against a fake service and checks two
// sides of each: the request as the service logged it, and the value or error that came back. The
// fixture registers two accounts, ann and ben, whose clients carry their tokens, since contacts,
// messages and files need two parties. Calls block through run, and sent then takes the logged
// request and empties the log. A test must therefore look at a request before the next sent, and
// must clear the log itself after a call it does not inspect.
constexpr const char* kJson = "application/json";

// "hello" and its SHA-256.
const std::string kHello = "hello";
const std::string kHelloSha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Holds the two signed-in clients and their sessions. The accounts are made anew for each test, so
// a test may revoke a token or delete a contact without disturbing another.
class ServiceApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two registrations stay in the log on purpose: SignInAndSignOut inspects them. The other
    // tests are not disturbed, because sent filters by route and method.
    ann_session = signed_up("ann", ann);
    ben_session = signed_up("ben", ben);
    // signed_up can only record a failure, not stop the test. This assertion does, so test bodies
    // may dereference ann and ben without a check.
    ASSERT_TRUE(ann && ben);
  }

  // Turns an endpoint's coroutine into a blocking call. The call has finished when run returns,
  // which is why the log can be read right after it and keeps the order of the calls.
  template <class T>
  T run(awaitable<T> call) {
    return run_sync(rt.executor(), std::move(call));
  }

  // A new account, registered through post_register, and its client with the token.
  records::Session signed_up(const std::string& handle, std::optional<ApiClient>& api) {
    Result<ApiClient> made = new_api_client(rt.executor(), service.url());
    // An EXPECT with an early return, because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(made);
    if (!made) return {};
    const records::Credentials credentials{handle, "pelnix-" + handle + "-pw"};
    Result<records::Session> session = run(post_register(*made, credentials));
    EXPECT_TRUE(session) << session.error().describe();
    if (!session) return {};
    // The token is set before the client moves into the fixture, so later calls through it are
    // authorized. Registration itself went out without one.
    made->set_token(session->token);
    api.emplace(std::move(*made));
    return *session;
  }

  // The one request of `method` on `path` that reached the service since the last look.
  LoggedRequest sent(const std::string& method, const std::string& path) {
    std::vector<LoggedRequest> log = service.requests(path, method);
    // Clears the whole log, not just the matching entries. Requests to other routes that a test
    // still wants to see must be read before this call.
    service.clear_requests();
    EXPECT_EQ(log.size(), 1u) << method << " " << path;
    // With nothing logged the caller gets an empty request, whose comparisons then fail, instead
    // of reading the back of an empty vector.
    if (log.empty()) return {};
    return log.back();
  }

  // Compares the body as text, so the order of the keys, the escaping and fields written as null
  // are all pinned, not just the meaning of the JSON.
  static void expect_json(const LoggedRequest& request, const std::string& body) {
    EXPECT_EQ(request.query, "");
    EXPECT_EQ(request.header("content-type"), kJson);
    EXPECT_EQ(request.body, body);
  }

  // For requests without a body. The nullopt means that the content type header is absent, which
  // an empty header value would not satisfy.
  static void expect_bare(const LoggedRequest& request) {
    EXPECT_EQ(request.query, "");
    EXPECT_EQ(request.header("content-type"), std::nullopt);
    EXPECT_EQ(request.body, "");
  }

  // ann and ben as contacts, with their direct conversation.
  Uuid contacts_with_conversation() {
    // Both sides act under their own token: ann asks and names ben, then ben accepts and names
    // ann. The conversation comes last, once they are contacts.
    const records::ContactRequest asked{ben_session.user.id, ""};
    EXPECT_TRUE(run(post_contact(*ann, asked)));
    const records::ContactResponse accepted{true, std::nullopt};
    EXPECT_TRUE(run(post_contact_decision(*ben, ann_session.user.id, accepted)));
    const records::ConversationRequest direct =
        records::conversation_request::Direct{ben_session.user.id};
    Result<records::ConversationCreated> made = run(post_conversation(*ann, direct));
    EXPECT_TRUE(made) << made.error().describe();
    // Drops the traffic of this preparation, so that sent counts what the test itself puts on the
    // wire.
    service.clear_requests();
    return made ? made->id : Uuid{};
  }

  // ben's next sync page from the start, decoded.
  records::SyncPage ben_page() {
    // The endpoint returns the raw body, so decoding is a separate step here. The request stays in
    // the log, where the sync test picks it up afterwards.
    Result<std::vector<std::uint8_t>> body = run(fetch_sync_page(*ben, 0, 0));
    EXPECT_TRUE(body) << body.error().describe();
    if (!body) return {};
    Result<records::SyncPage> page = records::sync_page_from_json(*body);
    EXPECT_TRUE(page);
    return page ? *page : records::SyncPage{};
  }

  runtime::Runtime rt{2};
  testing::FakeService service;
  std::optional<ApiClient> ann;
  std::optional<ApiClient> ben;
  records::Session ann_session;
  records::Session ben_session;
};

TEST_F(ServiceApi, SignInAndSignOut) {
  std::vector<LoggedRequest> registered = service.requests("/v1/register", "POST");
  // One entry from each signed_up call in SetUp, ann's first because the calls ran one after the
  // other.
  ASSERT_EQ(registered.size(), 2u);
  expect_json(registered[0], R"({"handle":"ann","password":"pelnix-ann-pw"})");
  EXPECT_EQ(registered[0].header("authorization"), std::nullopt);
  service.clear_requests();

  // A separate client without a token, as signing in happens before there is one. Its session also
  // leaves ann's own token in use for the sign-out below.
  Result<ApiClient> anonymous = new_api_client(rt.executor(), service.url());
  ASSERT_TRUE(anonymous);
  const records::Credentials credentials{"ann", "pelnix-ann-pw"};
  Result<records::Session> again = run(post_login(*anonymous, credentials));
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(again->user, ann_session.user);
  EXPECT_EQ(again->token.size(), 64u);
  expect_json(sent("POST", "/v1/login"), R"({"handle":"ann","password":"pelnix-ann-pw"})");

  const records::Credentials wrong{"ann", "not-the-password"};
  Result<records::Session> refused = run(post_login(*anonymous, wrong));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_rejected_with(refused.error(), 401));
  // The refused login was logged too; left there, it would be counted by the next look at this
  // route.
  service.clear_requests();

  // A success status with a number where the token string belongs: the status check passes and
  // decoding has to refuse the body.
  service.add_fault(R"({"path":"/v1/login","status":200,"json":{"token":5}})");
  Result<records::Session> garbled = run(post_login(*anonymous, credentials));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "The service returned an invalid response.");
  service.clear_requests();

  ASSERT_TRUE(run(delete_session(*ann)));
  LoggedRequest revoked = sent("DELETE", "/v1/session");
  expect_bare(revoked);
  EXPECT_EQ(revoked.header("authorization"), "Bearer " + ann_session.token);
  // The client still holds the token that was just revoked, so the same call is now refused, and
  // that refusal has to be recognised as an expired session.
  Result<> twice = run(delete_session(*ann));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(is_session_expired(twice.error()));
}

TEST_F(ServiceApi, UsersContactsAndProfile) {
  Result<records::User> found = run(fetch_user(*ann, "ben"));
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_EQ(*found, ben_session.user);
  LoggedRequest lookup = sent("GET", "/v1/users/ben");
  expect_bare(lookup);
  EXPECT_EQ(lookup.header("authorization"), "Bearer " + ann_session.token);
  Result<records::User> nobody = run(fetch_user(*ann, "nobody"));
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(is_rejected_with(nobody.error(), 404));
  service.clear_requests();

  // The quotes in the greeting show that text is escaped when it is written into the body.
  const records::ContactRequest asked{ben_session.user.id, "Hi \"Ben\""};
  ASSERT_TRUE(run(post_contact(*ann, asked)));
  expect_json(sent("POST", "/v1/contacts"), R"({"user_id":")" + ben_session.user.id.to_string() +
                                                R"(","greeting":"Hi \"Ben\""})");
  // The same request while the first is still pending is a conflict, not a second request.
  Result<> repeated = run(post_contact(*ann, asked));
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(is_rejected_with(repeated.error(), 409));
  service.clear_requests();

  // The route names the other party: ben acts here, so it holds ann's id.
  const std::string ann_route = "/v1/contacts/" + ann_session.user.id.to_string();
  // The missing request id has to appear in the body as null rather than be left out.
  const records::ContactResponse accepted{true, std::nullopt};
  ASSERT_TRUE(run(post_contact_decision(*ben, ann_session.user.id, accepted)));
  expect_json(sent("POST", ann_route + "/decision"), R"({"accept":true,"request_id":null})");

  const records::ContactNotes notes{"from work", "desk 4"};
  ASSERT_TRUE(run(put_contact_notes(*ben, ann_session.user.id, notes)));
  expect_json(sent("PUT", ann_route), R"({"remark":"from work","contact_info":"desk 4"})");

  ASSERT_TRUE(run(delete_contact(*ben, ann_session.user.id)));
  expect_bare(sent("DELETE", ann_route));
  // The contact is already gone, and unlike delete_upload this call reports the 404 as an error.
  Result<> gone = run(delete_contact(*ben, ann_session.user.id));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is_rejected_with(gone.error(), 404));
  service.clear_requests();

  const records::BioUpdate bio{"Plays the oboe"};
  ASSERT_TRUE(run(put_bio(*ann, bio)));
  expect_json(sent("PUT", "/v1/profiles/me/bio"), R"({"bio":"Plays the oboe"})");

  // The stand-in checks the PNG itself; its refusal shows what was sent, and its own text comes
  // back.
  const std::string not_png = "\x89PNG not really";
  Result<> refused = run(put_profile_image(*ann, ProfileImageSlot::Cover, not_png));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_rejected_with(refused.error(), 400));
  // The service logs a request even when it refuses it, so the bytes and the content type can be
  // checked although the upload failed.
  LoggedRequest cover = sent("PUT", "/v1/profiles/me/images/cover");
  EXPECT_EQ(cover.query, "");
  EXPECT_EQ(cover.header("content-type"), "image/png");
  EXPECT_EQ(cover.body, not_png);
  // The fault answers 200 in place of the PNG check, so the same bytes now succeed. The body it
  // returns is no obstacle to that success.
  service.add_fault(R"({"path":"/v1/profiles/me/images/avatar","status":200,"json":{"id":"x"}})");
  ASSERT_TRUE(run(put_profile_image(*ann, ProfileImageSlot::Avatar, not_png)));
  EXPECT_EQ(sent("PUT", "/v1/profiles/me/images/avatar").header("content-type"), "image/png");
}

TEST_F(ServiceApi, ConversationsAndGroupInvites) {
  const Uuid direct = contacts_with_conversation();
  const records::ConversationRequest group =
      records::conversation_request::Group{"Oboes", {ben_session.user.id}};
  Result<records::ConversationCreated> made = run(post_conversation(*ann, group));
  ASSERT_TRUE(made) << made.error().describe();
  // A group with ben is a conversation of its own, even though ann and ben already have a direct
  // one.
  EXPECT_NE(made->id, direct);
  expect_json(sent("POST", "/v1/conversations"),
              R"({"kind":"group","title":"Oboes","contact_ids":[")" +
                  ben_session.user.id.to_string() + R"("]})");

  const std::string group_route = "/v1/conversations/" + made->id.to_string();
  Result<records::GroupInvite> invite = run(post_group_invite(*ann, made->id));
  ASSERT_TRUE(invite) << invite.error().describe();
  expect_bare(sent("POST", group_route + "/invite"));
  // Invites belong to groups; for the direct conversation the service answers with a conflict.
  Result<records::GroupInvite> of_direct = run(post_group_invite(*ann, direct));
  ASSERT_FALSE(of_direct);
  EXPECT_TRUE(is_rejected_with(of_direct.error(), 409));
  service.clear_requests();

  const records::GroupCode code{invite->code};
  // Preview and join send the same body, so one expected text serves both.
  const std::string code_body = R"({"code":")" + invite->code.to_string() + R"("})";
  Result<records::GroupInvitePreview> preview = run(post_invite_preview(*ben, code));
  ASSERT_TRUE(preview) << preview.error().describe();
  EXPECT_EQ(preview->id, made->id);
  EXPECT_EQ(preview->title, "Oboes");
  expect_json(sent("POST", "/v1/group-invites/preview"), code_body);

  Result<records::ConversationCreated> joined = run(post_invite_join(*ben, code));
  ASSERT_TRUE(joined) << joined.error().describe();
  // Joining leads to the group that was previewed, under the id ann was given when she created it.
  EXPECT_EQ(joined->id, made->id);
  expect_json(sent("POST", "/v1/group-invites/join"), code_body);

  // A freshly made random id, which no group has as its code.
  const records::GroupCode unknown{Uuid::new_v4()};
  Result<records::GroupInvitePreview> none = run(post_invite_preview(*ben, unknown));
  ASSERT_FALSE(none);
  EXPECT_TRUE(is_rejected_with(none.error(), 404));
}

TEST_F(ServiceApi, MessagesReadStateAndSync) {
  const Uuid direct = contacts_with_conversation();
  const std::string route = "/v1/conversations/" + direct.to_string();
  // The nonce is made by the caller and is random, so the expected body is built from the message.
  // A message that answers nothing carries a null reply_to.
  const records::SendMessage message{Uuid::new_v4(), "Lunch?", std::nullopt};
  ASSERT_TRUE(run(post_message(*ann, direct, message)));
  expect_json(sent("POST", route + "/messages"), R"({"nonce":")" + message.nonce.to_string() +
                                                     R"(","text":"Lunch?","reply_to":null})");

  records::SyncPage page = ben_page();
  LoggedRequest fetched = sent("GET", "/v1/sync");
  EXPECT_EQ(fetched.query, "after=0&recall_after=0&delivery_acks=true");
  EXPECT_EQ(fetched.body, "");
  ASSERT_EQ(page.messages.size(), 1u);
  EXPECT_EQ(page.messages[0].text, "Lunch?");
  // The batch id is needed for the acknowledgement below, so the test cannot go on without it.
  ASSERT_TRUE(page.delivery_batch);
  // Two different numbers, so that swapping the two positions would show: 7 has to arrive as after
  // and 3 as recall_after.
  Result<std::vector<std::uint8_t>> later = run(fetch_sync_page(*ben, 7, 3));
  ASSERT_TRUE(later);
  EXPECT_EQ(sent("GET", "/v1/sync").query, "after=7&recall_after=3&delivery_acks=true");

  const records::DeliveryAck ack{{*page.delivery_batch}};
  ASSERT_TRUE(run(post_sync_ack(*ben, ack)));
  expect_json(sent("POST", "/v1/sync/ack"),
              R"({"batches":[")" + page.delivery_batch->to_string() + R"("]})");
  // Batches the service no longer holds count as taken; any other refusal does not.
  service.add_fault(R"({"path":"/v1/sync/ack","status":404,"error":"No such batch"})");
  // The 404 is turned into success by the endpoint, so a caller repeating an acknowledgement is
  // not stopped by it.
  EXPECT_TRUE(run(post_sync_ack(*ben, ack)));
  service.add_fault(R"({"path":"/v1/sync/ack","status":503,"error":"Busy"})");
  Result<> busy = run(post_sync_ack(*ben, ack));
  ASSERT_FALSE(busy);
  // For the 503 the service's own sentence reaches the caller, not a general one.
  EXPECT_EQ(busy.error().message(), "Busy");
  service.clear_requests();

  // ann's own seq of the message, from her page.
  Result<std::vector<std::uint8_t>> own = run(fetch_sync_page(*ann, 0, 0));
  ASSERT_TRUE(own);
  Result<records::SyncPage> ann_page = records::sync_page_from_json(*own);
  ASSERT_TRUE(ann_page && ann_page->messages.size() == 1u);
  // Deleting takes ann's number for the message while the read update below takes ben's. They come
  // from separate pages and must not be exchanged.
  const std::int64_t sent_seq = ann_page->messages[0].seq;
  service.clear_requests();

  const records::ReadUpdate update{page.messages[0].seq, {}, std::nullopt};
  Result<records::ReadResult> read = run(post_read_update(*ben, direct, update));
  ASSERT_TRUE(read) << read.error().describe();
  // The answer is one of several shapes. Having read up to the newest message, ben gets Latest.
  EXPECT_TRUE(std::holds_alternative<records::read_result::Latest>(*read));
  LoggedRequest marked = sent("POST", route + "/read");
  // This endpoint has a query, so expect_json, which demands an empty one, cannot be used here.
  EXPECT_EQ(marked.query, "latest=true");
  EXPECT_EQ(marked.header("content-type"), kJson);
  EXPECT_EQ(marked.body, records::read_update_to_json(update));

  const records::ReceiptsSetting off{false};
  ASSERT_TRUE(run(put_read_receipts(*ben, off)));
  expect_json(sent("PUT", "/v1/read-receipts"), R"({"enabled":false})");

  const records::PublishAiReply reply{Uuid::new_v4(),
                                      records::AiProvider::DeepSeek,
                                      "Summary",
                                      1'700'000'000'000,
                                      {ben_session.user.id}};
  ASSERT_TRUE(run(post_ai_reply(*ann, direct, reply)));
  // The expected body comes from the records' own writer. What is checked is that the reply
  // travels unchanged; the layout of its fields is not pinned here.
  expect_json(sent("POST", route + "/ai-replies"), records::publish_ai_reply_to_json(reply));

  ASSERT_TRUE(run(delete_message(*ann, direct, sent_seq)));
  expect_bare(sent("DELETE", route + "/messages/" + std::to_string(sent_seq)));
  // A message already deleted gives a conflict, not a 404 and not a silent success.
  Result<> twice = run(delete_message(*ann, direct, sent_seq));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(is_rejected_with(twice.error(), 409));
}

TEST_F(ServiceApi, Files) {
  const Uuid direct = contacts_with_conversation();
  // Size and hash have to describe the bytes sent later: kHello has 5 bytes, and kHelloSha256 is
  // their digest.
  const records::Attachment attachment{Uuid::new_v4(), "note.txt", records::AttachmentKind::File,
                                       kHello.size(), kHelloSha256};
  const std::string file = "/v1/files/" + attachment.id.to_string();

  Result<records::UploadProgress> started = run(post_upload(*ann, direct, attachment));
  ASSERT_TRUE(started) << started.error().describe();
  // Nothing has been received yet and the upload is not finished.
  EXPECT_EQ(*started, (records::UploadProgress{0, false}));
  expect_json(sent("POST", "/v1/conversations/" + direct.to_string() + "/uploads"),
              records::attachment_to_json(attachment));

  Result<records::UploadProgress> put = run(put_chunk(*ann, attachment.id, 0, kHello));
  ASSERT_TRUE(put) << put.error().describe();
  // All 5 bytes are in, yet the flag stays false: finishing is a separate step, taken by
  // post_upload_complete below.
  EXPECT_EQ(*put, (records::UploadProgress{5, false}));
  LoggedRequest chunk = sent("PUT", file + "/chunks/0");
  EXPECT_EQ(chunk.query, "");
  EXPECT_EQ(chunk.header("content-type"), "application/octet-stream");
  EXPECT_EQ(chunk.body, kHello);
  // The service now holds 5 bytes, so a chunk for offset 0 no longer fits and is refused as a
  // conflict.
  Result<records::UploadProgress> misplaced = run(put_chunk(*ann, attachment.id, 0, kHello));
  ASSERT_FALSE(misplaced);
  EXPECT_TRUE(is_rejected_with(misplaced.error(), 409));
  service.clear_requests();

  ASSERT_TRUE(run(post_upload_complete(*ann, attachment.id)));
  expect_bare(sent("POST", file + "/complete"));

  // ben can fetch what ann uploaded once it is complete, as a member of the conversation it was
  // shared in.
  Result<std::vector<std::uint8_t>> fetched = run(fetch_chunk(*ben, attachment.id, 0, 5));
  ASSERT_TRUE(fetched) << fetched.error().describe();
  EXPECT_EQ(std::string(fetched->begin(), fetched->end()), kHello);
  expect_bare(sent("GET", file + "/chunks/0"));
  // Offset 1 and length 4 of "hello" give the last four letters, "ello".
  Result<std::vector<std::uint8_t>> tail = run(fetch_chunk(*ben, attachment.id, 1, 4));
  ASSERT_TRUE(tail);
  EXPECT_EQ(std::string(tail->begin(), tail->end()), "ello");
  // Fewer bytes than asked for, or more, is no chunk of this file.
  for (std::size_t length : {std::size_t{4}, std::size_t{6}}) {
    // The length never travels: the request checked above has no query and just the offset in its
    // route. The service answers with 5 bytes, and the client itself finds that 4 or 6 does not
    // match.
    Result<std::vector<std::uint8_t>> wrong = run(fetch_chunk(*ben, attachment.id, 0, length));
    ASSERT_FALSE(wrong) << length;
    EXPECT_EQ(wrong.error().message(), "The service returned an invalid response.");
  }
  service.clear_requests();

  // An unfinished upload is removed; one that never reached the service counts as removed; a
  // shared one stays, with the service's refusal.
  const records::Attachment other{Uuid::new_v4(), "other.txt", records::AttachmentKind::File,
                                  kHello.size(), kHelloSha256};
  ASSERT_TRUE(run(post_upload(*ann, direct, other)));
  service.clear_requests();
  const std::string other_file = "/v1/files/" + other.id.to_string();
  ASSERT_TRUE(run(delete_upload(*ann, other.id)));
  expect_bare(sent("DELETE", other_file));
  // The second removal meets a 404, which the endpoint counts as success, so removing an upload
  // can be repeated.
  EXPECT_TRUE(run(delete_upload(*ann, other.id)));
  // Proves that the success above did come from a 404. The first removal was taken out of the log
  // by sent, so index 0 is the second one.
  EXPECT_EQ(service.requests(other_file, "DELETE").at(0).status, "404");
  // This upload was completed earlier, so the service keeps it, and here the refusal has to reach
  // the caller.
  Result<> shared = run(delete_upload(*ann, attachment.id));
  ASSERT_FALSE(shared);
  EXPECT_TRUE(is_rejected_with(shared.error(), 409));
}

}  // namespace
}  // namespace pelnix::client
