// The page's private-chat commands through the dispatcher, against a signed-in application
// whose private-chat service runs on a loopback endpoint (or has not started yet).

#include "core/json/uuid_text.hpp"
#include "core/private_chat/registry.hpp"
#include "private_runtime_fixture.hpp"

namespace pelnix::testing {
namespace {

// Tests compare against it both ways: a command that got as far as needing a service must give
// this text, and a command whose arguments were refused earlier must give another.
constexpr std::string_view kUnavailable =
    "Private chat is unavailable. Check the local network and sign-in.";

// Needs no escaping, because the text of a UUID holds only hex digits and hyphens.
std::string quoted(const Uuid& id) {
  return "\"" + id.to_string() + "\"";
}
std::string id_args(const Uuid& id) {
  return "{\"id\":" + quoted(id) + "}";
}

// Puts rooms straight into the service's session table, so that a test can start from an invited
// or connected room without a second device or any network traffic.
class PrivateCommandsTest : public PrivateRuntimeTest {
 protected:
  // A room this device was invited to (or has joined, with `messages` texts from the host).
  Uuid add_joined(PrivateRuntime& runtime, records::PrivatePhase phase,
                  std::vector<std::string> messages = {}) {
    const Uuid id = Uuid::new_v4();
    private_chat::JoinedRoom joined;
    joined.summary.id = id;
    joined.summary.phase = phase;
    joined.connection = Uuid::new_v4();
    for (auto& text : messages) {
      // The sequence is raised before use, so the first text gets 1 and last_seq ends as the
      // number of texts. The time follows it: the second text gets sequence 2 and time 2000, which
      // the view test looks for.
      const std::uint64_t seq = ++joined.log.last_seq;
      joined.log.entries.push_back(
          {seq, records::User{Uuid::new_v4(), "host"}, std::move(text), 1000 * seq});
    }
    // The guard from lock_sessions() is a temporary that goes at the end of this statement. That
    // matters to add_invitation, which takes the lock again right after this call returns.
    runtime.service->lock_sessions()->joined.emplace(id, std::move(joined));
    return id;
  }
  // An invitation whose host connection is still there, its frame queue kept in `queues`.
  Uuid add_invitation(PrivateRuntime& runtime, std::optional<Uuid> conversation) {
    const Uuid id = add_joined(runtime, records::PrivatePhase::Invited);
    auto [sender, receiver] = private_chat::make_frame_queue();
    auto sessions = runtime.service->lock_sessions();
    // The reference points into the session table, so it may be used only while `sessions` is
    // held.
    auto& joined = sessions->joined.at(id);
    joined.room.id = id;
    // The conversation is set here and not in the summary, so the accepted event must take it from
    // the room.
    joined.room.conversation = conversation;
    joined.room.host = Uuid::new_v4();
    joined.sender = std::move(sender);
    queues.push_back(std::move(receiver));
    return id;
  }
  // Nothing here reads the receivers; holding them for the length of the test stands for a host
  // that is still connected.
  std::vector<private_chat::FrameReceiver> queues;

  // The ids are random because only the presence of the view matters. Tests open it before a
  // command and then look whether the command cleared it: a success that makes or joins a room
  // does, a refusal does not.
  void open_ai_view() {
    app->desktop().ai_state.lock()->view =
        assistant::AiView{Uuid::new_v4(), Uuid::new_v4(), std::nullopt};
  }
  bool ai_view_open() { return app->desktop().ai_state.lock()->view.has_value(); }
};

TEST_F(PrivateCommandsTest, WithoutAServiceTheBoundCommandsFailAndTheOthersAnswer) {
  ASSERT_FALSE(running());
  const Uuid id = Uuid::new_v4();
  open_ai_view();
  // The first row would be refused for lack of a conversation if a service ran, so the missing
  // service is reported first. The second row leaves "conversation" out altogether and still gets
  // this far, which shows that the field is optional.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"private_start", R"({"conversation":null,"invited":[],"open":false})"},
           {"private_start", R"({"invited":[],"open":true})"},
           {"private_view", "{\"id\":" + quoted(id) + ",\"after\":0}"},
           {"private_send", "{\"id\":" + quoted(id) + ",\"text\":\"hi\"}"},
           {"private_qr", id_args(id)},
           {"private_invite_nearby", "{\"device\":" + quoted(id) + "}"},
           {"private_scan",
            "{\"code\":" + records::private_code_to_json({id, id, {}, id, 0}) + "}"},
       }) {
    SCOPED_TRACE(command + args);
    const Answer answer = app->call(command, args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message(), kUnavailable);
    // Although the message mentions the sign-in, the answer must not count as an expired one.
    EXPECT_FALSE(answer.expired());
  }
  EXPECT_TRUE(ai_view_open());
  // Without a service the list is an empty answer and not an error.
  EXPECT_EQ(app->call("private_list").json, R"({"rooms":[],"prompt":null})");
  // The dialog shows what keeps the runtime from starting a service.
  *app->desktop().discovery_status.lock() = desktop::DiscoveryStatus::NetworkUnavailable;
  EXPECT_EQ(app->call("private_nearby").json, R"({"status":"network_unavailable","devices":[]})");

  // Ending with no service records the dismissal for the next service this runtime starts.
  EXPECT_EQ(app->call("private_end", id_args(id)).json, "null");
  // The set belongs to the desktop, so it is there before any service is.
  EXPECT_TRUE(app->desktop().dismissed_rooms->lock()->contains(id));
  const auto runtime = started(real_now());
  ASSERT_TRUE(runtime);
  // The id was dismissed before this service existed, so the service can have it only from the
  // desktop's set.
  EXPECT_TRUE(runtime->service->lock_sessions()->dismissed->lock()->contains(id));
}

// No service is started here, so well-formed arguments would end in kUnavailable. Any other
// message shows that the arguments were refused before the service was looked for.
TEST_F(PrivateCommandsTest, ArgumentsOfTheWrongShapeAreRefusedBeforeTheBody) {
  const Uuid id = Uuid::new_v4();
  // In turn: a negative position, a fractional one, an id that is no UUID, and a position left
  // out.
  for (const std::string& args :
       {"{\"id\":" + quoted(id) + ",\"after\":-1}", "{\"id\":" + quoted(id) + ",\"after\":1.5}",
        std::string("{\"id\":\"not-a-uuid\",\"after\":0}"), "{\"id\":" + quoted(id) + "}"}) {
    SCOPED_TRACE(args);
    const Answer answer = app->call("private_view", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.message(), kUnavailable);
  }
  // This lacks "invited". The test above sends "invited" without "conversation" and gets past this
  // check, so of the two only "invited" is required.
  EXPECT_FALSE(app->call("private_start", R"({"open":true})").ok);
  EXPECT_NE(app->call("private_start", R"({"open":true})").message(), kUnavailable);
}

TEST_F(PrivateCommandsTest, AQrRoomStartsClearsTheAiDraftAndIsListedViewedAndEnded) {
  const auto runtime = started(real_now());
  ASSERT_TRUE(runtime);
  open_ai_view();
  const Answer refused =
      app->call("private_start", R"({"conversation":null,"invited":[],"open":false})");
  EXPECT_EQ(refused.message(), "Open an existing conversation first.");
  // The refused start must leave the draft alone, so the clearing has to come after the checks.
  EXPECT_TRUE(ai_view_open());

  const Answer made =
      app->call("private_start", R"({"conversation":null,"invited":[],"open":true})");
  ASSERT_TRUE(made.ok) << made.json;
  EXPECT_FALSE(ai_view_open());
  const Uuid room = *json::parse_uuid_text(*made.value().as_string());

  // Kept in a variable of its own because `rooms` refers into it.
  const json::Value listed = app->call("private_list").value();
  const auto& rooms = *listed.find("rooms")->as_array();
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(*rooms[0].find("id")->as_string(), room.to_string());
  EXPECT_TRUE(rooms[0].find("conversation")->is_null());
  EXPECT_TRUE(*rooms[0].find("open")->as_bool());
  EXPECT_TRUE(*rooms[0].find("hosted")->as_bool());

  const Answer viewed = app->call("private_view", "{\"id\":" + quoted(room) + ",\"after\":0}");
  ASSERT_TRUE(viewed.ok) << viewed.json;
  // For a room hosted here the connection id is the room's own id; a joined room has a separate
  // one, as the next test checks.
  EXPECT_EQ(*viewed.value().find("connection")->as_string(), room.to_string());
  EXPECT_TRUE(viewed.json.ends_with(",\"messages\":[],\"unsent\":[]}")) << viewed.json;

  const Answer code = app->call("private_qr", id_args(room));
  ASSERT_TRUE(code.ok) << code.json;
  EXPECT_EQ(*code.value().find("room")->as_string(), room.to_string());
  EXPECT_EQ(*code.value().find("host")->as_string(), account.to_string());

  EXPECT_EQ(app->call("private_send", "{\"id\":" + quoted(room) + ",\"text\":\"hi\"}").message(),
            "A participant must join first.");
  // The room still has no participant, yet the answer is about the text, so the text is checked
  // before the participant.
  EXPECT_EQ(app->call("private_send", "{\"id\":" + quoted(room) + ",\"text\":\"\"}").message(),
            "Enter private text up to 2 KiB.");

  EXPECT_EQ(app->call("private_end", id_args(room)).json, "null");
  EXPECT_EQ(app->call("private_list").json, R"({"rooms":[],"prompt":null})");
  EXPECT_EQ(app->call("private_view", "{\"id\":" + quoted(room) + ",\"after\":0}").message(),
            "The private session has ended.");
  // An id this device never saw is only remembered as dismissed.
  const Uuid unknown = Uuid::new_v4();
  EXPECT_EQ(app->call("private_end", id_args(unknown)).json, "null");
  EXPECT_TRUE(app->desktop().dismissed_rooms->lock()->contains(unknown));
}

// The position is exclusive. The log holds sequences 1 and 2, so asking after 0 gives both texts,
// after 1 only the second, and after 2 none.
TEST_F(PrivateCommandsTest, AViewCarriesTheMessagesAfterThePositionAsked) {
  const auto runtime = started(real_now());
  ASSERT_TRUE(runtime);
  const Uuid room =
      add_joined(*runtime, records::PrivatePhase::Connected, {"one", "two \"quoted\""});
  const auto view = [&](int after) {
    return app->call("private_view",
                     "{\"id\":" + quoted(room) + ",\"after\":" + std::to_string(after) + "}");
  };
  const json::Value all = view(0).value();
  ASSERT_EQ(all.find("messages")->as_array()->size(), 2u);
  EXPECT_NE(*all.find("connection")->as_string(), room.to_string());
  // Only the end of the answer is compared. It covers the escaping of the quotes in the text, and
  // the time 2000 shows that this is the second message.
  EXPECT_TRUE(view(1).json.ends_with(R"("text":"two \"quoted\"","created_at":2000}],"unsent":[]})"))
      << view(1).json;
  EXPECT_TRUE(view(2).json.ends_with(",\"messages\":[],\"unsent\":[]}"));
}

TEST_F(PrivateCommandsTest, OnlyTheWindowChosenForInvitationsGetsThePrompt) {
  const auto runtime = started(real_now());
  ASSERT_TRUE(runtime);
  const Uuid a = add_joined(*runtime, records::PrivatePhase::Invited);
  const Uuid b = add_joined(*runtime, records::PrivatePhase::Invited);
  // Two invitations wait at once and the prompt is the one with the smaller id. The ids are
  // random, so the test has to work out which that is.
  const std::string first = std::min(a, b).to_string();
  const auto prompt = [&](const std::string& window) {
    const json::Value listed = app->call("private_list", "{}", window).value();
    // The choice of window governs the prompt alone: each window still gets both rooms.
    EXPECT_EQ(listed.find("rooms")->as_array()->size(), 2u);
    const json::Value* p = listed.find("prompt");
    return p->is_null() ? std::string("null") : *p->as_string();
  };
  // `label` names the window that invitations go to. The prompt must follow it on the next call,
  // and with no label neither window may have one.
  label = "main";
  EXPECT_EQ(prompt("main"), first);
  EXPECT_EQ(prompt(desktop::kInvitationWindow), "null");
  label = desktop::kInvitationWindow;
  EXPECT_EQ(prompt("main"), "null");
  EXPECT_EQ(prompt(desktop::kInvitationWindow), first);
  label.reset();
  EXPECT_EQ(prompt("main"), "null");
  EXPECT_EQ(prompt(desktop::kInvitationWindow), "null");
}

TEST_F(PrivateCommandsTest, AnAcceptedInvitationClearsTheAiDraftAndTellsTheMainWindow) {
  const auto runtime = started(real_now());
  ASSERT_TRUE(runtime);
  const Uuid conversation = Uuid::new_v4();
  const auto respond = [&](const Uuid& room, bool accept, const std::string& window) {
    return app->call("private_respond",
                     "{\"id\":" + quoted(room) + ",\"accept\":" + (accept ? "true" : "false") + "}",
                     window);
  };
  // The recorded events are not cleared between cases, so these counts keep growing and are
  // compared with running totals.
  const auto events_named = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [event, payload] : app->windows().events())
      if (event == name) out.push_back(payload);
    return out;
  };
  struct Case {
    std::string window;
    std::optional<Uuid> conversation;
    bool main_open;
  };
  std::size_t accepted = 0;
  std::size_t raised = 0;
  // The totals of accepted and raised go from 0 and 0 to 1 and 0 after the first case, then to 2
  // and 1 after the second. The third has no main window, so neither changes.
  for (const Case& c : std::vector<Case>{{"main", conversation, true},
                                         {desktop::kInvitationWindow, std::nullopt, true},
                                         {desktop::kInvitationWindow, conversation, false}}) {
    SCOPED_TRACE(c.window + (c.main_open ? " with main" : " without main"));
    app->windows().main_open = c.main_open;
    const Uuid room = add_invitation(*runtime, c.conversation);
    open_ai_view();
    const Answer answer = respond(room, true, c.window);
    ASSERT_EQ(answer.json, "null");
    EXPECT_FALSE(ai_view_open());
    const auto sent = events_named("private-invitation-accepted");
    // With no main window to tell, the invitation is still accepted and the draft still cleared;
    // only the event is left out.
    if (!c.main_open) {
      EXPECT_EQ(sent.size(), accepted);
      continue;
    }
    ASSERT_EQ(sent.size(), ++accepted);
    EXPECT_EQ(sent.back(), "{\"id\":" + quoted(room) + ",\"conversation\":" +
                               (c.conversation ? quoted(*c.conversation) : std::string("null")) +
                               "}");
    // Only an answer given in the invitation window brings the main window forward.
    if (c.window == desktop::kInvitationWindow) ++raised;
    EXPECT_EQ(events_named("raise:main").size(), raised);
    // Answered once: a second answer is refused and changes nothing.
    open_ai_view();
    EXPECT_EQ(respond(room, true, c.window).message(), "This invitation already has a response.");
    EXPECT_TRUE(ai_view_open());
  }

  // A decline answers without touching the AI draft and without any event.
  app->windows().main_open = true;
  const Uuid declined = add_invitation(*runtime, conversation);
  open_ai_view();
  EXPECT_EQ(respond(declined, false, "main").json, "null");
  EXPECT_TRUE(ai_view_open());
  EXPECT_EQ(events_named("private-invitation-accepted").size(), accepted);
  EXPECT_EQ(respond(Uuid::new_v4(), true, "main").message(), "This invitation is unavailable.");
  // The host's connection is gone: nothing can carry the answer.
  const Uuid orphan = add_joined(*runtime, records::PrivatePhase::Invited);
  EXPECT_EQ(respond(orphan, false, "main").message(), "The invitation ended.");
}

}  // namespace
}  // namespace pelnix::testing
