// Two accounts chatting through the dispatcher against the stand-in service: messages both ways
// with quotes, recalls, hiding and previews, search, read receipts, multi-page sync with
// acknowledgements, refused pages, an expired session mid-sync, contacts and group invites.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "core/assistant/provider_wire.hpp"
#include "core/history/context_messages.hpp"
#include "core/history/sync_pass.hpp"
#include "core/runtime/clock.hpp"
#include "desktop/state/session.hpp"
#include "desktop_harness.hpp"
#include "tests/support/fake_ai_provider.hpp"
#include "tests/unit/runtime/test_support.hpp"

namespace pelnix::testing {
namespace {

namespace fs = std::filesystem;

std::string q(std::string_view s) {
  return json::write_json_value(json::Value(s));
}
std::string str(const json::Value& v, std::string_view key) {
  return *v.find(key)->as_string();
}
std::int64_t int_of(const json::Value& v) {
  if (const auto* u = v.as_unsigned()) return static_cast<std::int64_t>(*u);
  return *v.as_signed();
}
std::int64_t num(const json::Value& v, std::string_view key) {
  return int_of(*v.find(key));
}

// One signed-in account with its own data directory.
struct Account {
  DataDir dir;
  std::unique_ptr<App> app;
  std::string id;
  std::string handle;

  Answer call(const std::string& name, const std::string& args = "{}") {
    return app->call(name, args);
  }
  // A call that must succeed.
  json::Value ok(const std::string& name, const std::string& args = "{}") {
    auto a = app->call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << ": " << a.json;
    return a.ok ? a.value() : json::Value();
  }
};

class Chat : public ::testing::Test {
 protected:
  void SetUp() override {
    sign_up(alice, "alice");
    sign_up(bob, "bob");
  }

  void sign_up(Account& a, std::string handle) {
    a.app = std::make_unique<App>(a.dir.path);
    a.handle = handle;
    auto reg = a.app->call("login", login_args(handle, true));
    ASSERT_TRUE(reg.ok) << reg.json;
    a.id = str(*reg.value().find("user"), "id");
  }

  // The arguments of `login` for an account of the stand-in, registering it or signing in again.
  std::string login_args(const std::string& handle, bool register_account) {
    return "{\"server\":" + q(service.url()) + ",\"handle\":" + q(handle) +
           ",\"password\":\"correct horse\",\"register\":" + (register_account ? "true" : "false") +
           "}";
  }

  // Alice and Bob as contacts with a direct conversation; returns its id.
  std::string befriend() {
    alice.ok("add_contact", "{\"userId\":" + q(bob.id) + ",\"greeting\":\"Hi Bob\"}");
    auto state = bob.ok("sync");
    const auto& pending = *state.find("directory")->find("pending_contacts")->as_array();
    EXPECT_EQ(pending.size(), 1u);
    std::string request_id = str(pending.at(0), "request_id");
    EXPECT_EQ(
        bob.ok("respond_contact", "{\"userId\":" + q(alice.id) +
                                      ",\"accept\":true,\"requestId\":" + q(request_id) + "}"),
        json::Value());
    auto made = alice.ok("create_conversation",
                         "{\"request\":{\"kind\":\"direct\",\"contact_id\":" + q(bob.id) + "}}");
    return *made.as_string();
  }

  void send(Account& from, const std::string& chat, const std::string& text,
            std::optional<std::int64_t> reply_to = {}) {
    std::string message = "{\"nonce\":" + q(Uuid::new_v4().to_string()) + ",\"text\":" + q(text);
    if (reply_to) message += ",\"reply_to\":" + std::to_string(*reply_to);
    from.ok("send_message", "{\"conversation\":" + q(chat) + ",\"message\":" + message + "}}");
  }

  // The page's items: (seq, text or "<none>", recalled).
  std::vector<json::Value> items(Account& a, const std::string& chat,
                                 const std::string& extra = "") {
    auto page = a.ok("messages", "{\"conversation\":" + q(chat) + extra + "}");
    return *page.find("items")->as_array();
  }

  FakeService service;
  Account alice, bob;
};

TEST_F(Chat, ConversationInBothDirectionsWithQuotesRecallsAndHiding) {
  const std::string chat = befriend();
  ASSERT_EQ(chat.size(), 36u);

  send(alice, chat, "Hello Bob, 100% ready?");
  auto bob_state = bob.ok("sync");
  auto bob_items = items(bob, chat);
  ASSERT_EQ(bob_items.size(), 1u);
  const std::int64_t hello_at_bob = num(bob_items[0], "seq");
  EXPECT_EQ(str(*bob_items[0].find("sender"), "handle"), "alice");

  // Bob answers, quoting it by his own seq.
  send(bob, chat, "Yes Alice", hello_at_bob);
  auto alice_state = alice.ok("sync");
  auto alice_items = items(alice, chat);
  ASSERT_EQ(alice_items.size(), 2u);
  EXPECT_EQ(str(alice_items[0], "text"), "Yes Alice");  // newest first
  const std::int64_t hello_at_alice = num(alice_items[1], "seq");
  EXPECT_EQ(num(alice_items[0], "reply_to"), hello_at_alice);
  auto quoted_msg =
      alice.ok("quoted_message",
               "{\"conversation\":" + q(chat) + ",\"seq\":" + std::to_string(hello_at_alice) + "}");
  EXPECT_EQ(str(quoted_msg, "text"), "Hello Bob, 100% ready?");
  EXPECT_EQ(num(alice_state, "last_seq"), num(alice_items[0], "seq"));

  // A quote that is not in this conversation sends nothing.
  service.clear_requests();
  auto bad_quote =
      alice.call("send_message", "{\"conversation\":" + q(chat) +
                                     ",\"message\":{\"nonce\":" + q(Uuid::new_v4().to_string()) +
                                     ",\"text\":\"x\",\"reply_to\":999}}");
  EXPECT_EQ(bad_quote.message(), "This quoted message is unavailable");
  EXPECT_FALSE(bad_quote.expired());
  EXPECT_TRUE(service.requests("/v1/conversations/" + chat + "/messages").empty());
  // Without a quote the body says so with null.
  send(alice, chat, "no quote");
  EXPECT_NE(service.requests("/v1/conversations/" + chat + "/messages")
                .at(0)
                .body.find("\"reply_to\":null"),
            std::string::npos);

  // No file was shared.
  EXPECT_EQ(
      alice
          .call("files", "{\"filter\":{\"conversation_id\":" + q(chat) + ",\"oldest_first\":true}}")
          .json,
      "{\"items\":[],\"has_more\":false}");
  // Search: trimmed, ASCII case folded, "%" as itself.
  alice.ok("sync");
  EXPECT_EQ(items(alice, chat, ",\"search\":\"  HELLO \"").size(), 1u);
  EXPECT_EQ(items(alice, chat, ",\"search\":\"%\"").size(), 1u);
  EXPECT_EQ(items(alice, chat, ",\"search\":\" \"").size(), 3u);
  EXPECT_EQ(items(alice, chat, ",\"search\":null,\"before\":null").size(), 3u);

  // Alice recalls her first message; Bob sees it recalled, still listed, never found by search.
  alice.ok("recall_message",
           "{\"conversation\":" + q(chat) + ",\"seq\":" + std::to_string(hello_at_alice) + "}");
  bob_state = bob.ok("sync");
  bob_items = items(bob, chat);
  ASSERT_EQ(bob_items.size(), 3u);
  const auto& recalled = *bob_state.find("recalled")->as_array();
  ASSERT_EQ(recalled.size(), 1u);
  EXPECT_EQ(int_of(recalled[0]), hello_at_bob);
  EXPECT_TRUE(*bob_items[2].find("recalled")->as_bool());
  EXPECT_TRUE(bob_items[2].find("text")->is_null());
  EXPECT_TRUE(items(bob, chat, ",\"search\":\"hello\"").empty());

  // Bob hides the newest message: the preview falls back to the one before, and it is gone
  // from the page and from quotes.
  const std::int64_t newest_at_bob = num(bob_items[0], "seq");
  EXPECT_EQ(bob.ok("hide_message", "{\"conversation\":" + q(chat) +
                                       ",\"seq\":" + std::to_string(newest_at_bob) + "}"),
            json::Value());
  auto directory = bob.ok("directory");
  const auto& conversation = directory.find("conversations")->as_array()->at(0);
  EXPECT_EQ(str(conversation, "preview"), "Yes Alice");
  EXPECT_EQ(num(conversation, "preview_seq"), newest_at_bob);
  EXPECT_EQ(items(bob, chat).size(), 2u);
  EXPECT_EQ(bob.call("quoted_message", "{\"conversation\":" + q(chat) +
                                           ",\"seq\":" + std::to_string(newest_at_bob) + "}")
                .json,
            "null");
  auto other = bob.call("hide_message", "{\"conversation\":" + q(Uuid::new_v4().to_string()) +
                                            ",\"seq\":" + std::to_string(hello_at_bob) + "}");
  EXPECT_EQ(other.message(), "This message is unavailable");
  // The sync reply carries the same corrected directory.
  EXPECT_EQ(
      str(bob.ok("sync").find("directory")->find("conversations")->as_array()->at(0), "preview"),
      "Yes Alice");
}

TEST_F(Chat, ReadReceiptsInBothAnswerForms) {
  const std::string chat = befriend();
  send(alice, chat, "read me");
  auto bob_state = bob.ok("sync");
  const std::int64_t at_bob = num(items(bob, chat)[0], "seq");
  auto through = "{\"conversation\":" + q(chat) +
                 ",\"update\":{\"through\":" + std::to_string(at_bob) +
                 ",\"sent\":[],\"viewed\":" + std::to_string(at_bob) + "}}";
  EXPECT_EQ(bob.call("read_update", through).json, "null");  // Bob has no own message to watch

  alice.ok("sync");
  const std::int64_t at_alice = num(items(alice, chat)[0], "seq");
  auto watch =
      "{\"conversation\":" + q(chat) + ",\"update\":{\"sent\":[" + std::to_string(at_alice) + "]}}";
  auto receipt = alice.call("read_update", watch);
  EXPECT_EQ(receipt.json, "{\"seq\":" + std::to_string(at_alice) + ",\"status\":\"read\"}");
  auto posted = service.requests("/v1/conversations/" + chat + "/read");
  EXPECT_EQ(posted.back().query, "latest=true");
  EXPECT_EQ(posted.back().body, "{\"through\":null,\"sent\":[" + std::to_string(at_alice) + "]}");

  // The list form gives no receipt; an answer of neither form is an invalid response.
  service.add_fault(
      R"({"path_prefix":"/v1/conversations/","method":"POST","kind":"status","status":200,"json":[1,2]})");
  EXPECT_EQ(alice.call("read_update", watch).json, "null");
  service.add_fault(
      R"({"path_prefix":"/v1/conversations/","method":"POST","kind":"status","status":200,"json":"x"})");
  EXPECT_EQ(alice.call("read_update", watch).message(),
            "The service returned an invalid response.");

  // Local checks come first and send nothing.
  service.clear_requests();
  EXPECT_EQ(alice
                .call("read_update", "{\"conversation\":" + q(chat) +
                                         ",\"update\":{\"through\":9999,\"sent\":[]}}")
                .message(),
            "Wait for the conversation to finish syncing");
  EXPECT_EQ(alice
                .call("read_update",
                      "{\"conversation\":" + q(chat) + ",\"update\":{\"sent\":[],\"viewed\":9999}}")
                .message(),
            "This message is unavailable");
  EXPECT_TRUE(service.requests("/v1/conversations/" + chat + "/read").empty());

  EXPECT_EQ(alice.call("set_read_receipts", "{\"enabled\":false}").json, "null");
  EXPECT_EQ(service.requests("/v1/read-receipts").at(0).body, "{\"enabled\":false}");
  EXPECT_FALSE(*alice.ok("sync").find("directory")->find("read_receipts")->as_bool());
}

TEST_F(Chat, MultiPageSyncWithRecallsAndAcknowledgements) {
  const std::string chat = befriend();
  alice.ok("sync");
  for (int i = 0; i < 104; ++i) send(bob, chat, "message " + std::to_string(i));
  // Bob's pass answers after its first page too; the second waits for the rest of the first,
  // so that Bob's history is whole and none of his requests lands among Alice's below.
  bob.ok("sync");
  bob.ok("sync");
  // Two messages of Alice's first page are recalled.
  for (const auto& item : items(bob, chat)) {
    const auto seq = num(item, "seq");
    if (seq == 99 || seq == 100)
      bob.ok("recall_message",
             "{\"conversation\":" + q(chat) + ",\"seq\":" + std::to_string(seq) + "}");
  }

  service.clear_requests();
  // The answer comes once the first page is stored; the rest of the pass follows under the same
  // lock, so the next pass starts after it and finds nothing more.
  auto first = alice.ok("sync");
  EXPECT_EQ(first.find("recalled")->as_array()->size(), 2u);
  auto state = alice.ok("sync");
  auto gets = service.requests("/v1/sync", "GET");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_NE(gets[0].query.find("delivery_acks=true"), std::string::npos);
  EXPECT_EQ(gets[1].query.rfind("after=" + std::to_string(num(first, "last_seq")) + "&", 0), 0u);
  EXPECT_EQ(gets[2].query.rfind("after=" + std::to_string(num(state, "last_seq")) + "&", 0), 0u);
  EXPECT_GT(num(state, "last_seq"), num(first, "last_seq"));
  // Each page's batch was acknowledged right after its commit (a batch of an earlier pass
  // whose acknowledgement timed out on a busy machine goes first, before the first page).
  auto acks = service.requests("/v1/sync/ack", "POST");
  std::erase_if(acks, [&](const auto& ack) { return ack.index < gets[0].index; });
  EXPECT_EQ(acks.size(), 2u);
  const auto& recalled = *state.find("recalled")->as_array();
  EXPECT_EQ(recalled.size(), 2u);
  auto page = alice.ok("messages", "{\"conversation\":" + q(chat) + "}");
  EXPECT_EQ(page.find("items")->as_array()->size(), 60u);
  EXPECT_TRUE(*page.find("has_more")->as_bool());
  EXPECT_EQ(num(state, "last_seq"), num(page.find("items")->as_array()->at(0), "seq"));

  // An acknowledgement that fails keeps the batch for the next pass, which sends it first.
  send(bob, chat, "one more");
  service.add_fault(R"({"path":"/v1/sync/ack","kind":"status","status":500})");
  alice.ok("sync");
  service.clear_requests();
  alice.ok("sync");
  auto log = service.requests();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/v1/sync/ack");
  EXPECT_EQ(log[1].path, "/v1/sync");
}

TEST_F(Chat, ARefusedPageLeavesTheEarlierPagesStored) {
  const std::string chat = befriend();
  for (int i = 0; i < 100; ++i) send(bob, chat, "message " + std::to_string(i));
  // The second page of the pass repeats a seq: refused whole.
  const std::string repeat =
      "{\"directory\":{\"contacts\":[],\"conversations\":[]},\"messages\":[{\"seq\":1,"
      "\"conversation_id\":" +
      q(chat) + ",\"sender\":{\"id\":" + q(bob.id) +
      ",\"handle\":\"bob\"},\"created_at\":1,\"text\":\"again\"}]}";
  // The rest of the first pass meets it after the first answer and leaves it to the next pass,
  // which meets it again.
  service.add_fault(
      R"({"path":"/v1/sync","kind":"status","status":200,"skip":1,"times":2,"json":)" + repeat +
      "}");
  ASSERT_TRUE(alice.call("sync").ok);
  auto refused = alice.call("sync");
  EXPECT_EQ(refused.message(), "The service returned an invalid response.");
  EXPECT_FALSE(refused.expired());
  auto page = alice.ok("messages", "{\"conversation\":" + q(chat) + "}");
  EXPECT_EQ(page.find("items")->as_array()->size(), 60u);
  const std::int64_t newest = num(page.find("items")->as_array()->at(0), "seq");

  service.clear_requests();
  auto state = alice.ok("sync");
  EXPECT_EQ(service.requests("/v1/sync", "GET")
                .at(0)
                .query.rfind("after=" + std::to_string(newest) + "&", 0),
            0u);
  EXPECT_EQ(num(state, "last_seq"), newest);
}

TEST_F(Chat, ExpiredSessionMidSyncSignsOutWithoutRevoking) {
  const std::string chat = befriend();
  for (int i = 0; i < 100; ++i) send(bob, chat, "message " + std::to_string(i));
  service.add_fault(R"({"path":"/v1/sync","kind":"status","status":401,"skip":1,"times":-1})");
  service.clear_requests();
  // The first page's answer; the rest of the pass meets the rejection and leaves it to the next.
  ASSERT_TRUE(alice.call("sync").ok);
  auto expired = alice.call("sync");
  EXPECT_EQ(expired.message(), "Your session has expired. Sign in again.");
  EXPECT_TRUE(expired.expired());
  EXPECT_TRUE(service.requests("/v1/session", "DELETE").empty());
  EXPECT_FALSE(fs::exists(alice.dir.path / "saved-session.bin"));
  EXPECT_EQ(alice.call("directory").message(), "Sign in to continue");

  // The first page stayed in the history.
  service.clear_faults();
  ASSERT_TRUE(alice.call("login", login_args("alice", false)).ok);
  EXPECT_EQ(items(alice, chat).size(), 60u);
}

TEST_F(Chat, AnExpiredSessionWhoseSavedSignInStaysReportsTheSignOutsFailure) {
  const fs::path saved = alice.dir.path / "saved-session.bin";
  fs::remove(saved);
  fs::create_directories(saved / "blocker");
  service.add_fault(R"({"path":"/v1/sync","kind":"status","status":401})");
  auto expired = alice.call("sync");
  EXPECT_EQ(expired.message(), "Could not remove the saved sign-in from this device.");
  EXPECT_TRUE(expired.expired());
  EXPECT_EQ(alice.call("directory").message(), "Sign in to continue");
}

TEST_F(Chat, ARejectedPassOfAnEndedSessionDoesNotSignOutAgain) {
  service.add_fault(R"({"path":"/v1/sync","kind":"status","status":401,"delay_ms":1500})");
  auto pending = std::async(std::launch::async, [&] { return alice.call("sync"); });
  ASSERT_TRUE(
      runtime::testing::eventually([&] { return !service.requests("/v1/sync", "GET").empty(); }));
  ASSERT_EQ(alice.call("logout").json, "null");
  auto outcome = pending.get();
  EXPECT_EQ(outcome.message(), "The session has ended");
  EXPECT_FALSE(outcome.expired());
  EXPECT_EQ(service.requests("/v1/session", "DELETE").size(), 1u);
}

TEST_F(Chat, ContactsProfilesAndGroupInvites) {
  // Looking up: trimmed and lower-cased; a bad handle sends nothing; an unknown one is the
  // service's rejection.
  service.clear_requests();
  auto found = alice.ok("find_user", "{\"handle\":\"  BoB \"}");
  EXPECT_EQ(str(found, "id"), bob.id);
  EXPECT_EQ(service.requests("/v1/users/bob").size(), 1u);
  EXPECT_EQ(alice.call("find_user", "{\"handle\":\"b-b\"}").message(),
            "Enter a valid account handle");
  EXPECT_EQ(service.requests().size(), 1u);
  auto unknown = alice.call("find_user", "{\"handle\":\"nobody\"}");
  EXPECT_FALSE(unknown.ok);
  EXPECT_FALSE(unknown.expired());

  const std::string chat = befriend();
  (void)chat;
  EXPECT_EQ(
      alice
          .call("set_contact_notes",
                "{\"id\":" + q(bob.id) + ",\"notes\":{\"remark\":\"Bobby\",\"contact_info\":\"\"}}")
          .json,
      "null");
  EXPECT_EQ(
      alice.call("set_contact_notes", "{\"id\":" + q(bob.id) + ",\"notes\":{\"remark\":\"x\"}}").ok,
      false);
  EXPECT_EQ(bob.call("set_bio", "{\"bio\":\"Builder\"}").json, "null");
  auto profile = alice.ok("profile", "{\"id\":" + q(bob.id) + "}");
  EXPECT_EQ(str(profile, "relation"), "contact");
  EXPECT_EQ(str(profile, "bio"), "Builder");
  EXPECT_EQ(str(*profile.find("notes"), "remark"), "Bobby");
  EXPECT_EQ(service.requests("/v1/profiles/" + bob.id).back().header("cache-control"), "no-cache");

  // A group of one, an invite, and Bob joining by its code.
  auto group = alice.ok("create_conversation",
                        R"({"request":{"kind":"group","title":"Trip","contact_ids":[]}})");
  const std::string group_id = *group.as_string();
  auto invite = alice.ok("group_invite", "{\"conversation\":" + q(group_id) + "}");
  EXPECT_TRUE(service.requests("/v1/conversations/" + group_id + "/invite").at(0).body.empty());
  const std::string code = str(invite, "code");
  auto preview = bob.call("group_preview", "{\"code\":" + q(code) + "}");
  EXPECT_EQ(preview.json, "{\"id\":" + q(group_id) + ",\"title\":\"Trip\",\"member_count\":1}");
  auto joined = bob.call("group_join", "{\"code\":" + q(code) + "}");
  EXPECT_EQ(joined.json, q(group_id));
  EXPECT_EQ(bob.call("group_join", "{\"code\":\"not-a-code\"}").ok, false);
  auto state = bob.ok("sync");
  bool listed = false;
  for (const auto& c : *state.find("directory")->find("conversations")->as_array())
    listed |= str(c, "id") == group_id;
  EXPECT_TRUE(listed);

  // Bob ends the contact.
  EXPECT_EQ(bob.call("remove_contact", "{\"userId\":" + q(alice.id) + "}").json, "null");
  EXPECT_TRUE(bob.ok("sync").find("directory")->find("contacts")->as_array()->empty());
}

TEST_F(Chat, FirstPassAcknowledgementOutcomesClockAndAiReplies) {
  // A new profile asks from the start, has nothing to acknowledge and reports an empty history.
  service.clear_requests();
  auto first = alice.ok("sync");
  auto log = service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/sync");
  EXPECT_EQ(log[0].query, "after=0&recall_after=0&delivery_acks=true");
  EXPECT_EQ(num(first, "last_seq"), 0);
  EXPECT_EQ(num(first, "latest_ai_seq"), 0);
  EXPECT_TRUE(first.find("recalled")->as_array()->empty());

  // The service's clock an hour ahead: the estimate follows it.
  service.control("POST", "/_test/clock", R"({"shift_ms":3600000})");
  auto shifted = alice.ok("sync");
  EXPECT_NEAR(
      static_cast<double>(num(shifted, "server_now") - runtime::system_clock().unix_millis()),
      3'600'000.0, 60'000.0);

  const std::string chat = befriend();
  // 404 from the acknowledgement counts as delivered: the next pass has nothing to send first.
  send(bob, chat, "one");
  service.add_fault(R"({"path":"/v1/sync/ack","kind":"status","status":404})");
  alice.ok("sync");
  EXPECT_EQ(service.requests("/v1/sync/ack").back().status, "404");
  service.clear_requests();
  alice.ok("sync");
  EXPECT_EQ(service.requests().at(0).path, "/v1/sync");
  // 401 keeps the batch and the pass goes on.
  send(bob, chat, "two");
  service.add_fault(R"({"path":"/v1/sync/ack","kind":"status","status":401})");
  EXPECT_TRUE(alice.call("sync").ok);
  EXPECT_EQ(service.requests("/v1/sync/ack").back().status, "401");
  service.clear_requests();
  alice.ok("sync");
  EXPECT_EQ(service.requests().at(0).path, "/v1/sync/ack");

  // An AI reply is published as given, from an open AI view, and becomes the newest AI reply of
  // the history.
  const std::string view = Uuid::new_v4().to_string();
  alice.ok("ai_open_view", "{\"view\":" + q(view) + ",\"conversation\":" + q(chat) + "}");
  const std::string reply =
      "{\"nonce\":" + q(Uuid::new_v4().to_string()) +
      ",\"provider\":\"deep_seek\",\"text\":\"Try the 7:40 train\",\"created_at\":1700000000000,"
      "\"readers\":[" +
      q(bob.id) + "]}";
  // Never into a conversation other than the one the view was opened for.
  const std::string elsewhere = Uuid::new_v4().to_string();
  auto misplaced =
      alice.call("publish_ai_reply", "{\"view\":" + q(view) + ",\"conversation\":" + q(elsewhere) +
                                         ",\"reply\":" + reply + "}");
  EXPECT_EQ(misplaced.message(), "Open a normal chat to ask an AI assistant");
  EXPECT_FALSE(misplaced.expired());
  EXPECT_TRUE(service.requests("/v1/conversations/" + elsewhere + "/ai-replies").empty());
  EXPECT_EQ(alice
                .call("publish_ai_reply", "{\"view\":" + q(view) + ",\"conversation\":" + q(chat) +
                                              ",\"reply\":" + reply + "}")
                .json,
            "null");
  EXPECT_EQ(service.requests("/v1/conversations/" + chat + "/ai-replies").at(0).body, reply);
  auto state = alice.ok("sync");
  EXPECT_EQ(num(state, "latest_ai_seq"), num(state, "last_seq"));
}

TEST_F(Chat, AnswersOfTheMessageCommands) {
  const std::string chat = befriend();
  // Whatever a successful answer carries is not read.
  service.add_fault(
      R"({"path_prefix":"/v1/conversations/","method":"POST","kind":"non_json","status":201})");
  EXPECT_NO_FATAL_FAILURE(send(alice, chat, "fine"));
  // A recall of a seq the history never held is still the service's to judge.
  auto unknown = alice.call("recall_message", "{\"conversation\":" + q(chat) + ",\"seq\":987654}");
  EXPECT_FALSE(unknown.ok);
  EXPECT_FALSE(unknown.expired());
  EXPECT_EQ(service.requests("/v1/conversations/" + chat + "/messages/987654", "DELETE").size(),
            1u);
  // A rejected token: the command says the session expired but does not sign out by itself.
  service.control("POST", "/_test/revoke", R"({"handle":"alice"})");
  auto rejected =
      alice.call("send_message", "{\"conversation\":" + q(chat) + ",\"message\":{\"nonce\":" +
                                     q(Uuid::new_v4().to_string()) + ",\"text\":\"x\"}}");
  EXPECT_TRUE(rejected.expired());
  EXPECT_TRUE(alice.call("directory").ok);
}

TEST_F(Chat, AFailedSendWhosePageWentAwayIsKeptForTheNextPage) {
  const std::string chat = befriend();
  const std::string nonce = Uuid::new_v4().to_string();
  auto message = [&](const char* text) {
    return "{\"conversation\":" + q(chat) + ",\"message\":{\"nonce\":" + q(nonce) +
           ",\"text\":" + q(text) + "}}";
  };
  // Delivered: the history shows it, nothing is kept. Refused: kept with its text and the failure.
  ASSERT_TRUE(alice.app->call_from_gone_page("send_message", message("delivered")).ok);
  EXPECT_EQ(alice.call("kept_outcomes").json, R"({"sends":[],"ai_answers":[]})");
  service.add_fault(R"({"path_prefix":"/v1/conversations/","method":"POST","status":503})");
  auto refused = alice.app->call_from_gone_page("send_message", message("lost with the page"));
  ASSERT_FALSE(refused.ok);
  auto events = alice.app->windows().events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.first == "outcomes-kept"; }),
            1);
  auto kept = alice.call("kept_outcomes").value();
  const auto* sends = kept.find("sends")->as_array();
  ASSERT_NE(sends, nullptr);
  ASSERT_EQ(sends->size(), 1u);
  const json::Value& send = (*sends)[0];
  EXPECT_EQ(*send.find("conversation")->as_string(), chat);
  EXPECT_EQ(*send.find("message")->find("nonce")->as_string(), nonce);
  EXPECT_EQ(*send.find("message")->find("text")->as_string(), "lost with the page");
  EXPECT_EQ(*send.find("error")->as_string(), refused.message());
  // Taken once; a page that is there when its send fails gets the failure and nothing is kept.
  EXPECT_EQ(alice.call("kept_outcomes").json, R"({"sends":[],"ai_answers":[]})");
  service.add_fault(R"({"path_prefix":"/v1/conversations/","method":"POST","status":503})");
  EXPECT_FALSE(alice.call("send_message", message("seen failing")).ok);
  EXPECT_EQ(alice.call("kept_outcomes").json, R"({"sends":[],"ai_answers":[]})");
}

TEST_F(Chat, AFailedSendStaysInTheProfileUntilItIsSentOrDeleted) {
  const std::string chat = befriend();
  auto message = [&](const std::string& nonce, const char* text) {
    return "{\"conversation\":" + q(chat) + ",\"message\":{\"nonce\":" + q(nonce) +
           ",\"text\":" + q(text) + "}}";
  };
  auto unsent = [&] {
    std::vector<std::string> texts;
    const json::Value reply = alice.ok("unsent_messages");
    for (const json::Value& send : *reply.find("sends")->as_array())
      texts.push_back(str(*send.find("message"), "text"));
    return texts;
  };
  const std::string retried = Uuid::new_v4().to_string();
  const std::string deleted = Uuid::new_v4().to_string();
  service.add_fault(
      R"({"path_prefix":"/v1/conversations/","method":"POST","status":503,"times":2})");
  auto refused = alice.call("send_message", message(retried, "sent on the retry"));
  ASSERT_FALSE(refused.ok);
  ASSERT_FALSE(alice.call("send_message", message(deleted, "deleted unsent")).ok);
  const json::Value kept = alice.ok("unsent_messages");
  const json::Value& first = kept.find("sends")->as_array()->at(0);
  EXPECT_EQ(str(first, "conversation"), chat);
  EXPECT_EQ(str(*first.find("message"), "nonce"), retried);
  EXPECT_EQ(str(first, "error"), refused.message());

  // The session ends (its token revoked) and the account signs in again on this device.
  service.control("POST", "/_test/revoke", R"({"handle":"alice"})");
  ASSERT_EQ(alice.call("logout").json, "null");
  EXPECT_EQ(alice.call("unsent_messages").message(), "Sign in to continue");
  ASSERT_TRUE(alice.call("login", login_args("alice", false)).ok);
  EXPECT_EQ(unsent(), (std::vector<std::string>{"sent on the retry", "deleted unsent"}));

  // Another account on this device has none of them.
  EXPECT_EQ(bob.call("unsent_messages").json, R"({"sends":[]})");

  ASSERT_TRUE(alice.call("send_message", message(retried, "sent on the retry")).ok);
  EXPECT_EQ(unsent(), (std::vector<std::string>{"deleted unsent"}));
  EXPECT_EQ(alice.call("discard_unsent", "{\"nonce\":" + q(deleted) + "}").json, "null");
  EXPECT_EQ(alice.call("discard_unsent", "{\"nonce\":" + q(deleted) + "}").json, "null");
  EXPECT_EQ(unsent(), std::vector<std::string>{});
}

TEST_F(Chat, TheOpenConversationIsKeptForThePageThatComesBack) {
  const std::string chat = befriend();
  EXPECT_EQ(alice.call("kept_open_conversation").json, "null");
  ASSERT_EQ(alice.call("keep_open_conversation", "{\"conversation\":" + q(chat) + "}").json,
            "null");
  EXPECT_EQ(alice.call("kept_open_conversation").json, q(chat));
  EXPECT_EQ(alice.call("kept_open_conversation").json, q(chat)) << "not taken by reading it";
  ASSERT_EQ(alice.call("keep_open_conversation", R"({"conversation":null})").json, "null");
  EXPECT_EQ(alice.call("kept_open_conversation").json, "null");
  // Another account signed in on this device does not get what the last one had open.
  ASSERT_EQ(alice.call("keep_open_conversation", "{\"conversation\":" + q(chat) + "}").json,
            "null");
  ASSERT_EQ(alice.call("logout").json, "null");
  ASSERT_TRUE(alice.call("login", login_args("bob", false)).ok);
  EXPECT_EQ(alice.call("kept_open_conversation").json, "null");
}

TEST_F(Chat, SignedOutCommandsAndArgumentsComeFirst) {
  ASSERT_EQ(alice.call("logout").json, "null");
  for (const char* name : {"sync", "directory", "messages", "send_message", "find_user"}) {
    std::string args = "{}";
    if (std::string_view(name) == "messages")
      args = "{\"conversation\":" + q(Uuid::new_v4().to_string()) + "}";
    if (std::string_view(name) == "send_message")
      args = "{\"conversation\":" + q(Uuid::new_v4().to_string()) +
             ",\"message\":{\"nonce\":" + q(Uuid::new_v4().to_string()) +
             ",\"text\":\"x\",\"reply_to\":1}}";
    if (std::string_view(name) == "find_user")
      args = "{\"handle\":\"x\"}";  // invalid, but signed out first
    EXPECT_EQ(alice.call(name, args).message(), "Sign in to continue") << name;
  }
  auto bad = alice.call("send_message", R"({"conversation":"nope","message":{}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("conversation"), std::string::npos);
  EXPECT_EQ(bad.value().as_string() != nullptr,
            true);  // the shell's plain text, not a CommandError
}

// An AI request from a conversation: the review shows exactly what is sent and where, one send
// per approval, and the answer goes into the conversation as an AI reply that Bob sees.
TEST_F(Chat, AnApprovedAiRequestIsSentOnceAndItsAnswerPublished) {
  FakeAiProvider provider;
  assistant::set_provider_test_authority(provider.authority());
  const std::string chat = befriend();
  send(alice, chat, "Lunch at noon?");
  send(bob, chat, "Sure \"12:00\"\nsee you");
  send(alice, chat, "Great");
  alice.ok("sync");
  const std::string base = provider.url() + "v1/";
  alice.ok("ai_save_assistant",
           "{\"provider\":\"grok\",\"name\":\"grokky\",\"model\":\"grok-3\",\"baseUrl\":" +
               q(base) + ",\"key\":\"xai-key\"}");

  const std::string view = Uuid::new_v4().to_string(), draft = Uuid::new_v4().to_string();
  const std::string ids = "\"view\":" + q(view) + ",\"draft\":" + q(draft);
  alice.ok("ai_open_view", "{\"view\":" + q(view) + ",\"conversation\":" + q(chat) + "}");
  alice.ok("ai_begin", "{" + ids + "}");
  auto prepare = [&](const std::string& scope, const std::string& prompt = "  Sum it up \u3000") {
    return alice.call("ai_prepare",
                      "{" + ids + ",\"selection\":{\"provider\":\"grok\",\"prompt\":" + q(prompt) +
                          ",\"scope\":" + scope + ",\"files\":[]}}");
  };
  EXPECT_EQ(prepare(R"({"kind":"recent","limit":61})").message(),
            "Choose up to 60 recent messages");
  EXPECT_EQ(prepare(R"({"kind":"selected","sequences":[]})").message(),
            "Select between 1 and 60 messages");
  EXPECT_EQ(prepare(R"({"kind":"prompt"})", " \t ").message(), "Enter a prompt of up to 8 KiB");
  EXPECT_EQ(prepare(R"({"kind":"selected","sequences":[1,1]})").message(),
            "Some selected messages are unavailable in this chat");

  auto prepared = prepare(R"({"kind":"recent","limit":2})");
  ASSERT_TRUE(prepared.ok) << prepared.json;
  const std::string snapshot =
      R"({"prompt":"Sum it up","messages":[{"sender":"bob","text":"Sure \"12:00\"\nsee you"},)"
      R"({"sender":"alice","text":"Great"}],"files":[]})";
  const std::string disclosure = str(prepared.value(), "id");
  EXPECT_EQ(prepared.json,
            "{\"id\":" + q(disclosure) + ",\"endpoint\":" + q(base + "responses") +
                R"(,"assistant":{"provider":"grok","name":"grokky","model":"grok-3","base_url":)" +
                q(base) + "},\"snapshot\":" + snapshot + "}");

  const std::string stale = Uuid::new_v4().to_string();
  EXPECT_EQ(alice.call("ai_send", "{" + ids + ",\"approval\":" + q(stale) + "}").message(),
            "Review a fresh disclosure before sending");
  // A key replaced after the review does not change what this request is sent with.
  alice.ok("ai_save_assistant",
           "{\"provider\":\"grok\",\"name\":\"grokky\",\"model\":\"grok-3\",\"baseUrl\":" +
               q(base) + ",\"key\":\"xai-newer\"}");
  const std::int64_t before = runtime::system_clock().unix_millis();
  auto sent = alice.call("ai_send", "{" + ids + ",\"approval\":" + q(disclosure) + "}");
  ASSERT_TRUE(sent.ok) << sent.json;
  EXPECT_EQ(str(sent.value(), "text"), "Answer from grok-3: Sum it up");
  EXPECT_GE(num(sent.value(), "created_at"), before - 60'000);
  auto log = provider.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/responses");
  EXPECT_EQ(log[0].header("authorization"), "Bearer xai-key");
  EXPECT_EQ(log[0].body,
            assistant::build_ai_request_body(records::AiProvider::Grok, "grok-3", snapshot));
  EXPECT_EQ(alice.call("ai_send", "{" + ids + ",\"approval\":" + q(disclosure) + "}").message(),
            "Open a new AI request");

  alice.ok("publish_ai_reply",
           "{\"view\":" + q(view) + ",\"conversation\":" + q(chat) + ",\"reply\":{\"nonce\":" +
               q(disclosure) + ",\"provider\":\"grok\",\"text\":" + q(str(sent.value(), "text")) +
               ",\"created_at\":" + std::to_string(num(sent.value(), "created_at")) +
               ",\"readers\":[" + q(bob.id) + "]}}");
  bob.ok("sync");
  auto seen = items(bob, chat);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(str(seen[0], "text"), "Answer from grok-3: Sum it up");

  // Only normal chats, and every AI command forgets the view at sign-out.
  const std::string other = Uuid::new_v4().to_string();
  alice.ok("ai_open_view", "{\"view\":" + q(view) + ",\"conversation\":" + q(other) + "}");
  alice.ok("ai_begin", "{" + ids + "}");
  EXPECT_EQ(prepare(R"({"kind":"prompt"})").message(), "AI is only available in your normal chats");
  ASSERT_TRUE(alice.call("logout").ok);
  ASSERT_TRUE(alice.call("login", login_args("alice", false)).ok);
  EXPECT_EQ(alice.call("ai_begin", "{" + ids + "}").message(),
            "Open a normal chat to ask an AI assistant");
  EXPECT_TRUE(alice.call("ai_cancel", "{" + ids + "}").ok);
  assistant::set_provider_test_authority("");
}

// Picked files in a draft, and overlapping preparations: only the newest one may be sent.
TEST_F(Chat, PickedFilesAndOverlappingPreparations) {
  FakeAiProvider provider;
  assistant::set_provider_test_authority(provider.authority());
  const std::string chat = befriend();
  send(bob, chat, "hello");
  alice.ok("sync");
  alice.ok("ai_save_assistant",
           "{\"provider\":\"open_ai\",\"name\":\"helper\",\"model\":\"gpt-4.1-mini\",\"baseUrl\":" +
               q(provider.url()) + ",\"key\":\"sk-a\"}");
  DataDir files;
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(files.path / name) << text;
    return (files.path / name).string();
  };
  const std::string view = Uuid::new_v4().to_string(), draft = Uuid::new_v4().to_string();
  const std::string ids = "{\"view\":" + q(view) + ",\"draft\":" + q(draft) + "}";
  alice.ok("ai_open_view", "{\"view\":" + q(view) + ",\"conversation\":" + q(chat) + "}");
  alice.ok("ai_begin", ids);
  auto& windows = alice.app->windows();

  windows.script_dialog(std::nullopt);
  EXPECT_EQ(alice.call("ai_pick_file", ids).json, "null");  // cancelled
  windows.script_dialog("file:///etc/hostname");
  EXPECT_EQ(alice.call("ai_pick_file", ids).message(), "Choose a local file");
  std::vector<std::string> picked;
  for (const auto& [name, text] :
       {std::pair{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}}) {
    windows.script_dialog(file(name, text));
    auto a = alice.ok("ai_pick_file", ids);
    EXPECT_EQ(str(a, "name"), name);
    EXPECT_EQ(num(a, "bytes"), static_cast<std::int64_t>(std::string(text).size()));
    picked.push_back(str(a, "id"));
  }
  const auto dialogs_before = windows.events().size();
  EXPECT_EQ(alice.call("ai_pick_file", ids).message(), "Select up to three text files");
  EXPECT_EQ(windows.events().size(), dialogs_before);  // refused before any dialog opened

  auto prepare = [&](const std::string& file_ids) {
    return alice.call(
        "ai_prepare",
        ids.substr(0, ids.size() - 1) +
            ",\"selection\":{\"provider\":\"open_ai\",\"prompt\":\"Compare\",\"scope\":"
            "{\"kind\":\"prompt\"},\"files\":[" +
            file_ids + "]}}");
  };
  auto one = prepare(q(picked[2]) + "," + q(picked[0]));
  ASSERT_TRUE(one.ok) << one.json;
  EXPECT_NE(
      one.json.find(R"("files":[{"name":"a.txt","text":"alpha"},{"name":"c.txt","text":"gamma"}])"),
      std::string::npos);  // in picking order
  EXPECT_EQ(prepare(q(picked[0]) + "," + q(picked[0])).message(),
            "Some files are unavailable for this request. Select them again.");
  alice.ok("ai_remove_file", ids.substr(0, ids.size() - 1) + ",\"id\":" + q(picked[1]) + "}");
  EXPECT_EQ(prepare(q(picked[1])).message(),
            "Some files are unavailable for this request. Select them again.");

  // Two preparations at once: the first one's load is held back until the second has claimed the
  // draft, so only the second stores its request.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> loads{0};
  std::optional<Uuid> first_claim;
  history::set_context_load_hook([&] {
    if (loads.load() > 0) return;
    first_claim = alice.app->desktop().ai_state.lock()->view->draft->preparing;
    loads.store(1);
    released.wait();
  });
  auto first = std::async(std::launch::async, [&] { return prepare(q(picked[0])); });
  ASSERT_TRUE(runtime::testing::eventually([&] { return loads.load() == 1; }));
  auto second = std::async(std::launch::async, [&] { return prepare(q(picked[2])); });
  ASSERT_TRUE(runtime::testing::eventually([&] {
    auto state = alice.app->desktop().ai_state.lock();
    return state->view->draft->preparing != first_claim;  // the second has claimed the draft
  }));
  release.set_value();
  auto first_answer = first.get(), second_answer = second.get();
  history::set_context_load_hook(nullptr);
  EXPECT_EQ(first_answer.message(), "The selected context has changed");
  ASSERT_TRUE(second_answer.ok) << second_answer.json;
  auto sent = alice.call("ai_send", ids.substr(0, ids.size() - 1) + ",\"approval\":" +
                                        q(str(second_answer.value(), "id")) + "}");
  ASSERT_TRUE(sent.ok) << sent.json;
  auto log = provider.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].body.find("gamma"), std::string::npos);

  // A draft replaced while the dialog is open loses the pick.
  alice.ok("ai_begin", ids);
  windows.script_dialog(file("late.txt", "late"), [&] {
    alice.call("ai_begin",
               "{\"view\":" + q(view) + ",\"draft\":" + q(Uuid::new_v4().to_string()) + "}");
  });
  EXPECT_EQ(alice.call("ai_pick_file", ids).message(), "Open a new AI request");
  assistant::set_provider_test_authority("");
}

}  // namespace
}  // namespace pelnix::testing
