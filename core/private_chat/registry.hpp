#pragma once

// The private rooms of the signed-in account, in memory only: the rooms this device hosts, the
// rooms it was offered or joined, the conversation membership of the last sync and the shared
// set of rooms the user dismissed. One value behind the service's lock "private sessions"; the
// functions here are called with that lock held.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/lan/identity/lan_identity.hpp"
#include "core/private_chat/dial_order.hpp"
#include "core/private_chat/membership.hpp"
#include "core/records/private_chat.hpp"
#include "core/records/private_views.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/guarded.hpp"
#include "core/util/socket_address.hpp"

namespace pelnix::private_chat {

class PrivateConnection;

using records::Consent;
using records::PrivatePhase;
using records::PrivateRoomSummary;
using records::Room;
using records::User;
using records::Wire;
using runtime::TimePoint;

// The outgoing frames of one connection, drained by its writer.
using FrameSender = runtime::Sender<Wire>;
using FrameReceiver = runtime::Receiver<Wire>;
inline constexpr std::size_t kFrameQueueCapacity = 32;
// A sender's texts are relayed to a connection only while fewer of them than this wait for it:
// a sender that outruns the slowest link waits for it, and the others' texts and the room's own
// frames still find room in the queue.
inline constexpr std::size_t kSenderBacklog = kFrameQueueCapacity / 4;
// Nobody's texts are relayed to a connection for which this many frames wait, so that many
// senders at once leave room for the roster and the end of the room.
inline constexpr std::size_t kRelayBacklog = kFrameQueueCapacity - 4;
// A connection whose writer took nothing from a full backlog for this long holds nobody up.
inline constexpr auto kStalledLink = std::chrono::seconds(5);
std::pair<FrameSender, FrameReceiver> make_frame_queue();

inline constexpr std::size_t kMaxHostedRooms = 24;
inline constexpr std::size_t kMaxJoinedRooms = 24;
// Invitations that wait for the user's answer, or were missed, from one account and from one
// source (an IPv4 address, an IPv6 /64): a newer one takes the place of the oldest, so that
// nobody fills the joined rooms and hides the invitations of others.
inline constexpr std::size_t kMaxOffersPerAccount = 3;
inline constexpr std::size_t kMaxOffersPerSource = 4;
// After the user dismissed one of its invitations, an account's new offers are refused this
// long.
inline constexpr auto kOfferPause = std::chrono::seconds(60);
inline constexpr std::size_t kMaxPausedAccounts = 256;
inline constexpr std::size_t kMaxRoomMessages = 100;
inline constexpr std::size_t kMaxDialing = 48;
inline constexpr auto kQrLifetime = std::chrono::seconds(900);
// A room nobody joined closes sooner than one that is open or had a guest.
inline constexpr auto kIdleLimit = std::chrono::seconds(90);
inline constexpr auto kIdleLimitInUse = std::chrono::seconds(900);

using PrivateMessage = records::PrivateRoomMessage;

struct MessageLog {
  std::deque<PrivateMessage> entries;  // oldest first
  TimePoint last_activity;             // creation, first guest admission, newest message
  std::uint64_t last_seq = 0;
  // Host: the places of its own texts relayed and not yet confirmed. A text takes its place
  // when it is relayed, so that the host's log holds the order every guest receives; nothing
  // from the first of these places on is shown until that text is confirmed, and a text that
  // fails gives its place up.
  std::set<std::uint64_t> unconfirmed;
};

// A text of this device's own that no peer has confirmed yet, or one that none ever will. A
// host's text is confirmed once a guest's side of its connection has acknowledged it, a guest's
// once the host has passed it back.
struct OwnText {
  std::uint64_t number = 0;  // this device's texts in the room, counted from 1
  std::string text;
  bool failed = false;
  std::set<std::uint64_t> carriers;  // host: the connections (tokens) that may still confirm it
  // Host: taken, and not relayed yet, because a link of the room has not taken the host's
  // earlier texts (see relay_backlog); relayed in order as the links take them.
  bool held = false;
  std::uint64_t seq = 0;  // host: its place in the room's log once relayed
};
// Texts of one's own that wait for confirmation, and those that failed, kept together; the
// oldest failed go first.
inline constexpr std::size_t kMaxOwnTexts = 64;
// How many of a device's own texts may be on their way to the room at once, a host's and a
// guest's alike: as many as the queue to a host holds, so that a guest's texts alone never fill
// it. A host's text is on its way until a guest's side acknowledged it (held ones included), a
// guest's until the host passed it back.
inline constexpr std::size_t kOwnTextBudget = kFrameQueueCapacity;
struct OwnTexts {
  std::deque<OwnText> entries;  // oldest first
  std::uint64_t count = 0;      // the number of the newest
};
// Whether another text of one's own may go on its way: the one budget rule of hosts and guests.
bool own_text_room(const OwnTexts& own);
OwnText& add_own_text(OwnTexts& own, std::string text);
// Confirms the oldest waiting text numbered `number`, or (number 0) the oldest waiting with this
// text; what was confirmed, if any, is taken out.
std::optional<OwnText> confirm_own_text(OwnTexts& own, std::uint64_t number,
                                        std::string_view text = {});
// Every text still waiting fails.
void fail_own_texts(OwnTexts& own);
std::vector<records::PrivateUnsentText> unsent_texts(const OwnTexts& own);

// The host's own texts in one connection's queue, by their place in the queue's order, so that
// the writer knows which frames to watch the acknowledgement of. Its own lock, since the writer
// does not take "private sessions" for each frame.
struct WatchedTexts {
  std::mutex mutex;
  std::map<std::uint64_t, std::uint64_t> by_place;  // place → own text number
};

struct QrTicket {
  TimePoint expires;
  Uuid secret;
  std::uint64_t expires_at = 0;  // milliseconds since the Unix epoch, as the code carries it
};

// The pace at which the host relays one guest's texts: a burst of kGuestTextBurst, then one
// every kGuestTextInterval (five a second). A guest that outruns it waits, as one that outruns a
// slow link does, so that nobody's texts push the others' out of the room's log before anyone
// has seen them.
inline constexpr auto kGuestTextInterval = std::chrono::milliseconds(200);
inline constexpr std::size_t kGuestTextBurst = kOwnTextBudget;
class TextPace {
 public:
  // How long until the next text may go; zero when it may go now.
  runtime::Duration wait(TimePoint now) const;
  void take(TimePoint now);

 private:
  // When the texts taken so far would have been done with at the steady pace.
  std::optional<TimePoint> due_;
};

struct RoomConnection {
  User user;  // as the device's certificate names it
  FrameSender sender;
  std::uint64_t token = 0;  // the session that registered this entry
  bool admitted = false;
  // The texts relayed to it that its writer may not have taken yet, oldest first: each one's
  // place in the order of the queue and its sender.
  std::deque<std::pair<std::uint64_t, Uuid>> relayed;
  // Since when a sender has been held back with nothing taken from the queue: the generation of
  // its taken signal then, and the instant.
  std::optional<std::pair<std::uint64_t, TimePoint>> backlogged;
  std::shared_ptr<PrivateConnection> link;  // the connection itself, once a session serves it
  std::shared_ptr<WatchedTexts> watched;    // none for a connection no session serves yet
  TextPace pace;                            // of the texts the guest sends
};

// The signal the loops that relay a host's held texts wait on. A loop keeps it while it waits,
// and a waiter is held only by the signal, so a signal that nobody tells again would keep its
// waiting loop, and what that loop holds, for ever: the room tells it once more when it goes,
// and the loop then finds the room gone.
class HeldTextsSignal {
 public:
  HeldTextsSignal() = default;
  HeldTextsSignal(HeldTextsSignal&&) = default;
  HeldTextsSignal& operator=(HeldTextsSignal&& other) noexcept {
    if (this != &other) {
      wake();
      signal_ = std::move(other.signal_);
    }
    return *this;
  }
  ~HeldTextsSignal() { wake(); }

  const std::shared_ptr<runtime::AsyncSignal>& shared() const { return signal_; }
  runtime::AsyncSignal* operator->() const { return signal_.get(); }

 private:
  void wake() {
    if (signal_) signal_->notify();
  }
  std::shared_ptr<runtime::AsyncSignal> signal_ = std::make_shared<runtime::AsyncSignal>();
};

struct HostedRoom {
  Room room;
  std::vector<User> invited;  // in the order of room.invited
  MessageLog log;
  OwnTexts own;
  std::optional<QrTicket> qr;
  // A consent: the account approved. None: it declined, left or was removed.
  std::map<Uuid, std::optional<Consent>> approvals;
  std::map<lan::KeyDigest, RoomConnection> connections;
  std::set<SocketAddress> dialing;
  bool guest_joined = false;
  bool nearby = false;
  // Told when the host's own texts are held back, for the loops that relay them.
  HeldTextsSignal held_texts;
};

struct JoinedRoom {
  Room room;
  PrivateRoomSummary summary;
  MessageLog log;
  OwnTexts own;  // outlives a connection: what failed on the last one stays in view
  Uuid connection;
  std::optional<FrameSender> sender;        // none once the connection to the host has ended
  std::shared_ptr<PrivateConnection> link;  // that connection, while `sender` is set
  bool answered = false;
  std::uint64_t arrival = 0;            // its offer's place in the order offers came in
  std::optional<SocketAddress> source;  // where that offer came from, when known
};

// Whether the user has not answered this room's invitation: it waits, was missed, or joins on
// the host's word alone (an approval given before) and has not joined yet.
bool unanswered_offer(const JoinedRoom& room);

using DismissedRooms = runtime::Guarded<std::set<Uuid>>;
std::shared_ptr<DismissedRooms> make_dismissed_rooms();

struct PrivateSessions {
  Conversations conversations;
  std::map<Uuid, HostedRoom> hosted;
  std::map<Uuid, JoinedRoom> joined;
  std::shared_ptr<DismissedRooms> dismissed;
  DialHistory dials;         // what the dials of every room and invitation showed
  std::uint64_t offers = 0;  // offers registered so far
  // Accounts whose offers are refused until the instant given (kOfferPause).
  std::map<Uuid, TimePoint> paused_offers;
};

// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t now_unix_millis(const runtime::Clock& clock);

// Whether some admitted connection belongs to an account other than `own`.
bool has_admitted_guest(const HostedRoom& room, const Uuid& own);
PrivatePhase hosted_phase(const HostedRoom& room, const Uuid& own);
PrivateRoomSummary room_summary(const HostedRoom& room, const User& own);
// The host and every admitted account once, sorted by handle bytes.
std::vector<User> room_roster(const HostedRoom& room, const User& host);

// Gives the own account its own handle and a member of `members` (if any) the member's.
void refresh_user_handle(User& user, const std::vector<User>* members, const User& own);
const std::vector<User>* conversation_members(const Conversations& conversations,
                                              const std::optional<Uuid>& conversation);
void refresh_summary_handles(PrivateRoomSummary& summary, const Conversations& conversations,
                             const User& own);

void push_private_message(MessageLog& log, User sender, std::string text, TimePoint now,
                          std::uint64_t unix_ms);
// The messages after `after`, up to the first place that waits for confirmation.
std::vector<PrivateMessage> collect_messages_after(const MessageLog& log, std::uint64_t after);

bool all_invited_declined(const HostedRoom& room);
bool qr_secret_valid(const HostedRoom& room, const Uuid& secret, TimePoint now);
// Puts a "closed" frame (not declined) to every connection of the room; a queue that is full or
// gone loses it, and the room goes all the same.
void tell_room_closed(HostedRoom& room);
// Closes every hosted room whose idle time has reached its limit.
void expire_private_rooms(std::map<Uuid, HostedRoom>& hosted, TimePoint now);

void dismiss_room(DismissedRooms& dismissed, const Uuid& room);
// Refuses `host`'s offers for kOfferPause from `now`; the oldest pause goes first when
// kMaxPausedAccounts are paused.
void pause_offers(PrivateSessions& sessions, const Uuid& host, TimePoint now);
void clear_dismissed_rooms(DismissedRooms& dismissed);

}  // namespace pelnix::private_chat
