// Host and guest sessions over the in-memory transport: what a session checks before it
// starts, the frames both sides exchange, and what each way of ending leaves in the registry.

#include "core/private_chat/session.hpp"

#include <gtest/gtest.h>

#include "core/private_chat/approval.hpp"
#include "core/private_chat/frames.hpp"
#include "core/private_chat/service.hpp"
#include "tests/unit/private_chat/private_chat_fixture.hpp"

namespace pelnix::private_chat {
namespace {

using records::WireClosed;
using records::WireDecision;
using records::WireJoined;
using records::WireLeave;
using records::WireMessage;
using records::WireOffer;
using records::WireParticipants;
using records::WireSay;
using test::Device;
namespace asio = runtime::asio;

// Success maps to a fixed string, so one EXPECT_EQ covers both outcomes, and a mismatch prints the
// error message instead of a bare boolean.
std::string text_of(const Result<void>& r) {
  return r ? std::string("(success)") : r.error().message();
}

// One connection to a host session, seen from the guest device's side.
struct GuestEnd {
  // Kept next to the streams because tests still need the dialer's side after the streams are
  // taken: to close it with a chosen code, or to count what arrived unread.
  testing::MemoryLink link;
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
  // Shared with the spawned task, which fills it in after this struct has been handed to the test.
  // The optional stays empty until the session has returned.
  std::shared_ptr<std::optional<Result<void>>> outcome =
      std::make_shared<std::optional<Result<void>>>();
  runtime::TaskHandle task;

  // Waits for the host's next frame. A failed read is recorded as a test failure and yields a
  // WireLeave, so the caller goes on; a std::get for another frame type then throws rather than
  // reading garbage.
  awaitable<Wire> next() {
    Result<Wire> frame = co_await read_private_frame(*recv);
    EXPECT_TRUE(frame) << frame.error().message();
    co_return frame ? std::move(*frame) : Wire(WireLeave{});
  }
  // Frames are built by the caller in named locals: g++ 12 may destroy a temporary built in the
  // arguments of a co_awaited call twice.
  awaitable<void> say(const Wire& frame) {
    Result<void> wrote = co_await write_private_frame(*send, frame);
    EXPECT_TRUE(wrote) << wrote.error().message();
  }
  // The task assigns the outcome as its last step, so it has to be awaited before both the pointer
  // and the optional are dereferenced. This waits for as long as the session runs: end the
  // connection first, unless the session ends by itself.
  awaitable<Result<void>> ended() {
    co_await task.wait();
    co_return **outcome;
  }
};

class Sessions : public ::testing::Test {
 public:
  // The three services get the same membership, one conversation holding all three users, so
  // invitations between them can refer to it.
  Sessions() {
    const Conversations membership{{conversation, {host.user, guest.user, third.user}}};
    for (Device* d : {&host, &guest, &third}) set_private_conversations(*d->service, membership);
  }

  // Starts a room on the host. An open room is tied to no conversation, a closed one to the
  // fixture's. On failure the test is marked failed and a default Uuid comes back.
  Uuid start(std::vector<Uuid> invited, bool open = false) {
    auto id = start_private_room(*host.service, open ? std::nullopt : std::optional(conversation),
                                 std::move(invited), open, std::nullopt);
    EXPECT_TRUE(id);
    return id ? *id : Uuid{};
  }

  // `from` dials the host, whose session for `room` starts at once.
  GuestEnd dial(const runtime::Executor& ex, const Device& from, const Uuid& room,
                std::optional<Uuid> secret = std::nullopt) {
    // The dialing side's certificate comes first and the accepting side's second; this is how the
    // host's session learns which device has called.
    GuestEnd end{testing::make_memory_link({from.certificate()}, {host.certificate()})};
    end.send = end.link.dialer->take_send();
    end.recv = end.link.dialer->take_recv();
    // The lambda takes all it uses by value or by move, because `end` goes back to the caller
    // while the task is still running. Only `outcome` is shared between the two.
    end.task = runtime::spawn(
        ex,
        [service = host.service, connection = end.link.acceptor,
         send = end.link.acceptor->take_send(), recv = end.link.acceptor->take_recv(), room, secret,
         outcome = end.outcome]() mutable -> awaitable<void> {
          *outcome = co_await run_private_session(service, connection, std::move(send),
                                                  std::move(recv), room, secret);
        });
    return end;
  }

  // Signs the host's own record of the room with the device's identity. The room must still be
  // hosted when this is called.
  Wire decision(const Device& d, const Uuid& room) {
    const Room record = host.hosted(room).room;
    return WireDecision{*lan::sign_consent(*d.identity, approval_signing_bytes(record))};
  }

  // Dials, reads the offer, approves and reads the admission.
  awaitable<GuestEnd> admitted(const Uuid& room) {
    // Leaves the connection just past the roster, so the next frame a test reads is room traffic.
    // The frame order is fixed: offer, decision, joined, participants. It expects an undecided
    // offer and a roster of two, host and guest, so it suits a guest with no earlier approval in a
    // room nobody else has joined.
    const auto ex = co_await asio::this_coro::executor;
    GuestEnd end = dial(ex, guest, room);
    Wire offer = co_await end.next();
    EXPECT_EQ(std::get<WireOffer>(offer).decided, false);
    const Wire approve = decision(guest, room);
    co_await end.say(approve);
    Wire joined = co_await end.next();
    EXPECT_TRUE(std::holds_alternative<WireJoined>(joined));
    Wire roster = co_await end.next();
    EXPECT_EQ(std::get<WireParticipants>(roster).participants.size(), 2u);
    co_return end;
  }

  // Registers `n` connections of other devices in the room.
  void fill(const Uuid& room, std::size_t n) {
    // The lock is held until the function returns, so `connections` stays valid while it is being
    // filled.
    auto sessions = host.service->lock_sessions();
    auto& connections = sessions->hosted.at(room).connections;
    for (std::size_t i = 0; i < n; ++i) {
      lan::KeyDigest digest{};
      // The first byte makes the keys distinct, 1 for the first entry and 48 for the last of 48.
      // One byte is enough up to 255 entries; beyond that keys would repeat and overwrite each
      // other.
      digest[0] = static_cast<std::uint8_t>(i + 1);
      digest[1] = 0xee;
      // The receiving half of the queue is dropped at once. These entries take up places in the
      // room but have no session behind them.
      connections[digest] = RoomConnection{third.user, make_frame_queue().first, i + 100, false};
    }
  }

  // Two layers of optional tell three states apart: outer empty means no answer is recorded, inner
  // empty means declined, and an inner value is the signed approval.
  std::optional<std::optional<Consent>> answer_of(const Uuid& room, const Device& d) {
    auto sessions = host.service->lock_sessions();
    const auto& approvals = sessions->hosted.at(room).approvals;
    const auto found = approvals.find(d.user.id);
    if (found == approvals.end()) return std::nullopt;
    return found->second;
  }

  // Must stay above the devices: members are initialised in declaration order, and each device is
  // built from the authority.
  testing::TestLanAuthority authority;
  Device host{authority, "hana"};
  Device guest{authority, "grace"};
  Device third{authority, "ivan"};
  const Uuid conversation = Uuid::new_v4();
};

TEST_F(Sessions, AnAdmittedGuestTalksAndLeaves) {
  // The third user is invited too, so that the guest's leaving does not make it the last invitee
  // to decline, which would close the room and take away the record checked below.
  const Uuid room = start({guest.user.id, third.user.id});
  test::run([&]() -> awaitable<void> {
    GuestEnd end = co_await admitted(room);
    const Wire hello = WireSay{"hello"};
    co_await end.say(hello);
    Wire relayed = co_await end.next();
    EXPECT_EQ(std::get<WireMessage>(relayed).text, "hello");
    EXPECT_EQ(host.hosted(room).log.entries.size(), 1u);

    const Wire leave = WireLeave{};
    co_await end.say(leave);
    Wire closed = co_await end.next();
    // Leaving is answered like a refusal: the closing frame carries `declined`, and the approval
    // given on joining is replaced by a decline.
    EXPECT_EQ(std::get<WireClosed>(closed).declined, true);
    // Removed, its queue gone: the host's writer ends the stream and the session, cleanly.
    EXPECT_EQ(text_of(co_await end.ended()), "(success)");
    const auto answer = answer_of(room, guest);
    EXPECT_TRUE(answer && !answer->has_value()) << "recorded as declined";
    EXPECT_TRUE(host.hosted(room).connections.empty());
  }());
}

// Gives the other tasks turns until `done` holds; its last answer.
template <class Done>
awaitable<bool> turns_until(Done done) {
  // The bound turns a condition that never comes true into a failed expectation instead of a hang.
  // Tests also use it the other way round: expecting false spends all 20000 turns showing that
  // nothing happens. The test clock is not moved here.
  for (int i = 0; i < 20000 && !done(); ++i) co_await runtime::yield_turn();
  co_return done();
}

TEST_F(Sessions, AGuestThatOutrunsASlowLinkWaitsForItAndTheSlowGuestStays) {
  const Uuid room = start({guest.user.id, third.user.id});
  test::run([&]() -> awaitable<void> {
    GuestEnd chatty = co_await admitted(room);
    // Another guest, on a link that takes nothing for now.
    auto [to_slow, slow] = make_frame_queue();
    // This guest is entered in the registry by hand, and the test keeps the receiving half of its
    // queue, so the test alone decides when the link takes a frame.
    lan::KeyDigest slow_device{};
    slow_device[0] = 0x5a;
    {
      // The inner block releases the lock before the sessions get turns and before the helpers
      // below look into the registry again.
      auto sessions = host.service->lock_sessions();
      sessions->hosted.at(room).connections[slow_device] =
          RoomConnection{third.user, std::move(to_slow), 999, true};
    }
    // The log's last sequence number counts the texts relayed so far, as the room starts with an
    // empty log.
    const auto relayed = [&] { return host.hosted(room).log.last_seq; };
    const auto slow_stays = [&] { return host.hosted(room).connections.contains(slow_device); };

    // Three times what one queue holds, so the burst cannot fit in the slow guest's queue and the
    // sender has to be held back.
    constexpr std::size_t kBurst = 3 * kFrameQueueCapacity;
    for (std::size_t i = 0; i < kBurst; ++i) {
      const Wire say = WireSay{std::to_string(i)};
      co_await chatty.say(say);
    }
    // First the relay has to reach the backlog limit exactly, then it has to stay there through a
    // full round of turns. The second check alone would also pass if nothing had been relayed.
    EXPECT_TRUE(co_await turns_until([&] { return relayed() == kSenderBacklog; }));
    EXPECT_FALSE(co_await turns_until([&] { return relayed() > kSenderBacklog; }))
        << "the sender waits";
    EXPECT_TRUE(slow_stays());
    // The burst costs its sender only: the host's text goes out at once.
    EXPECT_TRUE(send_private_text(*host.service, room, "meanwhile"));

    // The slow link takes what waits for it, a frame at a time: the rest follows, and nothing
    // it was sent is lost.
    std::vector<std::string> received;
    // One more than the burst, for the host's "meanwhile".
    while (received.size() < kBurst + 1) {
      auto frame = slow.try_receive();
      if (!frame) {
        // An empty queue can mean that the sender's session needs turns, or that it is waiting for
        // the clock. Turns are tried first; only when they bring no progress does the clock move
        // by one text interval. `before` is read ahead of both, so progress in either step counts.
        const std::uint64_t before = relayed();
        if (co_await turns_until([&] { return relayed() > before; })) continue;
        // Beyond its first burst the chatty guest's texts go at its pace.
        host.clock->advance(kGuestTextInterval);
        // No progress even after the interval: stop, and let the comparison below show what is
        // missing rather than loop forever.
        if (!co_await turns_until([&] { return relayed() > before; })) break;
        continue;
      }
      received.push_back(std::get<WireMessage>(*frame).text);
    }
    EXPECT_TRUE(slow_stays());
    std::vector<std::string> burst;
    for (std::size_t i = 0; i < kBurst; ++i) {
      // The host's text was sent when exactly kSenderBacklog texts had been relayed, so it comes
      // just before the text with that index. With a backlog of 4 the order would be 0, 1, 2, 3,
      // meanwhile, 4.
      if (i == kSenderBacklog) burst.push_back("meanwhile");
      burst.push_back(std::to_string(i));
    }
    EXPECT_EQ(received, burst);
    // The session would go on waiting for frames, so the link is closed before its end is awaited.
    chatty.link.dialer->close(kCloseNormal);
    (void)co_await chatty.ended();
  }());
}

// A host's burst, sent with no turn given away between its texts, is taken whole and reaches
// the guest whole and in order, as the link takes what waits for it.
TEST_F(Sessions, AHostsPipelinedBurstReachesTheGuestWhole) {
  const Uuid room = start({guest.user.id, third.user.id});
  test::run([&]() -> awaitable<void> {
    GuestEnd end = co_await admitted(room);
    constexpr std::size_t kBurst = 30;
    // Nothing is awaited in this loop, so the guest's session cannot drain anything between two
    // texts and all thirty have to be accepted while they wait.
    for (std::size_t i = 0; i < kBurst; ++i)
      EXPECT_EQ(text_of(send_private_text(*host.service, room, std::to_string(i))), "(success)");
    std::vector<std::string> received, burst;
    for (std::size_t i = 0; i < kBurst; ++i) {
      burst.push_back(std::to_string(i));
      Wire frame = co_await end.next();
      const auto* message = std::get_if<WireMessage>(&frame);
      // Also reached when the read failed, since next() then returns a WireLeave. Stopping here
      // avoids waiting for frames that may not come; the shorter list fails the comparison.
      if (message == nullptr) break;
      received.push_back(message->text);
    }
    EXPECT_EQ(received, burst);
    end.link.dialer->close(kCloseNormal);
    (void)co_await end.ended();
  }());
}

// A link that takes nothing at all for a while stops holding the room up: it meets the
// full-queue rule and leaves.
TEST_F(Sessions, ALinkThatTakesNothingStopsHoldingTheRoomUp) {
  const Uuid room = start({guest.user.id, third.user.id});
  test::run([&]() -> awaitable<void> {
    GuestEnd chatty = co_await admitted(room);
    // Nothing reads from `stuck` in this test, so whatever is relayed to this link piles up in its
    // queue.
    auto [to_stuck, stuck] = make_frame_queue();
    lan::KeyDigest stuck_device{};
    stuck_device[0] = 0x5b;
    {
      auto sessions = host.service->lock_sessions();
      sessions->hosted.at(room).connections[stuck_device] =
          RoomConnection{third.user, std::move(to_stuck), 998, true};
    }
    const auto relayed = [&] { return host.hosted(room).log.last_seq; };
    // Taken before the burst, so that a later rise shows the sender's session has begun its timed
    // wait.
    const std::size_t sleepers = host.clock->sleepers();
    // Four texts more than a queue holds, so relaying the whole burst must overrun the stuck link.
    constexpr std::size_t kBurst = kFrameQueueCapacity + 4;
    for (std::size_t i = 0; i < kBurst; ++i) {
      const Wire say = WireSay{std::to_string(i)};
      co_await chatty.say(say);
    }
    // The sender's session waits for the link, on the clock too.
    EXPECT_TRUE(co_await turns_until(
        [&] { return relayed() == kSenderBacklog && host.clock->sleepers() > sleepers; }));
    // Advancing is right only once the session sleeps on the clock, hence the wait for a new
    // sleeper above. Moved earlier, the clock would pass before the wait began, and the deadline
    // would still lie ahead.
    host.clock->advance(kStalledLink);
    // The whole burst is relayed although the stuck link took nothing: once the stall time is over
    // the sender goes on, and the full queue costs that link its place in the room.
    EXPECT_TRUE(co_await turns_until([&] { return relayed() == kBurst; }));
    EXPECT_FALSE(host.hosted(room).connections.contains(stuck_device));
    chatty.link.dialer->close(kCloseNormal);
    (void)co_await chatty.ended();
  }());
}

// A link found dead takes no text, also before the session on it has wound up.
TEST_F(Sessions, TheHostsTextFindsNoGuestOnALinkFoundDead) {
  const Uuid room = start({guest.user.id, third.user.id});
  test::run([&]() -> awaitable<void> {
    GuestEnd end = co_await admitted(room);
    EXPECT_EQ(text_of(send_private_text(*host.service, room, "while it lives")), "(success)");
    // Closed on the host's side, with nothing awaited before the next send. The session has had no
    // turn to remove its entry, so the refusal must come from the state of the link itself.
    end.link.acceptor->close(kCloseNormal);
    EXPECT_EQ(text_of(send_private_text(*host.service, room, "into the void")),
              "A participant must join first.");
    (void)co_await end.ended();
  }());
}

// A dropped link keeps the approval, so the device can return without being asked again; a
// shut-down code counts as a decline. The session itself reports success in both cases.
TEST_F(Sessions, HowAnAdmittedGuestsConnectionEndsDecidesItsApproval) {
  struct Case {
    const char* name;
    std::uint64_t code;
    bool stays_approved;
  };
  for (const Case c : {Case{"link dropped", kCloseNormal, true},
                       Case{"device shut down", kCloseShutDown, false}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh room, with the third user invited so that a recorded decline does not
    // close it. Otherwise the second dial would meet a missing room instead of a declined
    // invitation.
    const Uuid room = start({guest.user.id, third.user.id});
    test::run([&]() -> awaitable<void> {
      GuestEnd first = co_await admitted(room);
      first.link.dialer->close(c.code);
      EXPECT_EQ(text_of(co_await first.ended()), "(success)");
      const auto answer = answer_of(room, guest);
      EXPECT_TRUE(answer.has_value());
      EXPECT_EQ(answer && answer->has_value(), c.stays_approved);
      EXPECT_TRUE(host.hosted(room).connections.empty());

      // The same device comes back.
      const auto ex = co_await asio::this_coro::executor;
      GuestEnd again = dial(ex, guest, room);
      if (!c.stays_approved) {
        EXPECT_EQ(text_of(co_await again.ended()), "This invitation was declined.");
        // Refused before any frame was sent: not even an offer reached the guest.
        EXPECT_EQ(again.link.dialer->unread(), 0u);
        co_return;
      }
      // Offered as decided and admitted at once, with no decision in between.
      Wire offer = co_await again.next();
      EXPECT_EQ(std::get<WireOffer>(offer).decided, true);
      Wire joined = co_await again.next();
      EXPECT_TRUE(std::holds_alternative<WireJoined>(joined));
      // Taking the first entry is enough, because the earlier connection was seen to be gone and
      // this is the only one.
      EXPECT_TRUE(host.hosted(room).connections.begin()->second.admitted);
      again.link.dialer->close(kCloseNormal);
      (void)co_await again.ended();
    }());
  }
}

TEST_F(Sessions, ASayBeforeAdmissionEndsTheSession) {
  const Uuid room = start({guest.user.id});
  test::run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    GuestEnd end = dial(ex, guest, room);
    (void)co_await end.next();
    // The offer has been read but not answered, so the guest is connected yet not admitted. The
    // error ends the session and removes the connection, and unlike a leave it records no answer.
    const Wire early = WireSay{"too early"};
    co_await end.say(early);
    EXPECT_EQ(text_of(co_await end.ended()), "Invalid private message.");
    EXPECT_TRUE(host.hosted(room).connections.empty());
    EXPECT_FALSE(answer_of(room, guest).has_value());
  }());
}

TEST_F(Sessions, ARefusedSessionRegistersAndSendsNothing) {
  struct Case {
    const char* name;
    // Runs after the room has started and before `secret`, so a case can change the registry first
    // and then ask for a QR code in that state.
    std::function<void(Sessions&, const Uuid& room)> arrange;
    bool open;
    std::function<std::optional<Uuid>(Sessions&, const Uuid& room)> secret;
    // A pointer to member lets the table name the calling device; it is applied to the fixture
    // when dialing.
    const Device Sessions::*dialer;
    const char* expected;
  };
  const auto no_secret = [](Sessions&, const Uuid&) { return std::optional<Uuid>(); };
  const auto nothing = [](Sessions&, const Uuid&) {};
  // Builds an arrange step for a given count. With 48 entries present the guest would be the 49th,
  // and it gets the same message as a device that is already connected.
  const auto fill = [](std::size_t n) {
    return [n](Sessions& s, const Uuid& room) { s.fill(room, n); };
  };
  const std::vector<Case> cases = {
      {"unknown room",
       [](Sessions& s, const Uuid& room) { s.host.service->lock_sessions()->hosted.erase(room); },
       false, no_secret, &Sessions::guest, "The private session ended."},
      {"the host's own device", nothing, false, no_secret, &Sessions::host,
       "Device already connected."},
      {"already connected",
       [](Sessions& s, const Uuid& room) {
         // Connections are keyed by the device's certificate digest, so an entry under the guest's
         // digest is enough to make its call a duplicate.
         s.host.service->lock_sessions()->hosted.at(room).connections[s.guest.digest()] =
             RoomConnection{s.guest.user, make_frame_queue().first, 7, false};
       },
       false, no_secret, &Sessions::guest, "Device already connected."},
      {"48 connections", fill(48), false, no_secret, &Sessions::guest, "Device already connected."},
      {"not invited", nothing, false, no_secret, &Sessions::third,
       "This account is outside the invitation."},
      {"declined",
       [](Sessions& s, const Uuid& room) {
         s.host.service->lock_sessions()->hosted.at(room).approvals[s.guest.user.id] = std::nullopt;
       },
       false, no_secret, &Sessions::guest, "This invitation was declined."},
      {"declined, with a valid QR secret",
       [](Sessions& s, const Uuid& room) {
         s.host.service->lock_sessions()->hosted.at(room).approvals[s.guest.user.id] = std::nullopt;
       },
       true,
       [](Sessions& s, const Uuid& room) {
         // The code is fetched from the room and is still valid, so this case shows that a
         // recorded decline outweighs it.
         return std::optional(private_qr_code(*s.host.service, room)->secret);
       },
       &Sessions::guest, "This invitation was declined."},
      {"QR secret of no code", nothing, true,
       [](Sessions&, const Uuid&) { return std::optional(Uuid::new_v4()); }, &Sessions::guest,
       "The private QR code expired."},
      {"expired QR code", nothing, true,
       [](Sessions& s, const Uuid& room) {
         const Uuid secret = private_qr_code(*s.host.service, room)->secret;
         // The secret is read before the clock moves by exactly the lifetime, so a code counts as
         // expired at that very moment and not just after it.
         s.host.clock->advance(kQrLifetime);
         return std::optional(secret);
       },
       &Sessions::guest, "The private QR code expired."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An open room names nobody: its guests come by QR code.
    const Uuid room =
        start(c.open ? std::vector<Uuid>{} : std::vector<Uuid>{guest.user.id}, c.open);
    c.arrange(*this, room);
    const std::optional<Uuid> secret = c.secret(*this, room);
    // A room that is gone counts as zero connections, which lets the unknown-room case use the
    // same before and after check.
    const auto connections = [&] {
      auto sessions = host.service->lock_sessions();
      const auto found = sessions->hosted.find(room);
      return found == sessions->hosted.end() ? std::size_t{0} : found->second.connections.size();
    };
    // Counted after the arrange step, so entries placed by hand are included: 48 must still be 48
    // after the refused call, and 1 must still be 1.
    const std::size_t before = connections();
    test::run([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      GuestEnd end = dial(ex, this->*c.dialer, room, secret);
      EXPECT_EQ(text_of(co_await end.ended()), c.expected);
      EXPECT_EQ(end.link.dialer->unread(), 0u);
    }());
    EXPECT_EQ(connections(), before);
    end_private_room(*host.service, room);
  }
}

TEST_F(Sessions, A48thConnectionIsTaken) {
  const Uuid room = start({guest.user.id});
  // 47 entries plus the guest make 48, the largest number accepted; the refusal table covers one
  // more.
  fill(room, 47);
  test::run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    GuestEnd end = dial(ex, guest, room);
    Wire offer = co_await end.next();
    EXPECT_TRUE(std::holds_alternative<WireOffer>(offer));
    // The guest already counts here, having only been sent the offer: a connection takes its place
    // before the invitation is answered.
    EXPECT_EQ(host.hosted(room).connections.size(), 48u);
    end.link.dialer->close(kCloseNormal);
    (void)co_await end.ended();
  }());
}

TEST_F(Sessions, ARoomWhoseLastInviteeDeclinedClosesWhenItsSessionEnds) {
  // The guest is the only invitee, so its refusal leaves nobody who could still join.
  const Uuid room = start({guest.user.id});
  test::run([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    GuestEnd end = dial(ex, guest, room);
    (void)co_await end.next();
    const Wire decline = WireDecision{std::nullopt};
    co_await end.say(decline);
    Wire closed = co_await end.next();
    EXPECT_EQ(std::get<WireClosed>(closed).declined, true);
    (void)co_await end.ended();
    // Checked only after the session has ended, since that is when the room is taken out of the
    // registry.
    EXPECT_FALSE(host.service->lock_sessions()->hosted.contains(room));
  }());
}

TEST_F(Sessions, ANearbyRoomGoesWithItsSession) {
  // The last argument ties the room to a nearby guest. That guest never answers here, so no
  // decline explains the room's removal: it goes because its session has ended.
  auto id = start_private_room(*host.service, std::nullopt, {guest.user.id}, false, guest.user);
  ASSERT_TRUE(id);
  const Uuid room = *id;
  test::run([&]() -> awaitable<void> {
    auto link = testing::make_memory_link({guest.certificate()}, {host.certificate()});
    // Closed before the session starts, so the session finds a dead link and returns without a
    // scripted guest.
    link.dialer->close(kCloseNormal);
    co_await run_nearby_session(host.service, link.acceptor, link.acceptor->take_send(),
                                link.acceptor->take_recv(), room);
  }());
  EXPECT_FALSE(host.service->lock_sessions()->hosted.contains(room));
}

// The guest side: an offer registered on the guest device, driven by a scripted host.
class GuestSessions : public Sessions {
 protected:
  // The mirror image of GuestEnd: here the host is the dialing side, and the test itself reads and
  // writes the host's frames.
  struct HostEnd {
    testing::MemoryLink link;
    std::unique_ptr<SendStream> send;
    std::unique_ptr<RecvStream> recv;
    runtime::TaskHandle task;
  };

  // The host offers `room` to the guest device, which runs its session.
  awaitable<HostEnd> offered(const Room& room, bool decided) {
    HostEnd end{testing::make_memory_link({host.certificate()}, {guest.certificate()})};
    end.send = end.link.dialer->take_send();
    end.recv = end.link.dialer->take_recv();
    // Registers the offer on the guest device and leaves the session to be run in
    // `guest.sessions`, without starting it.
    auto started = receive_offer(guest.service, end.link.acceptor, end.link.acceptor->take_send(),
                                 end.link.acceptor->take_recv(), room, false, decided);
    EXPECT_TRUE(started) << started.error().message();
    const auto ex = co_await asio::this_coro::executor;
    // The pending session is moved into the task and its emptied slot removed, so the next offer's
    // session is again the last one in the list.
    end.task = runtime::spawn(ex, join_private_session(std::move(guest.sessions.back())));
    guest.sessions.pop_back();
    co_return end;
  }

  PrivatePhase phase(const Uuid& room) { return guest.joined(room).summary.phase; }
};

// Before joining, the tested endings give Missed. After joining, a closing frame or a shut-down
// code gives Ended, and only a link closed with the normal code gives Failed.
TEST_F(GuestSessions, TheEndOfTheConnectionSetsThePhase) {
  struct Case {
    const char* name;
    bool join_first;
    // When a frame is given the link is not closed by the test and `code` goes unused, hence the
    // zeros in those rows.
    std::optional<Wire> last;  // from the host, else the connection closes with `code`
    std::uint64_t code;
    PrivatePhase expected;
  };
  const std::vector<Case> cases = {
      {"closed before an answer", false, Wire(WireClosed{false}), 0, PrivatePhase::Missed},
      {"closed after joining", true, Wire(WireClosed{false}), 0, PrivatePhase::Ended},
      {"removed", true, Wire(WireClosed{true}), 0, PrivatePhase::Ended},
      {"host shut down", true, std::nullopt, kCloseShutDown, PrivatePhase::Ended},
      {"link lost", true, std::nullopt, kCloseNormal, PrivatePhase::Failed},
      {"link lost before an answer", false, std::nullopt, kCloseNormal, PrivatePhase::Missed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid id = start({guest.user.id});
    // The real host only supplies a valid room record; no host session runs, and the test plays
    // that part.
    const Room room = host.hosted(id).room;
    test::run([&]() -> awaitable<void> {
      HostEnd end = co_await offered(room, false);
      EXPECT_EQ(phase(id), PrivatePhase::Invited);
      if (c.join_first) {
        (void)answer_private_invitation(*guest.service, id, true);
        // Reading the decision confirms that the guest's answer went out, and provides the signed
        // approval that the joined frame has to carry back.
        Result<Wire> sent = co_await read_private_frame(*end.recv);
        const Consent approval = *std::get<WireDecision>(*sent).approval;
        const std::vector<User> roster{lower_cased(guest.user), lower_cased(host.user)};
        const Wire joined = WireJoined{approval, roster};
        (void)co_await write_private_frame(*end.send, joined);
        // The guest's session needs turns to handle the joined frame. At most 100 are given, so a
        // guest that never connects fails the next check instead of hanging.
        for (int i = 0; i < 100 && phase(id) != PrivatePhase::Connected; ++i)
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        EXPECT_EQ(phase(id), PrivatePhase::Connected);
      }
      if (c.last) {
        const Wire last = *c.last;
        (void)co_await write_private_frame(*end.send, last);
      } else {
        end.link.dialer->close(c.code);
      }
      co_await end.task.wait();
    }());
    EXPECT_EQ(phase(id), c.expected);
    // However the session ended, nothing may still be sent through it and no participants stay
    // listed.
    EXPECT_FALSE(guest.joined(id).sender.has_value());
    EXPECT_TRUE(guest.joined(id).summary.participants.empty());
    guest.service->lock_sessions()->joined.erase(id);
    end_private_room(*host.service, id);
  }
}

TEST(FirstFrames, AnyFirstFrameButScanOrOfferClosesTheConnectionSilently) {
  testing::TestLanAuthority authority;
  Device host{authority, "hana"};
  Device guest{authority, "grace"};
  // The signed bytes belong to no room. A well-formed consent is all these frames need, as they
  // are refused for their kind.
  const Consent approval = *lan::sign_consent(*guest.identity, std::vector<std::uint8_t>{1, 2, 3});
  const std::vector<Wire> firsts = {WireDecision{approval},
                                    WireDecision{std::nullopt},
                                    WireSay{"hi"},
                                    WireLeave{},
                                    WireJoined{approval, {}},
                                    WireParticipants{{}},
                                    WireMessage{guest.user, "x"},
                                    WireClosed{true}};
  for (const Wire& first : firsts) {
    SCOPED_TRACE(first.index());
    auto link = testing::make_memory_link({guest.certificate()}, {host.certificate()});
    // The first frame is handed over as already read, so the function is run directly, without a
    // peer that writes anything.
    const Result<void> served =
        test::run(serve_first_frame(host.service, link.acceptor, link.acceptor->take_send(),
                                    link.acceptor->take_recv(), first));
    EXPECT_EQ(text_of(served), "Invalid private connection.");
    // Silent means that the peer receives no frame at all and sees only an ordinary close; the
    // reason appears just in the local result.
    EXPECT_EQ(link.dialer->unread(), 0u);
    EXPECT_EQ(link.dialer->close_code(), std::optional<std::uint64_t>(kCloseNormal));
  }
}

}  // namespace
}  // namespace pelnix::private_chat
