/*
 * Runs a host and a guest PrivateChat service against each other on one manual clock. The longest
 * test takes a room from offer to approval, texts and leaving: operations put frames on queues,
 * pumps write the queues to an in-memory link, and the test reads the frames and updates the
 * sessions as the real loops would. Session state is reached through lock_sessions, in short
 * scopes. The other tests cover listing, handles that follow the conversation membership, and the
 * times at which idle rooms expire.
 */
#include "core/private_chat/private_chat.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/private_chat/approval.hpp"
#include "core/private_chat/peer_identity.hpp"
#include "tests/unit/private_chat/private_chat_fixture.hpp"

namespace pelnix::private_chat {
namespace {

namespace asio = runtime::asio;
using std::chrono::seconds;
using test::Device;

// Runs the context's ready work until `done` is ready; fails instead of hanging.
template <class T>
T drive(asio::io_context& io, std::future<T>& done) {
  // A context that has run out of work stops, and poll does nothing on a stopped one, hence the
  // restart in each round. Poll returns when no handler is ready, so a pump waiting on its queue
  // cannot block the loop.
  for (int i = 0; i < 100000 && done.wait_for(seconds(0)) != std::future_status::ready; ++i) {
    io.restart();
    io.poll();
  }
  // Without this check, get would block forever on an operation that never finished.
  if (done.wait_for(seconds(0)) != std::future_status::ready)
    throw std::runtime_error("the operation never completed");
  return done.get();
}

// Throws on a failed read, which fails the test at once. A read that is expected to fail has to be
// spawned directly instead.
Wire read_on(asio::io_context& io, RecvStream& recv) {
  auto done = asio::co_spawn(io, read_private_frame(recv), asio::use_future);
  auto frame = drive(io, done);
  if (!frame) throw std::runtime_error(frame.error().describe());
  return std::move(*frame);
}

// The handle goes in without escaping, which suffices for the plain names used here.
std::string user_json(const User& u) {
  return R"({"id":")" + u.id.to_string() + R"(","handle":")" + u.handle + R"("})";
}

class PrivateChatService : public ::testing::Test {
 protected:
  PrivateChatService() {
    // Both services get the same members under the same conversation id. The members declared
    // below are already built when this body runs.
    const Conversations membership{{conversation, {host.user, guest.user}}};
    set_private_conversations(*host.service, membership);
    set_private_conversations(*guest.service, membership);
  }

  testing::TestLanAuthority authority;
  // Declared before the devices, which take it in their initializers. Sharing it means one advance
  // moves the time of both services.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  // The capital letter matters: the roster later carries this handle as "hana", while the views
  // must still show "Hana".
  Device host{authority, "Hana", clock};
  Device guest{authority, "grace", clock};
  const Uuid conversation = Uuid::new_v4();
};

// A host and a guest run a room over one in-memory connection. The test plays the parts of the
// host session and the guest loop, which read the frames and call the operations.
TEST_F(PrivateChatService, HostAndGuestRunARoomOverOneConnection) {
  // The last argument is false for a room that is not open, as the views further down confirm.
  const Uuid id = *start_conversation_room(*host.service, conversation, {guest.user.id}, false);
  asio::io_context io;

  // The host dials the guest's device and offers the room on its connection's queue.
  auto link = testing::make_memory_link({host.certificate()}, {guest.certificate()});
  auto host_send = link.dialer->take_send();
  auto host_recv = link.dialer->take_recv();
  const auto guest_device = *peer_device_identity(*link.dialer);
  EXPECT_EQ(guest_device.account, guest.user.id);
  // The sender will belong to the room's connection and the queue to the pump, so whatever the
  // room sends reaches the stream in order.
  auto [host_sender, host_queue] = make_frame_queue();
  Room room;
  {
    auto sessions = host.service->lock_sessions();
    HostedRoom& hosted = sessions->hosted.at(id);
    room = hosted.room;
    // Queued before the sender is handed to the connection, so the offer is the first frame the
    // guest sees.
    ASSERT_TRUE(host_sender.try_send(records::WireOffer{room, false}));
    // Connections are keyed by the device's key digest, while approvals are keyed by account. This
    // one starts out not admitted.
    hosted.connections[guest_device.key_digest] = RoomConnection{
        User{guest_device.account, guest_device.handle}, std::move(host_sender), 1, false};
    EXPECT_EQ(hosted_phase(hosted, host.user.id), PrivatePhase::Waiting);
  }
  asio::co_spawn(io, test::pump(std::move(host_queue), std::move(host_send)), asio::detached);

  // The guest's device accepts the stream, reads the first frame and registers the offer.
  auto accepted_recv = link.acceptor->take_recv();
  const auto first = read_on(io, *accepted_recv);
  // Just one frame has gone out, as a length and a body. Writing the parsed message again gives
  // the same size as the body that was received.
  EXPECT_EQ(link.dialer->writes(),
            (std::vector<std::size_t>{4, records::wire_to_json(first).size()}));
  const auto& offer = std::get<records::WireOffer>(first);
  ASSERT_TRUE(receive_offer(guest.service, link.acceptor, link.acceptor->take_send(),
                            std::move(accepted_recv), offer.room, false, offer.decided));
  // The offer made the service start a guest session, which the fixture stored. The reference is
  // valid until the sessions are cleared near the end.
  GuestSession& session = guest.sessions.at(0);
  // Only the queue and the sending stream are moved out. The receiving stream and the connection
  // id stay in the session for later steps.
  asio::co_spawn(io, test::pump(std::move(session.queue), std::move(session.send)), asio::detached);
  const auto listed = list_private_rooms(*guest.service);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].phase, PrivatePhase::Invited);

  // The user accepts; the host checks the approval and admits the device.
  ASSERT_TRUE(answer_private_invitation(*guest.service, id, true));
  const auto decision = std::get<records::WireDecision>(read_on(io, *host_recv));
  // Accepting sends a signed approval along. It is optional in the frame, so it must be present
  // before it is dereferenced.
  ASSERT_TRUE(decision.approval);
  {
    auto sessions = host.service->lock_sessions();
    HostedRoom& hosted = sessions->hosted.at(id);
    // The signed bytes come from the host's own copy of the room and the account from the peer's
    // certificate, so an approval for another room or account does not pass.
    ASSERT_TRUE(lan::verify_consent(*current_lan_identity(*host.service), *decision.approval,
                                    approval_signing_bytes(hosted.room), guest_device.account,
                                    true));
    hosted.approvals[guest_device.account] = decision.approval;
    // The connection is marked as admitted before the participant is, and the guest then receives
    // the joined frame followed by the participants.
    hosted.connections.at(guest_device.key_digest).admitted = true;
    admit_participant(hosted, host.user, guest_device.account, *decision.approval, clock->now());
  }

  // The guest checks its own approval and the roster, and is connected.
  const auto joined = std::get<records::WireJoined>(read_on(io, *session.recv));
  // The approval comes back to the guest, which checks it against its own copy of the room and its
  // own account.
  EXPECT_TRUE(lan::verify_consent(*current_lan_identity(*guest.service), joined.approval,
                                  approval_signing_bytes(guest.joined(id).room), guest.user.id,
                                  false));
  const std::vector<User> roster{User{host.user.id, "hana"}, guest.user};
  EXPECT_EQ(joined.participants, roster);
  EXPECT_TRUE(check_roster(room, joined.participants, guest.user.id));
  const auto participants = std::get<records::WireParticipants>(read_on(io, *session.recv));
  EXPECT_EQ(participants.participants, roster);
  {
    auto sessions = guest.service->lock_sessions();
    // The test does the guest loop's part here. Reading the frames alone does not change the
    // guest's stored session.
    sessions->joined.at(id).summary.phase = PrivatePhase::Connected;
    sessions->joined.at(id).summary.participants = participants.participants;
  }

  // Texts go through the host, which relays each to every admitted guest.
  clock->advance(seconds(5));
  ASSERT_TRUE(send_private_text(*guest.service, id, "hello \"Hana\""));
  const auto say = std::get<records::WireSay>(read_on(io, *host_recv));
  ASSERT_TRUE(valid_private_text(say.text));
  {
    auto sessions = host.service->lock_sessions();
    // The say frame carries only text. The sender is taken from the identity of the connection, so
    // a guest cannot speak under another name.
    relay_private_text(sessions->hosted.at(id), User{guest_device.account, guest_device.handle},
                       say.text, clock->now(), now_unix_millis(*clock));
  }
  clock->advance(seconds(1));
  // Watched, as a session watches it: the guest's side may confirm the host's text.
  host.service->lock_sessions()->hosted.at(id).connections.at(guest_device.key_digest).watched =
      std::make_shared<WatchedTexts>();
  ASSERT_TRUE(send_private_text(*host.service, id, "hi grace"));
  {
    // As the session does once the guest's side has acknowledged it.
    auto sessions = host.service->lock_sessions();
    HostedRoom& room = sessions->hosted.at(id);
    // Confirms up to the number of texts the host has sent, which here is one and leaves the
    // host's list of unsent texts empty.
    confirm_host_text(room, room.own.count);
  }
  // Two messages arrive because the relay also returns the guest's own text to it.
  for (int i = 0; i < 2; ++i) {
    const auto message = std::get<records::WireMessage>(read_on(io, *session.recv));
    auto sessions = guest.service->lock_sessions();
    // The guest stamps messages when it logs them, so both get the time of six seconds, although
    // the first was sent at five.
    push_private_message(sessions->joined.at(id).log, message.sender, message.text, clock->now(),
                         now_unix_millis(*clock));
  }

  // The manual clock's starting time in Unix milliseconds, so an advance of five seconds shows as
  // 5000 more.
  const std::uint64_t t0 = 1'700'000'000'000;
  const std::string conversation_text = conversation.to_string();
  const std::string head = R"({"id":")" + id.to_string() + R"(","conversation":")" +
                           conversation_text + R"(","host":)" + user_json(host.user) +
                           R"(,"invited":[)" + user_json(guest.user) + R"(],"participants":)";
  // The last argument of the view is the highest sequence number already seen: 0 returns both
  // messages, and 1 for the guest below leaves only the second. The guest's own text is still
  // listed as unsent there, since nothing in this test confirms it.
  EXPECT_EQ(records::private_room_view_to_json(*view_private_room(*host.service, id, 0)),
            head + "[" + user_json(host.user) + "," + user_json(guest.user) +
                R"(],"phase":"connected","open":false,"hosted":true,"connection":")" +
                id.to_string() + R"(","messages":[{"seq":1,"sender":)" + user_json(guest.user) +
                R"(,"text":"hello \"Hana\"","created_at":)" + std::to_string(t0 + 5000) +
                R"(},{"seq":2,"sender":)" + user_json(host.user) +
                R"(,"text":"hi grace","created_at":)" + std::to_string(t0 + 6000) +
                R"(}],"unsent":[]})");
  // The guest shows the conversation's handles, also for the host it received in small letters.
  EXPECT_EQ(records::private_room_view_to_json(*view_private_room(*guest.service, id, 1)),
            head + "[" + user_json(host.user) + "," + user_json(guest.user) +
                R"(],"phase":"connected","open":false,"hosted":false,"connection":")" +
                session.connection_id.to_string() + R"(","messages":[{"seq":2,"sender":)" +
                user_json(host.user) + R"(,"text":"hi grace","created_at":)" +
                std::to_string(t0 + 6000) +
                R"(}],"unsent":[{"number":1,"text":"hello \"Hana\"","failed":false}]})");

  // The guest leaves: its queue closes after the "leave", which finishes its direction.
  end_private_room(*guest.service, id);
  // Destroys the stored session, so the reference to it must not be used from here on.
  guest.sessions.clear();
  EXPECT_EQ(read_on(io, *host_recv), Wire(records::WireLeave{}));
  // Spawned directly because this read has to fail, and the reading helper would throw.
  auto after = asio::co_spawn(io, read_private_frame(*host_recv), asio::use_future);
  const auto ended = drive(io, after);
  ASSERT_FALSE(ended);
  ASSERT_NE(ended.error().find<StreamFailure>(), nullptr);
  EXPECT_EQ(ended.error().find<StreamFailure>()->kind, StreamFailure::Kind::Finished);
  {
    auto sessions = host.service->lock_sessions();
    HostedRoom& hosted = sessions->hosted.at(id);
    remove_participant(hosted, host.user, guest_device.account);
    // The only invited account has left, so nobody remains who could still join, and the room's
    // messages are gone as well.
    EXPECT_TRUE(all_invited_declined(hosted));
    EXPECT_TRUE(hosted.log.entries.empty());
  }
  EXPECT_TRUE(list_private_rooms(*guest.service).empty());
}

TEST_F(PrivateChatService, ListAndView) {
  // The host gets one room of each kind: an open one it hosts itself and one the guest's service
  // hosts and offers to it.
  const Uuid hosted = *start_conversation_room(*host.service, std::nullopt, {}, true);
  const Uuid other_hosted =
      *start_conversation_room(*guest.service, conversation, {host.user.id}, false);
  auto link = testing::make_memory_link({guest.certificate()}, {});
  Room offered = guest.hosted(other_hosted).room;
  ASSERT_TRUE(receive_offer(host.service, link.acceptor, link.acceptor->take_send(),
                            link.acceptor->take_recv(), offered, false, false));
  const auto rooms = list_private_rooms(*host.service);
  ASSERT_EQ(rooms.size(), 2u);
  // The list is sorted by id. The ids are random, so the order says nothing about which room came
  // first.
  EXPECT_LT(rooms[0].id, rooms[1].id);
  for (const auto& r : rooms) EXPECT_EQ(r.hosted, r.id == hosted);

  EXPECT_EQ(view_private_room(*host.service, Uuid::new_v4(), 0).error().message(),
            "The private session has ended.");

  // Handles follow the conversation membership of the last sync.
  set_private_conversations(*host.service,
                            {{conversation, {host.user, User{guest.user.id, "grace_renamed"}}}});
  // The account id is unchanged, so the new handle appears even though the room was offered under
  // the old one.
  const auto view = *view_private_room(*host.service, other_hosted, 0);
  EXPECT_EQ(view.summary.host.handle, "grace_renamed");
  EXPECT_EQ(view.summary.invited, std::vector<User>{host.user});
  EXPECT_EQ(view.summary.phase, PrivatePhase::Invited);
}

// Counted from the start: the guest is admitted at 60 s, the unjoined room goes at 90, the text is
// sent at 890, the open room goes at 900, and the last room at 1790, which is 890 plus 900. Each
// limit is tested one second early and then exactly, since a room expires on reaching it.
TEST_F(PrivateChatService, IdleRoomsExpireOnTheServiceClock) {
  const Uuid named = *start_conversation_room(*host.service, conversation, {guest.user.id}, false);
  const Uuid open = *start_conversation_room(*host.service, std::nullopt, {}, true);
  const Uuid talking =
      *start_conversation_room(*host.service, conversation, {guest.user.id}, false);
  const auto expire = [&] {
    auto sessions = host.service->lock_sessions();
    expire_private_rooms(sessions->hosted, clock->now());
    std::set<Uuid> left;
    // The ids are copied out so that the result can be used after the lock is released.
    for (const auto& [id, room] : sessions->hosted) left.insert(id);
    return left;
  };
  // A guest is admitted to one room; its texts keep it from expiring.
  {
    auto [sender, receiver] = make_frame_queue();
    auto sessions = host.service->lock_sessions();
    HostedRoom& room = sessions->hosted.at(talking);
    // The connection is created as already admitted, which skips the exchange of frames.
    room.connections[guest.digest()] = RoomConnection{guest.user, std::move(sender), 1, true};
    clock->advance(seconds(60));
    // An empty consent is enough, because admitting does not verify it; a session does that
    // beforehand.
    admit_participant(room, host.user, guest.user.id, Consent{}, clock->now());
  }
  clock->advance(seconds(29));
  EXPECT_EQ(expire(), (std::set<Uuid>{named, open, talking}));
  clock->advance(seconds(1));
  EXPECT_EQ(expire(), (std::set<Uuid>{open, talking})) << "nobody joined in 90 s";
  clock->advance(seconds(800));
  // Restarts the idle time at 890 s. The steps after it measure from this text and not from the
  // room's start.
  ASSERT_TRUE(send_private_text(*host.service, talking, "still here"));
  clock->advance(seconds(10));
  EXPECT_EQ(expire(), (std::set<Uuid>{talking})) << "900 s after an open room's start";
  clock->advance(seconds(889));
  EXPECT_EQ(expire(), (std::set<Uuid>{talking})) << "899 s after the last text";
  clock->advance(seconds(1));
  EXPECT_TRUE(expire().empty()) << "900 s after the last text";
}

}  // namespace
}  // namespace pelnix::private_chat
