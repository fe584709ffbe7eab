/*
 * Checks the registry's rules on hand-built rooms, with no service, session or network behind
 * them: the message log, roster and phase, consent, QR secrets, expiry, handles and dismissals.
 * The helpers put rooms and connections together directly, and time is passed in as plain values,
 * so limits can be tested to the second. Where frames matter, the test holds the receiving half of
 * a connection's queue and reads what the registry put there.
 */
#include "core/private_chat/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "core/records/directory.hpp"
#include "tests/unit/private_chat/private_chat_fixture.hpp"

namespace pelnix::private_chat {
namespace {

using std::chrono::seconds;

// Only the first byte differs between these digests, so distinct numbers give distinct keys in a
// room's connections.
lan::KeyDigest digest(std::uint8_t n) {
  lan::KeyDigest d{};
  d[0] = n;
  return d;
}

// A connection entry with its queue's receiving half kept by the test.
struct Connected {
  FrameReceiver queue;
};

// The device number serves both as the map key and as the connection's token. Using a number twice
// in one room would replace the earlier entry, so tests give each device its own.
Connected connect(HostedRoom& room, const User& user, std::uint8_t device, bool admitted) {
  auto [sender, receiver] = make_frame_queue();
  room.connections[digest(device)] = RoomConnection{user, std::move(sender), device, admitted};
  return Connected{std::move(receiver)};
}

const User host{Uuid::new_v4(), "host"};

// Fills the two invitation lists in the same order: ids in the room record, full users beside
// them. No approval is entered, not even the host's, so tests add what they need.
HostedRoom named_room(const std::vector<User>& invited) {
  HostedRoom room;
  room.room.id = Uuid::new_v4();
  room.room.host = host.id;
  for (const User& u : invited) room.room.invited.push_back(u.id);
  room.invited = invited;
  return room;
}

// After 150 pushes the log holds numbers 51 to 150: trimming drops the oldest entries but never
// renumbers. Asking for what follows 140 therefore starts at 141, and asking after the last number
// gives nothing.
TEST(PrivateRegistry, MessageLogKeepsTheLatestHundred) {
  MessageLog log;
  const TimePoint t0{};
  for (int i = 1; i <= 150; ++i)
    push_private_message(log, host, "m" + std::to_string(i), t0 + seconds(i), 1000u + i);
  ASSERT_EQ(log.entries.size(), 100u);
  EXPECT_EQ(log.entries.front().seq, 51u);
  EXPECT_EQ(log.entries.back().seq, 150u);
  EXPECT_EQ(log.entries.back().text, "m150");
  EXPECT_EQ(log.entries.back().created_at, 1150u);
  EXPECT_EQ(log.last_activity, t0 + seconds(150));
  EXPECT_EQ(collect_messages_after(log, 0).size(), 100u);
  EXPECT_EQ(collect_messages_after(log, 140).front().seq, 141u);
  EXPECT_TRUE(collect_messages_after(log, log.last_seq).empty());

  runtime::ManualClock before_epoch;
  // Unix time is unsigned here, so a clock before 1970 must give 0 and not wrap round to a huge
  // number.
  before_epoch.set_unix_millis(-5);
  EXPECT_EQ(now_unix_millis(before_epoch), 0u);
}

TEST(PrivateRegistry, RosterAndPhaseOfAHostedRoom) {
  const User zed{Uuid::new_v4(), "Zed"}, ada{Uuid::new_v4(), "ada"}, adam{Uuid::new_v4(), "adam"};
  HostedRoom room = named_room({zed, ada, adam});
  EXPECT_EQ(hosted_phase(room, host.id), PrivatePhase::Discovering);
  room.nearby = true;
  EXPECT_EQ(hosted_phase(room, host.id), PrivatePhase::Waiting);
  room.nearby = false;

  // An admitted device of the host's own account moves the phase from Discovering to Waiting, but
  // only another account's admitted device makes it Connected.
  auto own_other_device = connect(room, host, 1, true);
  EXPECT_EQ(hosted_phase(room, host.id), PrivatePhase::Waiting) << "the host's own device";
  // A connection that is not yet admitted counts neither for the phase nor for the roster.
  auto pending = connect(room, adam, 2, false);
  EXPECT_EQ(hosted_phase(room, host.id), PrivatePhase::Waiting);
  EXPECT_EQ(room_roster(room, host), std::vector<User>{host});

  auto ada_one = connect(room, ada, 3, true);
  // The second device carries another handle for the same account. The roster must merge by id and
  // keep the handle of the first.
  auto ada_two = connect(room, User{ada.id, "ada_second_name"}, 4, true);
  auto zed_in = connect(room, zed, 5, true);
  EXPECT_EQ(hosted_phase(room, host.id), PrivatePhase::Connected);
  // Byte order puts capitals before small letters; an account with two devices is listed once.
  EXPECT_EQ(room_roster(room, host), (std::vector<User>{zed, ada, host}));

  const auto summary = room_summary(room, host);
  EXPECT_TRUE(summary.hosted);
  EXPECT_EQ(summary.host, host);
  EXPECT_EQ(summary.invited, (std::vector<User>{zed, ada, adam}));
  EXPECT_EQ(summary.phase, PrivatePhase::Connected);
}

// An absent approval means no answer yet, while an entry without a value means declined. The
// host's own consent is in the map too and must not count as an invitee's. With nobody invited the
// result is true, as no one is left who could accept, but an open room never counts as declined.
TEST(PrivateRegistry, AllInvitedDeclined) {
  const User a{Uuid::new_v4(), "ann"}, b{Uuid::new_v4(), "bob"};
  // Only the presence of a consent matters in this test; its contents are never verified.
  const Consent yes{{1}, 1, {2}};
  const struct {
    std::string title;
    std::vector<User> invited;
    std::map<Uuid, std::optional<Consent>> approvals;
    bool open;
    bool declined;
  } cases[] = {
      {"nobody invited, nobody answered", {}, {}, false, true},
      {"invited, nobody answered", {a}, {}, false, false},
      {"open room", {}, {{a.id, std::nullopt}}, true, false},
      {"one of two declined", {a, b}, {{host.id, yes}, {a.id, std::nullopt}}, false, false},
      {"both declined",
       {a, b},
       {{host.id, yes}, {a.id, std::nullopt}, {b.id, std::nullopt}},
       false,
       true},
      {"one approved", {a}, {{a.id, yes}}, false, false},
  };
  for (const auto& c : cases) {
    HostedRoom room = named_room(c.invited);
    room.room.open = c.open;
    room.approvals = c.approvals;
    EXPECT_EQ(all_invited_declined(room), c.declined) << c.title;
  }
}

// A secret holds only while the room is open, a ticket exists, the value matches and the expiry
// lies ahead. The end is exclusive: with 900 seconds of life it passes at 899 and fails at 900.
TEST(PrivateRegistry, QrSecret) {
  HostedRoom room = named_room({});
  room.room.open = true;
  const TimePoint t0{};
  const Uuid secret = Uuid::new_v4();
  EXPECT_FALSE(qr_secret_valid(room, secret, t0)) << "no code yet";
  room.qr = QrTicket{t0 + seconds(900), secret, 0};
  EXPECT_TRUE(qr_secret_valid(room, secret, t0 + seconds(899)));
  EXPECT_FALSE(qr_secret_valid(room, secret, t0 + seconds(900)));
  EXPECT_FALSE(qr_secret_valid(room, Uuid::new_v4(), t0));
  room.room.open = false;
  EXPECT_FALSE(qr_secret_valid(room, secret, t0));
}

// A named room that no guest has joined expires after 90 idle seconds. An open room, or one a
// guest has joined, gets 900.
TEST(PrivateRegistry, IdleRoomsExpire) {
  const User guest{Uuid::new_v4(), "guest"};
  const struct {
    bool open;
    bool guest_joined;
    int idle;
    bool expired;
  } cases[] = {
      {false, false, 89, false}, {false, false, 90, true},  {true, false, 899, false},
      {true, false, 900, true},  {false, true, 899, false}, {false, true, 900, true},
  };
  for (const auto& c : cases) {
    std::map<Uuid, HostedRoom> hosted;
    HostedRoom room = named_room({guest});
    room.room.open = c.open;
    room.guest_joined = c.guest_joined;
    const TimePoint t0{};
    room.log.last_activity = t0;
    auto admitted = connect(room, guest, 1, true);
    auto waiting = connect(room, guest, 2, false);
    // The id is copied before the room is moved into the map, since the test still needs it
    // afterwards.
    const Uuid id = room.room.id;
    hosted.emplace(id, std::move(room));
    // The extra 999 milliseconds check that a part of a second does not round up: 89.999 seconds
    // idle still keeps a room whose limit is 90.
    expire_private_rooms(hosted, t0 + seconds(c.idle) + std::chrono::milliseconds(999));
    EXPECT_EQ(!hosted.contains(id), c.expired) << c.open << c.guest_joined << c.idle;
    // Expiry must tell connections still waiting for admission as well as admitted ones. Both get
    // the closing frame and then a closed queue, while a room that stays leaves both untouched.
    for (auto* queue : {&admitted.queue, &waiting.queue}) {
      const auto frames = test::drain(*queue);
      EXPECT_EQ(frames,
                c.expired ? std::vector<Wire>{records::WireClosed{false}} : std::vector<Wire>{});
      EXPECT_EQ(queue->closed(), c.expired);
    }
  }
}

// Handles are matched by account id, so a renamed member shows the new name. Someone outside the
// conversation keeps the handle already in the summary.
TEST(PrivateRegistry, HandlesComeFromTheConversation) {
  const User own{Uuid::new_v4(), "me_now"};
  const User member{Uuid::new_v4(), "old_name"}, stranger{Uuid::new_v4(), "stranger"};
  const Uuid conversation = Uuid::new_v4();
  const Conversations conversations{{conversation, {User{member.id, "new_name"}, own}}};
  PrivateRoomSummary summary;
  summary.conversation = conversation;
  summary.host = User{own.id, "me_then"};
  summary.invited = {member, stranger};
  summary.participants = {member};
  refresh_summary_handles(summary, conversations, own);
  EXPECT_EQ(summary.host.handle, "me_now");
  EXPECT_EQ(summary.invited, (std::vector<User>{User{member.id, "new_name"}, stranger}));
  EXPECT_EQ(summary.participants.front().handle, "new_name");

  summary.conversation.reset();
  // The first refresh rewrote the list in place, so the old handle is put back before checking
  // that nothing changes without a conversation.
  summary.invited = {member};
  refresh_summary_handles(summary, conversations, own);
  EXPECT_EQ(summary.invited.front().handle, "old_name") << "outside a conversation";
}

// The membership views a directory as the sync left it, in whatever order it lists its
// conversations: by id, each id once (its last occurrence), and without a copy of its own.
TEST(PrivateRegistry, MembershipViewsTheDirectoryByConversationId) {
  // Sorting first makes ids[0] the smallest, so the expected lists can be written in ascending
  // order although the ids are random.
  std::array<Uuid, 3> ids{Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4()};
  std::ranges::sort(ids);
  const User a{Uuid::new_v4(), "a"}, b{Uuid::new_v4(), "b"};
  const auto conversation = [](const Uuid& id, std::vector<User> members) {
    records::Conversation c;
    c.id = id;
    c.members = std::move(members);
    return c;
  };
  struct Case {
    std::string name;
    std::vector<records::Conversation> listed;
    std::vector<std::pair<Uuid, std::vector<User>>> expected;  // in ascending order of id
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"listed newest first",
       {conversation(ids[2], {a}), conversation(ids[0], {a, b}), conversation(ids[1], {})},
       {{ids[0], {a, b}}, {ids[1], {}}, {ids[2], {a}}}},
      {"a repeated id counts as listed last",
       {conversation(ids[1], {a}), conversation(ids[0], {b}), conversation(ids[1], {b, a})},
       {{ids[0], {b}}, {ids[1], {b, a}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto directory = std::make_shared<records::Directory>();
    directory->conversations = c.listed;
    const Conversations membership(directory);
    EXPECT_EQ(membership.directory(), directory.get());
    std::vector<std::pair<Uuid, std::vector<User>>> seen;
    for (const records::Conversation* listed : membership.by_id()) {
      seen.emplace_back(listed->id, listed->members);
      // Comparing addresses rather than contents shows that find() hands out the directory's own
      // member list.
      EXPECT_EQ(membership.find(listed->id), &listed->members) << "not a copy";
    }
    EXPECT_EQ(seen, c.expected);
    for (const Uuid& id : ids) {
      const bool listed =
          std::ranges::any_of(c.expected, [&](const auto& e) { return e.first == id; });
      EXPECT_EQ(membership.find(id) != nullptr, listed);
    }
  }
  // A default-built membership has no directory behind it, and both lookups must cope with that.
  EXPECT_EQ(Conversations{}.find(ids[0]), nullptr);
  EXPECT_TRUE(Conversations{}.by_id().empty());
}

TEST(PrivateRegistry, DismissedRooms) {
  auto dismissed = make_dismissed_rooms();
  const Uuid a = Uuid::new_v4();
  dismiss_room(*dismissed, a);
  dismiss_room(*dismissed, a);
  // The guard from lock() lives only until the end of this statement, so it is released before the
  // next call needs the same set.
  EXPECT_EQ(*dismissed->lock(), std::set<Uuid>{a});
  clear_dismissed_rooms(*dismissed);
  EXPECT_TRUE(dismissed->lock()->empty());
}

}  // namespace
}  // namespace pelnix::private_chat
