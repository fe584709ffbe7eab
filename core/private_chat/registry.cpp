/*
 * Does the bookkeeping of private rooms: what a room shows, which texts are confirmed, and when
 * rooms, QR tickets and pauses run out. A message gets the next number in its room's log, while a
 * text of this device's own is also tracked in OwnTexts until it is confirmed or fails. Summaries
 * of hosted rooms are computed from their connections at each request, so they need no updating
 * when a guest comes or goes. Time limits are judged against a `now` the caller passes in.
 */
#include "core/private_chat/registry.hpp"

#include <algorithm>

namespace pelnix::private_chat {

std::pair<FrameSender, FrameReceiver> make_frame_queue() {
  return runtime::make_channel<Wire>(kFrameQueueCapacity);
}

std::shared_ptr<DismissedRooms> make_dismissed_rooms() {
  return std::make_shared<DismissedRooms>("dismissed rooms");
}

std::uint64_t now_unix_millis(const runtime::Clock& clock) {
  const std::int64_t ms = clock.unix_millis();
  // A plain cast would turn -1 into the largest 64-bit number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Another device of the own account may be admitted too, but is no guest.
bool has_admitted_guest(const HostedRoom& room, const Uuid& own) {
  return std::ranges::any_of(room.connections, [&](const auto& entry) {
    return entry.second.admitted && entry.second.user.id != own;
  });
}

PrivatePhase hosted_phase(const HostedRoom& room, const Uuid& own) {
  if (has_admitted_guest(room, own)) return PrivatePhase::Connected;
  // A connection not yet admitted is enough for Waiting; an admitted guest was dealt with above.
  if (!room.connections.empty() || room.room.open || room.nearby) return PrivatePhase::Waiting;
  return PrivatePhase::Discovering;
}

PrivateRoomSummary room_summary(const HostedRoom& room, const User& own) {
  PrivateRoomSummary summary;
  summary.id = room.room.id;
  summary.conversation = room.room.conversation;
  summary.host = own;
  summary.invited = room.invited;
  summary.participants = room_roster(room, own);
  summary.phase = hosted_phase(room, own.id);
  summary.open = room.room.open;
  summary.hosted = true;
  return summary;
}

std::vector<User> room_roster(const HostedRoom& room, const User& host) {
  std::vector<User> roster{host};
  for (const auto& [digest, connection] : room.connections) {
    if (!connection.admitted) continue;
    // Connections are keyed by device key, so an account with two devices occurs twice; a second
    // device of the host is left out the same way.
    const bool listed =
        std::ranges::any_of(roster, [&](const User& u) { return u.id == connection.user.id; });
    if (!listed) roster.push_back(connection.user);
  }
  // Stable, so that among equal handles the host stays first.
  std::ranges::stable_sort(roster, {}, &User::handle);
  return roster;
}

const std::vector<User>* conversation_members(const Conversations& conversations,
                                              const std::optional<Uuid>& conversation) {
  return conversation ? conversations.find(*conversation) : nullptr;
}

void refresh_user_handle(User& user, const std::vector<User>* members, const User& own) {
  // Comes before the null check, so the own handle is refreshed even in a room without a
  // conversation. Anyone not found in `members` keeps the handle they had.
  if (user.id == own.id) {
    user.handle = own.handle;
    return;
  }
  if (members == nullptr) return;
  const auto member =
      std::ranges::find_if(*members, [&](const User& m) { return m.id == user.id; });
  if (member != members->end()) user.handle = member->handle;
}

void refresh_summary_handles(PrivateRoomSummary& summary, const Conversations& conversations,
                             const User& own) {
  const std::vector<User>* members = conversation_members(conversations, summary.conversation);
  refresh_user_handle(summary.host, members, own);
  for (User& u : summary.invited) refresh_user_handle(u, members, own);
  for (User& u : summary.participants) refresh_user_handle(u, members, own);
}

void push_private_message(MessageLog& log, User sender, std::string text, TimePoint now,
                          std::uint64_t unix_ms) {
  // Numbers start at 1, so reading after 0 gives the log from its oldest entry.
  const std::uint64_t seq = ++log.last_seq;
  log.last_activity = now;
  if (log.entries.size() >= kMaxRoomMessages) {
    // The 101st message pushes out the oldest; its place must go as well, or places of vanished
    // texts would pile up in the set.
    log.unconfirmed.erase(log.entries.front().seq);
    log.entries.pop_front();
  }
  log.entries.push_back(PrivateMessage{seq, std::move(sender), std::move(text), unix_ms});
}

// Failed texts use no budget: with 31 waiting another may go, with 32 it may not, however many
// have failed.
bool own_text_room(const OwnTexts& own) {
  return std::ranges::count_if(own.entries, [](const OwnText& t) { return !t.failed; }) <
         static_cast<std::ptrdiff_t>(kOwnTextBudget);
}

// Only failed texts make room. If none has failed, the list grows past its limit rather than lose
// a text still waiting. Do not keep the returned reference across later calls, which may erase
// entries.
OwnText& add_own_text(OwnTexts& own, std::string text) {
  while (own.entries.size() >= kMaxOwnTexts) {
    const auto failed = std::ranges::find_if(own.entries, &OwnText::failed);
    if (failed == own.entries.end()) break;
    own.entries.erase(failed);
  }
  own.entries.push_back(OwnText{++own.count, std::move(text), false, {}});
  return own.entries.back();
}

std::optional<OwnText> confirm_own_text(OwnTexts& own, std::uint64_t number,
                                        std::string_view text) {
  const auto found = std::ranges::find_if(own.entries, [&](const OwnText& t) {
    // Own texts are counted from 1, which leaves 0 free to mean a match by content. A failed text
    // stays failed even if its confirmation comes late.
    return !t.failed && (number != 0 ? t.number == number : t.text == text);
  });
  if (found == own.entries.end()) return std::nullopt;
  OwnText out = std::move(*found);
  own.entries.erase(found);
  return out;
}

void fail_own_texts(OwnTexts& own) {
  for (OwnText& t : own.entries) {
    t.failed = true;
    t.carriers.clear();
  }
}

std::vector<records::PrivateUnsentText> unsent_texts(const OwnTexts& own) {
  std::vector<records::PrivateUnsentText> out;
  out.reserve(own.entries.size());
  for (const OwnText& t : own.entries) out.push_back({t.number, t.text, t.failed});
  return out;
}

std::vector<PrivateMessage> collect_messages_after(const MessageLog& log, std::uint64_t after) {
  std::vector<PrivateMessage> out;
  for (const auto& message : log.entries) {
    // Stops instead of skipping: with 4, 5 and 6 in the log and 5 unconfirmed, a reader after 3
    // gets only 4. Given 6 as well, it would next ask after 6 and never see 5.
    if (log.unconfirmed.contains(message.seq)) break;
    if (message.seq > after) out.push_back(message);
  }
  return out;
}

bool all_invited_declined(const HostedRoom& room) {
  if (room.room.open) return false;
  if (room.approvals.empty()) return room.room.invited.empty();
  // An invited account without an entry has not answered yet and keeps the result false; an entry
  // without a consent counts as declined.
  return std::ranges::all_of(room.room.invited, [&](const Uuid& id) {
    const auto entry = room.approvals.find(id);
    return entry != room.approvals.end() && !entry->second.has_value();
  });
}

bool qr_secret_valid(const HostedRoom& room, const Uuid& secret, TimePoint now) {
  // The ticket is no longer valid at the very instant it expires.
  return room.room.open && room.qr && room.qr->secret == secret && now < room.qr->expires;
}

void expire_private_rooms(std::map<Uuid, HostedRoom>& hosted, TimePoint now) {
  // Walked by hand: erase_if hands its predicate const entries.
  for (auto it = hosted.begin(); it != hosted.end();) {
    HostedRoom& room = it->second;
    const auto limit = room.room.open || room.guest_joined ? kIdleLimitInUse : kIdleLimit;
    // Cut to whole seconds: a room idle for 89.9 s counts as 89 and stays under a limit of 90.
    const auto idle =
        std::chrono::duration_cast<std::chrono::seconds>(now - room.log.last_activity);
    if (idle < limit) {
      ++it;
      continue;
    }
    // Must come before the erase, which destroys the room's senders and wakes the loops waiting on
    // its held texts.
    tell_room_closed(room);
    it = hosted.erase(it);
  }
}

void tell_room_closed(HostedRoom& room) {
  // The sessions lock is held here, so a full queue must not make the call wait.
  for (auto& [digest, connection] : room.connections)
    (void)connection.sender.try_send(records::WireClosed{false});
}

namespace {
// 200 ms times 31 is 6.2 s. After 31 texts taken at one instant, `due_` is 6.2 s ahead and the
// 32nd may still go; after it, `due_` is 6.4 s ahead and wait() gives 200 ms.
constexpr runtime::Duration kPaceSlack = kGuestTextInterval * (kGuestTextBurst - 1);
}  // namespace

runtime::Duration TextPace::wait(TimePoint now) const {
  if (!due_ || *due_ <= now + kPaceSlack) return runtime::Duration::zero();
  return *due_ - (now + kPaceSlack);
}

void TextPace::take(TimePoint now) {
  // Counting from `now` at the earliest means a long silence earns nothing extra: the next burst
  // is again 32 texts at most.
  due_ = std::max(due_.value_or(now), now) + kGuestTextInterval;
}

bool unanswered_offer(const JoinedRoom& room) {
  const PrivatePhase phase = room.summary.phase;
  return !room.answered && (phase == PrivatePhase::Invited || phase == PrivatePhase::Missed ||
                            phase == PrivatePhase::Authenticating);
}

void pause_offers(PrivateSessions& sessions, const Uuid& host, TimePoint now) {
  auto& paused = sessions.paused_offers;
  std::erase_if(paused, [&](const auto& entry) { return entry.second <= now; });
  // An account already paused needs no new place, so nobody is pushed out for it. All pauses last
  // equally long, so the one that ends first is the oldest.
  if (!paused.contains(host) && paused.size() >= kMaxPausedAccounts)
    paused.erase(std::ranges::min_element(paused, {}, [](const auto& e) { return e.second; }));
  // Another dismissal starts the full pause again from `now`.
  paused[host] = now + kOfferPause;
}

// The set may be shared by several services, so it has a lock of its own; dismissing a room twice
// changes nothing.
void dismiss_room(DismissedRooms& dismissed, const Uuid& room) {
  dismissed.lock()->insert(room);
}

void clear_dismissed_rooms(DismissedRooms& dismissed) {
  dismissed.lock()->clear();
}

}  // namespace pelnix::private_chat
