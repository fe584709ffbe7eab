/*
 * Drives the operations a user triggers on private rooms: starting, inviting, answering, sending,
 * removing and ending. Each device has its own service, and an offer travels by handing the host's
 * room record to the guest's receive_offer over an in-memory link. No session loop runs on either
 * side, so the tests do its part themselves: they drain the frame queues, set a joined room to
 * Connected, register connections on the host and reset a sender to mark a connection as ended.
 * The manual clock moves expiry, pauses and stalls forward without waiting.
 */
#include "core/private_chat/room_operations.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/private_chat/approval.hpp"
#include "tests/unit/private_chat/private_chat_fixture.hpp"

namespace pelnix::private_chat {
namespace {

using records::WireClosed;
using records::WireDecision;
using records::WireJoined;
using records::WireMessage;
using records::WireParticipants;
using std::chrono::seconds;
using test::Device;
using test::drain;

// A success gives a fixed text instead of an empty one, so a comparison with an expected message
// fails with a readable difference when the call unexpectedly succeeds.
std::string error_of(const auto& result) {
  return result ? std::string("(success)") : result.error().message();
}

// Three devices of three accounts share one authority and one conversation. The helpers cover the
// usual path of a room: start() hosts it, deliver() brings the offer to a guest, and admit() puts
// that guest's device into the host's room.
class RoomOperations : public ::testing::Test {
 protected:
  RoomOperations() {
    const Conversations membership{{conversation, {host.user, guest.user, third.user}}};
    // Membership is set on each service separately, as named rooms are checked against the
    // conversations that the device itself knows.
    for (Device* d : {&host, &guest, &third}) set_private_conversations(*d->service, membership);
  }

  Uuid start(Device& d, std::vector<Uuid> invited, bool open = false,
             std::optional<Uuid> in = std::nullopt, std::optional<User> peer = std::nullopt) {
    // A named room needs a conversation, so the fixture's own is filled in when the caller gives
    // neither a conversation nor a nearby peer. An open room must have none and is left alone:
    // start(host, {}, true) passes nullopt.
    if (!open && !in && !peer) in = conversation;
    auto id = start_private_room(*d.service, in, std::move(invited), open, std::move(peer));
    EXPECT_TRUE(id) << error_of(id);
    return id ? *id : Uuid{};
  }

  // Keeps the link beside the result, so that a test can hold the connection up, close it or read
  // its close code after the offer was handled.
  struct Delivered {
    testing::MemoryLink link;
    Result<runtime::TaskHandle> result;
  };
  // The offer arrives at `to` on a connection whose peer presents `from`'s certificate.
  Delivered deliver(Device& to, const Device& from, const Room& room, bool from_qr = false,
                    bool decided = false) {
    return deliver_presenting(to, {from.certificate()}, room, from_qr, decided);
  }
  // Takes the presented certificates as a list so that a test can offer none at all, or one that
  // doesn't belong to the room's host.
  Delivered deliver_presenting(Device& to, std::vector<std::vector<std::uint8_t>> certificates,
                               const Room& room, bool from_qr, bool decided) {
    auto link = testing::make_memory_link(std::move(certificates), {to.certificate()});
    auto result = receive_offer(to.service, link.acceptor, link.acceptor->take_send(),
                                link.acceptor->take_recv(), room, from_qr, decided);
    return {std::move(link), std::move(result)};
  }

  // Registers a guest device's connection and admits it, as the host session does once it
  // holds the account's accepted approval.
  FrameReceiver admit(Device& host_device, const Uuid& room_id, const Device& device,
                      std::uint8_t token = 1) {
    auto [sender, receiver] = make_frame_queue();
    // The lock is held while the approval, the connection and the admission are entered, so nobody
    // sees the room half changed. It is released on return, and callers may lock again.
    auto sessions = host_device.service->lock_sessions();
    HostedRoom& room = sessions->hosted.at(room_id);
    // The device signs the room record itself, so the consent is a real one that other devices can
    // verify for exactly this room.
    const Consent approval =
        *lan::sign_consent(*device.identity, approval_signing_bytes(room.room));
    room.approvals[device.user.id] = approval;
    room.connections[device.digest()] = RoomConnection{device.user, std::move(sender), token, true};
    // The approval and the connection must be in place first: admission sends the joined frame and
    // the new roster through the queues registered in the room.
    admit_participant(room, host_device.user, device.user.id, approval, host_device.clock->now());
    // The explicit move is needed because a structured binding is not moved implicitly on return.
    return std::move(receiver);
  }

  // Members are built in the order of declaration, and the devices get their identities from the
  // authority, so it has to come first.
  testing::TestLanAuthority authority;
  Device host{authority, "Hana"};
  Device guest{authority, "grace"};
  Device third{authority, "ivan"};
  const Uuid conversation = Uuid::new_v4();
};

// Each row breaks one rule of starting a room and expects its exact message. The rows also fix
// which kind of room allows what: an open room has neither invitees nor a conversation, and a
// nearby room has exactly one invitee, the authenticated peer.
TEST_F(RoomOperations, StartingARoomChecksItsParticipants) {
  const Uuid unknown_conversation = Uuid::new_v4();
  const User nearby_peer{Uuid::new_v4(), "nearby"};
  // None of these random accounts is in the conversation, yet the expected error is about the
  // number, so the count is checked before membership.
  std::vector<Uuid> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(Uuid::new_v4());
  const struct {
    std::string title;
    std::optional<Uuid> conversation;
    std::vector<Uuid> invited;
    bool open;
    std::optional<User> peer;
    std::string error;
  } cases[] = {
      {"only the own account",
       conversation,
       {host.user.id},
       false,
       {},
       "Invalid private participants."},
      {"sixteen", conversation, sixteen, false, {}, "Select at least one participant."},
      {"nobody", conversation, {}, false, {}, "Select at least one participant."},
      {"open with an invitee", {}, {guest.user.id}, true, {}, "Invalid private QR room."},
      {"open in a conversation", conversation, {}, true, {}, "Invalid private QR room."},
      {"unknown conversation",
       unknown_conversation,
       {guest.user.id},
       false,
       {},
       "Open an existing conversation first."},
      {"outside the conversation",
       conversation,
       {nearby_peer.id},
       false,
       {},
       "A participant is outside this conversation."},
      {"nearby without a device",
       {},
       {nearby_peer.id},
       false,
       {},
       "Authenticate the selected LAN device first."},
      {"nearby for someone else",
       {},
       {guest.user.id},
       false,
       nearby_peer,
       "A nearby invitation is for one account."},
      {"nearby for two",
       {},
       {guest.user.id, nearby_peer.id},
       false,
       nearby_peer,
       "A nearby invitation is for one account."},
  };
  for (const auto& c : cases) {
    const auto started =
        start_private_room(*host.service, c.conversation, c.invited, c.open, c.peer);
    EXPECT_EQ(error_of(started), c.error) << c.title;
  }
  // A refused start must leave nothing behind, or failed attempts would use up the limit on hosted
  // rooms.
  EXPECT_TRUE(host.service->lock_sessions()->hosted.empty());
  EXPECT_EQ(error_of(start_conversation_room(*host.service, std::nullopt, {guest.user.id}, false)),
            "Open an existing conversation first.");

  // One invitee is named twice on purpose: the room must end up with two entries, not three.
  const Uuid named = start(host, {third.user.id, guest.user.id, third.user.id});
  const Uuid nearby = start(host, {nearby_peer.id}, false, std::nullopt, nearby_peer);
  const Uuid open = *start_conversation_room(*host.service, std::nullopt, {}, true);
  // Taken only after the last room has been started, because this guard is held to the end of the
  // test.
  auto sessions = host.service->lock_sessions();
  const HostedRoom& room = sessions->hosted.at(named);
  // Invitees are stored in ascending order of id, whatever order the user picked them in.
  std::vector<Uuid> sorted{guest.user.id, third.user.id};
  std::ranges::sort(sorted);
  EXPECT_EQ(room.room.invited, sorted);
  EXPECT_EQ(room.invited.size(), 2u);
  EXPECT_EQ(room.invited[0].id, sorted[0]);
  EXPECT_EQ(room.room.host, host.user.id);
  EXPECT_EQ(room.room.host_device, host.digest());
  EXPECT_FALSE(room.nearby);
  EXPECT_EQ(room.log.last_activity, host.clock->now());
  // Starting a room already enters the host's own signed consent, and another account's device can
  // verify it against the same bytes.
  ASSERT_TRUE(room.approvals.at(host.user.id));
  EXPECT_TRUE(lan::verify_consent(*guest.identity, *room.approvals.at(host.user.id),
                                  approval_signing_bytes(room.room), host.user.id, true));
  EXPECT_EQ(hosted_phase(room, host.user.id), PrivatePhase::Discovering);
  EXPECT_EQ(hosted_phase(sessions->hosted.at(nearby), host.user.id), PrivatePhase::Waiting);
  EXPECT_TRUE(sessions->hosted.at(nearby).nearby);
  EXPECT_EQ(sessions->hosted.at(nearby).invited, std::vector<User>{nearby_peer});
  EXPECT_EQ(hosted_phase(sessions->hosted.at(open), host.user.id), PrivatePhase::Waiting);
}

// The limit counts rooms that exist now, not rooms ever started: the twenty-fifth is refused until
// one of the 24 has been ended.
TEST_F(RoomOperations, AtMostTwentyFourHostedRooms) {
  std::vector<Uuid> rooms;
  for (int i = 0; i < 24; ++i) rooms.push_back(start(host, {guest.user.id}));
  EXPECT_EQ(error_of(start_private_room(*host.service, conversation, {guest.user.id}, false, {})),
            "End a private chat before starting another.");
  end_private_room(*host.service, rooms[5]);
  EXPECT_TRUE(start_private_room(*host.service, conversation, {guest.user.id}, false, {}));
}

// Asking again within the 900 seconds returns the same ticket, so a code already on screen keeps
// working. At exactly 900 a new secret is made, and the old one stops being valid.
TEST_F(RoomOperations, QrCodeOfAnOpenRoom) {
  const Uuid open = start(host, {}, true);
  const Uuid named = start(host, {guest.user.id});
  EXPECT_EQ(error_of(private_qr_code(*host.service, named)),
            "This private chat uses named invitations.");
  EXPECT_EQ(error_of(private_qr_code(*host.service, Uuid::new_v4())),
            "Open a private QR session first.");

  const auto first = *private_qr_code(*host.service, open);
  EXPECT_EQ(first.room, open);
  EXPECT_EQ(first.host, host.user.id);
  EXPECT_EQ(first.addresses, host.service->advertised_addresses());
  EXPECT_EQ(first.expires_at, now_unix_millis(*host.clock) + 900000);
  host.clock->advance(seconds(899));
  const auto again = *private_qr_code(*host.service, open);
  EXPECT_EQ(again, first);
  EXPECT_TRUE(qr_secret_valid(host.hosted(open), first.secret, host.clock->now()));
  host.clock->advance(seconds(1));
  const auto renewed = *private_qr_code(*host.service, open);
  EXPECT_NE(renewed.secret, first.secret);
  EXPECT_EQ(renewed.expires_at, now_unix_millis(*host.clock) + 900000);
  EXPECT_FALSE(qr_secret_valid(host.hosted(open), first.secret, host.clock->now()));
  EXPECT_TRUE(qr_secret_valid(host.hosted(open), renewed.secret, host.clock->now()));

  // The current ticket must run out first, or it would be returned unchanged. The new expiry then
  // counts from 0 instead of -1000, which gives 900000.
  host.clock->advance(seconds(900));
  host.clock->set_unix_millis(-1000);
  EXPECT_EQ(private_qr_code(*host.service, open)->expires_at, 900000u) << "a clock before 1970";
}

// Refusals come first, while the guest knows no room, so that each error stems from the offer
// itself. The accepted offer and its repeats follow.
TEST_F(RoomOperations, ReceivingAnOffer) {
  const Uuid id = start(host, {guest.user.id});
  const Room room = host.hosted(id).room;

  // Lists the same account twice, which a room made by start_private_room can't do as it removes
  // repeats.
  Room out_of_order = room;
  out_of_order.invited = {guest.user.id, guest.user.id};
  Room other_device = room;
  // Flipping one bit is enough to make the named device differ from the one whose certificate is
  // presented, though the account is still right.
  other_device.host_device[0] ^= 1;
  const User stranger{Uuid::new_v4(), "stranger"};
  // The shape of a nearby room: no conversation, one invitee and not open.
  Room nearby{Uuid::new_v4(), std::nullopt, host.user.id, host.digest(), {guest.user.id}, false};
  Room for_someone_else = room;
  for_someone_else.invited = {third.user.id};
  const struct {
    std::string title;
    Room room;
    std::vector<std::vector<std::uint8_t>> presented;
    bool decided;
    std::string error;
  } refused[] = {
      {"no certificate", room, {}, false, "Peer credentials are missing."},
      {"another account's device",
       room,
       {third.certificate()},
       false,
       "Unexpected invitation sender."},
      {"another device",
       other_device,
       {host.certificate()},
       false,
       "Unexpected invitation sender."},
      {"repeated invitee",
       out_of_order,
       {host.certificate()},
       false,
       "Invalid private participants."},
      {"not for this account",
       for_someone_else,
       {host.certificate()},
       false,
       "This invitation belongs to another account."},
      {"nearby, decided",
       nearby,
       {host.certificate()},
       true,
       "A nearby invitation requires fresh consent."},
  };
  for (const auto& c : refused) {
    auto got = deliver_presenting(guest, c.presented, c.room, false, c.decided);
    EXPECT_EQ(error_of(got.result), c.error) << c.title;
    // A refused offer also ends its connection, so the sender isn't left waiting for an answer.
    EXPECT_EQ(got.link.acceptor->close_code(), kCloseNormal) << c.title;
  }
  // No refused offer may leave an entry or start a session.
  EXPECT_TRUE(guest.service->lock_sessions()->joined.empty());
  EXPECT_TRUE(guest.sessions.empty());

  auto first = deliver(guest, host, room);
  ASSERT_TRUE(first.result) << error_of(first.result);
  EXPECT_FALSE(first.link.acceptor->close_code());
  ASSERT_EQ(guest.sessions.size(), 1u);
  EXPECT_EQ(guest.sessions[0].room, id);
  {
    // The reference is confined to this block because later offers replace the entry it points to.
    const JoinedRoom& joined = guest.joined(id);
    EXPECT_EQ(joined.summary.phase, PrivatePhase::Invited);
    EXPECT_EQ(joined.summary.host, (User{host.user.id, "Hana"}));
    EXPECT_EQ(joined.summary.invited, std::vector<User>{guest.user});
    EXPECT_EQ(joined.connection, guest.sessions[0].connection_id);
    EXPECT_FALSE(joined.answered);
  }
  // While the first connection lives, even an identical offer is refused, so a second link can't
  // take over a running room.
  EXPECT_EQ(error_of(deliver(guest, host, room).result), "A private connection already exists.");

  // Once the connection has ended, the same offer takes the entry's place; a changed one never.
  guest.sessions.clear();
  // An entry without a sender stands for a connection that has ended, which is what lets a new
  // offer replace it.
  guest.joined(id).sender.reset();
  // The changed record is a well-formed open room with the same id, so only its difference from
  // the known entry can cause the refusal.
  Room changed = room;
  changed.open = true;
  changed.invited.clear();
  changed.conversation.reset();
  EXPECT_EQ(error_of(deliver(guest, host, changed).result), "A private connection already exists.");
  const Uuid old_connection = guest.joined(id).connection;
  auto again = deliver(guest, host, room);
  ASSERT_TRUE(again.result) << error_of(again.result);
  // A new connection id tells the new session's entry apart from the one it replaced.
  EXPECT_NE(guest.joined(id).connection, old_connection);

  auto near = deliver(guest, host, nearby);
  ASSERT_TRUE(near.result) << error_of(near.result);
  EXPECT_EQ(guest.joined(nearby.id).summary.phase, PrivatePhase::Invited);
}

// Three offers go straight to Authenticating instead of asking the user: one for an open room, one
// the user has already decided on, and one for a room hosted by the device's own account.
TEST_F(RoomOperations, OffersThatNeedNoAnswer) {
  // Same account and clock as the host, but a separate device with its own service.
  Device own_other{authority, host.user, host.clock};
  const Uuid named = start(host, {guest.user.id});
  const Uuid open = start(host, {}, true);
  const Room named_room = host.hosted(named).room;
  const Room open_room = host.hosted(open).room;

  ASSERT_TRUE(deliver(guest, host, open_room).result);
  EXPECT_EQ(guest.joined(open).summary.phase, PrivatePhase::Authenticating);
  EXPECT_FALSE(guest.joined(open).answered);

  auto decided = deliver(guest, host, named_room, false, true);
  ASSERT_TRUE(decided.result);
  EXPECT_EQ(guest.joined(named).summary.phase, PrivatePhase::Authenticating);

  // The host's own other device: its account hosts the room.
  set_private_conversations(*own_other.service, {{conversation, {host.user, guest.user}}});
  ASSERT_TRUE(deliver(own_other, host, named_room).result);
  EXPECT_EQ(own_other.joined(named).summary.phase, PrivatePhase::Authenticating);
}

// Dismissing a room blocks later offers for it, but scanning its code is a fresh choice by the
// user. It lifts the dismissal and counts as consent, so the signed decision is sent at once.
TEST_F(RoomOperations, QrJoinSignsAtOnceAndLiftsADismissal) {
  const Uuid open = start(host, {}, true);
  const Room room = host.hosted(open).room;
  dismiss_room(*guest.dismissed, open);
  EXPECT_EQ(error_of(deliver(guest, host, room).result),
            "This private session was closed on this device.");
  auto joined = deliver(guest, host, room, true);
  ASSERT_TRUE(joined.result) << error_of(joined.result);
  EXPECT_FALSE(guest.dismissed->lock()->contains(open));
  EXPECT_TRUE(guest.joined(open).answered);
  EXPECT_EQ(guest.joined(open).summary.phase, PrivatePhase::Authenticating);
  // The refused offer started no session, so the first one recorded belongs to the QR join.
  const auto frames = drain(guest.sessions.at(0).queue);
  ASSERT_EQ(frames.size(), 1u);
  const auto& decision = std::get<WireDecision>(frames[0]);
  ASSERT_TRUE(decision.approval);
  EXPECT_TRUE(lan::verify_consent(*host.identity, *decision.approval, approval_signing_bytes(room),
                                  guest.user.id, true));
}

// Shows what gives way when all 24 places are taken: first rooms whose connection has ended, then
// unanswered invitations. If there are neither, the new offer is refused.
TEST_F(RoomOperations, AtMostTwentyFourJoinedRooms) {
  std::vector<Delivered> live;
  for (int i = 0; i < 24; ++i) {
    const Uuid id = start(host, {}, true);
    // Delivered as QR joins, these rooms are already answered and still connected, so none of them
    // may be pushed out.
    live.push_back(deliver(guest, host, host.hosted(id).room, true));
    ASSERT_TRUE(live.back().result);
  }
  set_private_conversations(*third.service, {});
  const Uuid next = start(third, {}, true);
  const Room next_room = third.hosted(next).room;
  EXPECT_EQ(error_of(deliver(guest, third, next_room).result), "Too many private invitations.");
  // Rooms whose connection ended make way.
  const Uuid gone = guest.sessions[3].room;
  // One ended room is enough: it is dropped for the new offer, and the total stays at 24.
  guest.joined(gone).sender.reset();
  live.push_back(deliver(guest, third, next_room));
  EXPECT_TRUE(live.back().result);
  EXPECT_FALSE(guest.service->lock_sessions()->joined.contains(gone));
  EXPECT_EQ(guest.service->lock_sessions()->joined.size(), 24u);
  // Full again: an unanswered invitation makes way, the oldest of the account that has most.
  ASSERT_TRUE(guest.joined(next).sender) << "still connected";
  // The room called next was not delivered as a QR join, so it is the only unanswered entry among
  // 24 and has to be the one that goes.
  const Uuid newer = start(third, {}, true);
  live.push_back(deliver(guest, third, third.hosted(newer).room));
  EXPECT_TRUE(live.back().result) << error_of(live.back().result);
  EXPECT_FALSE(guest.service->lock_sessions()->joined.contains(next));
  EXPECT_TRUE(guest.service->lock_sessions()->joined.contains(newer));
  EXPECT_EQ(guest.service->lock_sessions()->joined.size(), 24u);
}

// Joined rooms from `from` that wait for the user's answer.
std::size_t unanswered_from(Device& d, const Device& from) {
  auto sessions = d.service->lock_sessions();
  return static_cast<std::size_t>(std::ranges::count_if(sessions->joined, [&](const auto& e) {
    return e.second.room.host == from.user.id && unanswered_offer(e.second);
  }));
}

// A limit per account keeps one sender from filling the guest's list. Its newest offer pushes out
// its own oldest unanswered one, never an answered room or somebody else's invitation.
TEST_F(RoomOperations, OneAccountsInvitationsHideNobodyElses) {
  // Eight offers from one account while every connection stays up: the newest three are listed.
  std::vector<Delivered> links;
  std::vector<Uuid> offered;
  for (int i = 0; i < 8; ++i) {
    offered.push_back(start(host, {guest.user.id}));
    links.push_back(deliver(guest, host, host.hosted(offered.back()).room));
    ASSERT_TRUE(links.back().result) << error_of(links.back().result);
  }
  EXPECT_EQ(unanswered_from(guest, host), kMaxOffersPerAccount);
  // With eight offers and a limit of three, the condition i + 3 >= 8 holds for 5, 6 and 7, so
  // those three stay and 0 to 4 are gone.
  for (std::size_t i = 0; i < offered.size(); ++i)
    EXPECT_EQ(guest.service->lock_sessions()->joined.contains(offered[i]),
              i + kMaxOffersPerAccount >= offered.size())
        << i;
  // An answered one is the user's: it never gives way.
  ASSERT_TRUE(answer_private_invitation(*guest.service, offered[5], true));
  for (int i = 0; i < 3; ++i) {
    offered.push_back(start(host, {guest.user.id}));
    links.push_back(deliver(guest, host, host.hosted(offered.back()).room));
  }
  EXPECT_TRUE(guest.service->lock_sessions()->joined.contains(offered[5]));
  EXPECT_EQ(unanswered_from(guest, host), kMaxOffersPerAccount);
  // Another account's invitation gets through.
  const Uuid other = start(third, {guest.user.id});
  links.push_back(deliver(guest, third, third.hosted(other).room));
  ASSERT_TRUE(links.back().result) << error_of(links.back().result);

  // Dismissing one of them pauses that account's offers, and nobody else's.
  end_private_room(*guest.service, offered.back());
  const Uuid paused = start(host, {guest.user.id});
  EXPECT_EQ(error_of(deliver(guest, host, host.hosted(paused).room).result),
            "Too many private invitations.");
  const Uuid later = start(third, {guest.user.id});
  EXPECT_TRUE(deliver(guest, third, third.hosted(later).room).result);
  // Moving the clock by exactly the pause is enough: the same offer that was refused a moment ago
  // is now accepted.
  guest.clock->advance(kOfferPause);
  links.push_back(deliver(guest, host, host.hosted(paused).room));
  EXPECT_TRUE(links.back().result) << error_of(links.back().result);
}

// One room for each outcome: accepted, declined, and connection lost before the answer. The
// recorded sessions follow the order of delivery, so index 0 is the accepted room and index 1 the
// declined one.
TEST_F(RoomOperations, AnsweringAnInvitation) {
  const Uuid accept_id = start(host, {guest.user.id});
  const Uuid decline_id = start(host, {guest.user.id});
  const Uuid ended_id = start(host, {guest.user.id});
  for (const Uuid& id : {accept_id, decline_id, ended_id})
    ASSERT_TRUE(deliver(guest, host, host.hosted(id).room).result);

  EXPECT_EQ(error_of(answer_private_invitation(*guest.service, Uuid::new_v4(), true)),
            "This invitation is unavailable.");
  const auto accepted = answer_private_invitation(*guest.service, accept_id, true);
  ASSERT_TRUE(accepted) << error_of(accepted);
  // Accepting returns the room's conversation.
  EXPECT_EQ(*accepted, std::optional<Uuid>(conversation));
  EXPECT_EQ(guest.joined(accept_id).summary.phase, PrivatePhase::Authenticating);
  // The first answer is final, and a later one is refused even if it says the opposite.
  EXPECT_EQ(error_of(answer_private_invitation(*guest.service, accept_id, false)),
            "This invitation already has a response.");
  const auto sent = drain(guest.sessions[0].queue);
  ASSERT_EQ(sent.size(), 1u);
  const auto& approval = std::get<WireDecision>(sent[0]).approval;
  ASSERT_TRUE(approval);
  // The host's device verifies the consent against its own copy of the room, which shows that both
  // sides sign and check the same bytes.
  EXPECT_TRUE(lan::verify_consent(*host.identity, *approval,
                                  approval_signing_bytes(host.hosted(accept_id).room),
                                  guest.user.id, true));

  ASSERT_TRUE(answer_private_invitation(*guest.service, decline_id, false));
  EXPECT_EQ(guest.joined(decline_id).summary.phase, PrivatePhase::Waiting);
  // A decline is sent as a decision without an approval, so the host hears of it and isn't left
  // waiting.
  EXPECT_EQ(drain(guest.sessions[1].queue), std::vector<Wire>{WireDecision{}});

  // An answer that can't be sent must not be recorded, so the room stays Invited.
  guest.joined(ended_id).sender.reset();
  EXPECT_EQ(error_of(answer_private_invitation(*guest.service, ended_id, true)),
            "The invitation ended.");
  EXPECT_EQ(guest.joined(ended_id).summary.phase, PrivatePhase::Invited) << "nothing changed";
}

// Text may take up to 2048 bytes, needs at least one character that isn't white space, and may
// hold no zero byte. Unicode spaces count as white space too, so a text made only of them is
// refused, while leading spaces before real text are fine.
TEST_F(RoomOperations, PrivateTextRule) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(2048, 'a'), true},
      {std::string(2049, 'a'), false},
      {" \n\t \r\n", false},
      {"\u3000\u00a0", false},
      {std::string("a\0b", 3), false},
      {"  leading", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_private_text(c.text), c.valid) << c.text;
}

// Covers both directions. A guest's text is only queued for the host and enters the guest's log
// when the host relays it back. A host's text waits in its own list until a guest's side has
// acknowledged it, and only then shows in the log.
TEST_F(RoomOperations, SendingText) {
  const Uuid hosted = start(host, {guest.user.id});
  EXPECT_EQ(error_of(send_private_text(*host.service, hosted, std::string(2049, 'a'))),
            "Enter private text up to 2 KiB.");
  EXPECT_EQ(error_of(send_private_text(*host.service, hosted, "hi")),
            "A participant must join first.");
  EXPECT_EQ(error_of(send_private_text(*host.service, Uuid::new_v4(), "hi")),
            "The private session has ended.");

  ASSERT_TRUE(deliver(guest, host, host.hosted(hosted).room).result);
  EXPECT_EQ(error_of(send_private_text(*guest.service, hosted, "hi")),
            "Join the private session first.");
  guest.joined(hosted).summary.phase =
      PrivatePhase::Connected;  // as the guest loop does on "joined"
  // The leading spaces must arrive as typed: validation looks at the text but doesn't trim it.
  ASSERT_TRUE(send_private_text(*guest.service, hosted, "  hi"));
  EXPECT_EQ(drain(guest.sessions[0].queue), std::vector<Wire>{records::WireSay{"  hi"}});
  EXPECT_TRUE(guest.joined(hosted).log.entries.empty()) << "logged when the host relays it";
  // "  hi" is still on its way: the host has not passed it back.
  for (std::size_t i = 1; i < kOwnTextBudget; ++i)
    ASSERT_TRUE(send_private_text(*guest.service, hosted, "x"));
  EXPECT_EQ(error_of(send_private_text(*guest.service, hosted, "x")), kTooManyUnsent);
  guest.sessions.clear();  // the writer is gone
  // The budget is still used up here, yet the error names the connection, so a dead link is
  // reported ahead of a full budget.
  EXPECT_EQ(error_of(send_private_text(*guest.service, hosted, "x")), "The connection closed.");
  guest.joined(hosted).sender.reset();
  EXPECT_EQ(error_of(send_private_text(*guest.service, hosted, "x")), "The connection closed.");

  auto to_guest = admit(host, hosted, guest);
  // Takes away the joined and roster frames from the admission, so that the next drain shows only
  // the text.
  drain(to_guest);
  ASSERT_TRUE(send_private_text(*host.service, hosted, "from Hana"));
  const auto frames = drain(to_guest);
  ASSERT_EQ(frames.size(), 1u);
  // The host's handle goes out in small letters, while the host's own log keeps it as written.
  EXPECT_EQ(std::get<WireMessage>(frames[0]),
            (WireMessage{User{host.user.id, "hana"}, "from Hana"}));
  // The host's text waits until a guest's side has acknowledged it; a connection without a
  // session to watch it never will.
  ASSERT_EQ(host.hosted(hosted).own.entries.size(), 1u);
  EXPECT_TRUE(host.hosted(hosted).own.entries.back().failed);
  EXPECT_TRUE(host.hosted(hosted).log.entries.empty());
  // Watched, as a session watches it: the text takes its place in the log as it is relayed, and
  // shows there, with what came after it, once confirmed.
  host.hosted(hosted).connections.at(guest.digest()).watched = std::make_shared<WatchedTexts>();
  ASSERT_TRUE(send_private_text(*host.service, hosted, "again from Hana"));
  relay_private_text(host.hosted(hosted), guest.user, "from grace", host.clock->now(), 0);
  // Two frames arrive because a guest also gets its own text back from the host.
  EXPECT_EQ(drain(to_guest).size(), 2u);
  const MessageLog& log = host.hosted(hosted).log;
  // The guest's text is behind the host's unconfirmed one, so neither is shown yet. Showing it
  // early would change the order once the confirmation came in.
  EXPECT_TRUE(collect_messages_after(log, 0).empty());
  auto& own = host.hosted(hosted).own;
  // Confirms up to the number of the latest own text. The earlier failed one stays in the list and
  // does not slip into the log.
  confirm_host_text(host.hosted(hosted), own.count);
  EXPECT_EQ(own.entries.size(), 1u) << "the failed one stays";
  const auto shown = collect_messages_after(log, 0);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "again from Hana");
  EXPECT_EQ(shown[0].sender, host.user) << "the log keeps the handle";
  EXPECT_EQ(shown[1].text, "from grace");
}

// Texts sent one after another, with nothing taken from the link in between: a host's and a
// guest's are taken alike up to the one budget and refused alike past it. The host's that its
// link holds back go out in order as the link takes what waits.
TEST_F(RoomOperations, AHostsBurstAndAGuestsAreTakenAlikeUpToOneBudget) {
  // One room seen from both ends: the guest has it as a joined room, and the host has the guest's
  // device admitted, so either may send.
  const Uuid hosted = start(host, {guest.user.id});
  ASSERT_TRUE(deliver(guest, host, host.hosted(hosted).room).result);
  guest.joined(hosted).summary.phase =
      PrivatePhase::Connected;  // as the guest loop does on "joined"
  auto to_guest = admit(host, hosted, guest);
  drain(to_guest);
  // Watched, as a session watches it: what the host relays there is on its way until the
  // guest's side acknowledges it.
  host.hosted(hosted).connections.at(guest.digest()).watched = std::make_shared<WatchedTexts>();

  // A burst of the whole budget, more than the 30 a person sends in a hurry.
  const auto text = [](std::size_t i) { return "burst " + std::to_string(i); };
  for (Device* sender : {&host, &guest}) {
    SCOPED_TRACE(sender->user.handle);
    for (std::size_t i = 0; i < kOwnTextBudget; ++i)
      ASSERT_EQ(error_of(send_private_text(*sender->service, hosted, text(i))), "(success)") << i;
    // The text just past the budget must be refused with the same message on both sides.
    EXPECT_EQ(error_of(send_private_text(*sender->service, hosted, "one too many")),
              kTooManyUnsent);
  }

  // What the guest's side was sent, all of it and in order.
  std::vector<Wire> said = drain(guest.sessions.at(0).queue);
  std::vector<std::string> relayed;
  // Emptying the guest's queue makes room, and relay_held_texts then passes on more of the texts
  // held back. The loop ends when it reports nothing more to relay, and the drain after it picks
  // up anything still queued.
  for (;;) {
    for (const Wire& frame : drain(to_guest)) relayed.push_back(std::get<WireMessage>(frame).text);
    if (!relay_held_texts(host.hosted(hosted), host.user, host.clock->now(), 0)) break;
  }
  for (const Wire& frame : drain(to_guest)) relayed.push_back(std::get<WireMessage>(frame).text);
  std::vector<std::string> burst;
  std::vector<Wire> says;
  for (std::size_t i = 0; i < kOwnTextBudget; ++i) {
    burst.push_back(text(i));
    says.emplace_back(records::WireSay{text(i)});
  }
  EXPECT_EQ(relayed, burst);
  EXPECT_EQ(said, says);
  // A text that was held back for a while is only late, so it must not be marked as failed.
  EXPECT_TRUE(std::ranges::none_of(host.hosted(hosted).own.entries, &OwnText::failed));
}

// Ending a hosted room closes it for the connected devices, while ending a joined room only takes
// this device out of it and remembers the dismissal.
TEST_F(RoomOperations, EndingRooms) {
  const Uuid hosted = start(host, {guest.user.id, third.user.id});
  auto admitted = admit(host, hosted, guest);
  auto [sender, pending] = make_frame_queue();
  // A device that is connected but not admitted must be told of the end as well, or its user would
  // go on waiting for a room that is gone.
  host.hosted(hosted).connections[third.digest()] =
      RoomConnection{third.user, std::move(sender), 9, false};
  drain(admitted);
  end_private_room(*host.service, hosted);
  EXPECT_FALSE(host.service->lock_sessions()->hosted.contains(hosted));
  for (auto* queue : {&admitted, &pending}) {
    EXPECT_EQ(drain(*queue), std::vector<Wire>{WireClosed{false}});
    EXPECT_TRUE(queue->closed());
  }
  EXPECT_FALSE(host.dismissed->lock()->contains(hosted)) << "a hosted room is not dismissed";

  const Uuid other = start(host, {guest.user.id});
  ASSERT_TRUE(deliver(guest, host, host.hosted(other).room).result);
  end_private_room(*guest.service, other);
  EXPECT_FALSE(guest.service->lock_sessions()->joined.contains(other));
  EXPECT_TRUE(guest.dismissed->lock()->contains(other));
  // The leave frame is queued before the queue is closed, so the host still learns that the guest
  // went.
  EXPECT_EQ(drain(guest.sessions[0].queue), std::vector<Wire>{records::WireLeave{}});
  EXPECT_TRUE(guest.sessions[0].queue.closed());
  EXPECT_EQ(error_of(deliver(guest, host, host.hosted(other).room).result),
            "This private session was closed on this device.");

  const Uuid unknown = Uuid::new_v4();
  // Dismissal works without an entry in the list, so an offer for this id that arrives later is
  // already refused.
  end_private_room(*guest.service, unknown);
  EXPECT_TRUE(guest.dismissed->lock()->contains(unknown));
}

// A guest's text on a link found dead is refused, also before the session on it has wound up.
TEST_F(RoomOperations, AGuestsTextOnALinkFoundDeadIsRefused) {
  const Uuid hosted = start(host, {guest.user.id});
  auto delivered = deliver(guest, host, host.hosted(hosted).room);
  ASSERT_TRUE(delivered.result);
  guest.joined(hosted).summary.phase =
      PrivatePhase::Connected;  // as the guest loop does on "joined"
  // Closes only the link and leaves the room's sender in place. The send must therefore look at
  // the connection itself and put nothing into a queue that can no longer be delivered.
  delivered.link.acceptor->close(kCloseNormal);
  EXPECT_EQ(error_of(send_private_text(*guest.service, hosted, "hi")), "The connection closed.");
  EXPECT_EQ(drain(guest.sessions[0].queue), std::vector<Wire>{});
}

// Follows one room through admissions, a stalled guest, a removal and a later admission, checking
// the frames that each device receives on the way.
TEST_F(RoomOperations, AdmittingAndRemovingParticipants) {
  Device guest_upper{authority, "GRACE_TWO"};
  set_private_conversations(
      *host.service, {{conversation, {host.user, guest.user, third.user, guest_upper.user}}});
  const Uuid id = start(host, {guest.user.id, third.user.id, guest_upper.user.id});
  const TimePoint created = host.hosted(id).log.last_activity;

  // The host's own other device changes nothing of the room's state.
  Device own_other{authority, host.user};
  host.clock->advance(seconds(30));
  auto to_own = admit(host, id, own_other);
  EXPECT_FALSE(host.hosted(id).guest_joined);
  // The clock has moved on by 30 seconds, so an unchanged time proves that the host's own device
  // doesn't keep an idle room alive.
  EXPECT_EQ(host.hosted(id).log.last_activity, created);
  EXPECT_EQ(hosted_phase(host.hosted(id), host.user.id), PrivatePhase::Waiting);
  const std::vector<User> alone{User{host.user.id, "hana"}};
  // A newly admitted device gets the joined frame with its account's approval, followed by the
  // roster that goes to everyone admitted.
  EXPECT_EQ(drain(to_own),
            (std::vector<Wire>{WireJoined{*host.hosted(id).approvals.at(host.user.id), alone},
                               WireParticipants{alone}}));

  host.clock->advance(seconds(30));
  auto to_guest = admit(host, id, guest);
  EXPECT_TRUE(host.hosted(id).guest_joined);
  EXPECT_EQ(host.hosted(id).log.last_activity, host.clock->now());
  // Sorted by the handles as they are, sent in small letters.
  const std::vector<User> two{User{host.user.id, "hana"}, User{guest.user.id, "grace"}};
  auto frames = drain(to_guest);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::get<WireJoined>(frames[0]).participants, two);
  EXPECT_EQ(std::get<WireJoined>(frames[0]).approval, *host.hosted(id).approvals.at(guest.user.id));
  EXPECT_EQ(frames[1], Wire(WireParticipants{two}));
  EXPECT_EQ(drain(to_own), std::vector<Wire>{WireParticipants{two}});

  auto to_upper = admit(host, id, guest_upper);
  // Sorted as written, the handles run GRACE_TWO, Hana, grace, because capitals come before small
  // letters in byte order. They are put into small letters only after sorting, which is why the
  // list sent looks unsorted.
  const std::vector<User> three{User{guest_upper.user.id, "grace_two"}, User{host.user.id, "hana"},
                                User{guest.user.id, "grace"}};
  EXPECT_EQ(drain(to_guest), std::vector<Wire>{WireParticipants{three}});
  EXPECT_EQ(room_summary(host.hosted(id), host.user).participants,
            (std::vector<User>{guest_upper.user, host.user, guest.user}))
      << "the host's own list keeps the handles as they are";
  // From here the queue of this device is left alone, so it plays the guest that takes nothing.
  // The other two are emptied as the test goes on.
  drain(to_upper);
  drain(to_own);

  // A guest that takes nothing holds a sender's texts back once a few of them wait for it:
  // the host's next own are then taken and held, for every link...
  for (std::size_t i = 0; i < kSenderBacklog; ++i)
    ASSERT_TRUE(send_private_text(*host.service, id, "t"));
  drain(to_guest);
  drain(to_own);
  // The other guest's queue is empty, but the text is held for it too. Relaying it to some links
  // only would give the guests different orders.
  ASSERT_TRUE(send_private_text(*host.service, id, "held"));
  EXPECT_TRUE(host.hosted(id).own.entries.back().held);
  EXPECT_EQ(drain(to_guest), std::vector<Wire>{});
  // ...until it has taken nothing for a while; then a full queue costs it its place when a
  // text is relayed.
  host.clock->advance(kStalledLink);
  // Starting at kSenderBacklog + 1 counts the held text as well, so after the loop as many texts
  // have been sent as the queue has places. The stalled guest is still connected then, and the
  // next text removes it.
  for (std::size_t i = kSenderBacklog + 1; i < kFrameQueueCapacity; ++i) {
    ASSERT_TRUE(send_private_text(*host.service, id, "t"));
    drain(to_guest);
    drain(to_own);
  }
  EXPECT_TRUE(host.hosted(id).connections.contains(guest_upper.digest()));
  ASSERT_TRUE(send_private_text(*host.service, id, "one more"));
  EXPECT_FALSE(host.hosted(id).connections.contains(guest_upper.digest()));
  EXPECT_TRUE(to_upper.closed());
  // The number counts all the host's texts so far, one more than the queue's 32 places.
  EXPECT_EQ(host.hosted(id).own.count, 33u);

  remove_participant(host.hosted(id), host.user, guest.user.id);
  // The flag is true for an account that was removed, while a room that has ended sends false.
  EXPECT_EQ(drain(to_guest).back(), Wire(WireClosed{true}));
  EXPECT_TRUE(to_guest.closed());
  // Removal turns the account's consent into a refusal instead of erasing it, since a missing
  // entry would read as not answered yet.
  EXPECT_EQ(host.hosted(id).approvals.at(guest.user.id), std::nullopt);
  EXPECT_EQ(drain(to_own).back(), Wire(WireParticipants{{User{host.user.id, "hana"}}}));
  EXPECT_TRUE(host.hosted(id).log.entries.empty()) << "no guest left";
  EXPECT_EQ(hosted_phase(host.hosted(id), host.user.id), PrivatePhase::Waiting);

  // A removed account stays without consent: nothing re-admits it by itself.
  auto to_third = admit(host, id, third);
  ASSERT_TRUE(send_private_text(*host.service, id, "after"));
  EXPECT_EQ(host.hosted(id).own.count, 34u) << "numbering goes on";
  EXPECT_EQ(host.hosted(id).approvals.at(guest.user.id), std::nullopt);
  // One invitee has been removed, but the third account has approved, so the room is not yet given
  // up.
  EXPECT_FALSE(all_invited_declined(host.hosted(id)));
}

// A guest checks the roster its host sends: it must name the host and the guest's own account,
// repeat no id, and stay within the invited accounts unless the room is open. Handles are checked
// too: 32 bytes pass and 33 don't, 2 are too few, and a leading digit or a hyphen is refused.
TEST_F(RoomOperations, CheckingARoster) {
  const Uuid named_id = start(host, {guest.user.id, third.user.id});
  const Uuid open_id = start(host, {}, true);
  const Room named = host.hosted(named_id).room;
  const Room open = host.hosted(open_id).room;
  const User h = host.user, g = guest.user, t = third.user, outsider{Uuid::new_v4(), "outsider"};
  // Host, guest and 48 more make 50, one above the largest roster allowed.
  std::vector<User> fifty{h, g};
  for (int i = 0; i < 48; ++i) fifty.push_back(User{Uuid::new_v4(), "member" + std::to_string(i)});
  const struct {
    std::string title;
    const Room& room;
    std::vector<User> roster;
    bool ok;
  } cases[] = {
      {"host and guest", named, {h, g}, true},
      {"all three", named, {g, t, h}, true},
      {"empty", named, {}, false},
      {"without the host", named, {g, t}, false},
      {"without the own account", named, {h, t}, false},
      {"repeated id", named, {h, g, g}, false},
      {"not invited", named, {h, g, outsider}, false},
      {"anyone in an open room", open, {h, g, outsider}, true},
      {"fifty", open, fifty, false},
      {"two-byte handle", named, {h, User{g.id, "gr"}}, false},
      {"33-byte handle", named, {h, User{g.id, std::string(33, 'g')}}, false},
      {"32-byte handle", named, {h, User{g.id, std::string(32, 'g')}}, true},
      {"handle starting with a digit", named, {h, User{g.id, "9grace"}}, false},
      {"handle with a hyphen", named, {h, User{g.id, "gra-ce"}}, false},
  };
  // The table holds its own copy of the list, so shortening this one leaves the row with fifty
  // accounts as it was.
  fifty.pop_back();
  EXPECT_TRUE(check_roster(open, fifty, g.id)) << "forty-nine";
  for (const auto& c : cases) EXPECT_EQ(check_roster(c.room, c.roster, g.id), c.ok) << c.title;
}

// Each operation takes the identity current at that moment. One taken before the renewal stays
// usable for work already under way, while the next room names the new device key.
TEST_F(RoomOperations, ARenewedIdentityAppliesToTheNextOperation) {
  const auto before = current_lan_identity(*host.service);
  const auto renewed = authority.issue(host.user.id, "Hana");
  host.service->replace_lan_identity(renewed);
  EXPECT_TRUE(lan::sign_consent(*before, approval_signing_bytes(Room{})))
      << "the identity taken before still signs";
  const Uuid id = start(host, {guest.user.id});
  EXPECT_EQ(host.hosted(id).room.host_device, renewed->key_digest);
  EXPECT_NE(renewed->key_digest, before->key_digest);
}

}  // namespace
}  // namespace pelnix::private_chat
