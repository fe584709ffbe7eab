#include <algorithm>
#include <string>

#include "core/private_chat/room_operations.hpp"

namespace pelnix::private_chat {

namespace {

std::vector<User> lower_cased_roster(const HostedRoom& room, const User& host) {
  std::vector<User> roster = room_roster(room, host);
  for (User& u : roster) u = lower_cased(std::move(u));
  return roster;
}

// Puts a frame to each chosen connection. A queue that refuses it costs the connection its
// place in the room, so a slow guest never holds up the host or the others.
template <class Chosen, class MakeFrame>
void fan_out_or_drop(HostedRoom& room, Chosen chosen, MakeFrame make_frame) {
  std::erase_if(room.connections, [&](const auto& entry) {
    if (!chosen(entry.second)) return false;
    return !entry.second.sender.try_send(make_frame());
  });
}

// Drops the relayed texts that the connection's writer has taken.
void forget_taken(RoomConnection& c) {
  const std::uint64_t taken = c.sender.taken_total();
  while (!c.relayed.empty() && c.relayed.front().first < taken) c.relayed.pop_front();
}

}  // namespace

void send_joined(HostedRoom& room, const Uuid& account, const Consent& approval,
                 const std::vector<User>& roster) {
  fan_out_or_drop(
      room, [&](const RoomConnection& c) { return c.user.id == account; },
      [&] {
        return Wire(records::WireJoined{approval, roster});
      });
}

void broadcast_participants(HostedRoom& room, const std::vector<User>& roster) {
  fan_out_or_drop(
      room, [](const RoomConnection& c) { return c.admitted; },
      [&] { return Wire(records::WireParticipants{roster}); });
}

void broadcast_message(HostedRoom& room, const User& sender, std::string_view text) {
  const User shown = lower_cased(sender);
  fan_out_or_drop(
      room, [](const RoomConnection& c) { return c.admitted; },
      [&] {
        return Wire(records::WireMessage{shown, std::string(text)});
      });
}

void broadcast_closed_removed(HostedRoom& room, const Uuid& account) {
  std::erase_if(room.connections, [&](const auto& entry) {
    if (entry.second.user.id != account) return false;
    (void)entry.second.sender.try_send(records::WireClosed{true});
    return true;
  });
}

void admit_participant(HostedRoom& room, const User& host, const Uuid& account,
                       const Consent& approval, TimePoint now) {
  if (account != host.id && !room.guest_joined) {
    // From here on the room stays for 900 s of silence instead of 90 s.
    room.guest_joined = true;
    room.log.last_activity = now;
  }
  send_joined(room, account, approval, lower_cased_roster(room, host));
  announce_roster(room, host);
}

void remove_participant(HostedRoom& room, const User& host, const Uuid& account) {
  room.approvals[account] = std::nullopt;
  broadcast_closed_removed(room, account);
  announce_roster(room, host);
}

void announce_roster(HostedRoom& room, const User& host) {
  broadcast_participants(room, lower_cased_roster(room, host));
  // With no guest left the texts go; `last_seq` stays so numbering goes on.
  if (!has_admitted_guest(room, host.id)) {
    room.log.entries.clear();
    room.log.unconfirmed.clear();
  }
}

namespace {

// Relays a text to every admitted connection; a host's own text (`own`) is watched on each
// connection that takes it, and each of those may confirm it.
void relay_to_guests(HostedRoom& room, const User& sender, std::string_view text, OwnText* own) {
  // A connection's writer looks its frame up as soon as it has written it, which can be before
  // the fan-out below returns: a watched text's place is known to it before the frame is queued.
  // A connection the fan-out drops goes with its places.
  if (own != nullptr) {
    for (auto& [digest, c] : room.connections) {
      if (!c.admitted || !c.watched) continue;
      std::lock_guard lock(c.watched->mutex);
      c.watched->by_place.emplace(c.sender.sent_total(), own->number);
    }
  }
  broadcast_message(room, sender, text);
  // Every admitted connection left has it last in its queue; puts happen under the registry's
  // lock only, so none came in between.
  for (auto& [digest, c] : room.connections) {
    if (!c.admitted) continue;
    forget_taken(c);
    const std::uint64_t place = c.sender.sent_total() - 1;
    c.relayed.emplace_back(place, sender.id);
    if (own == nullptr || !c.watched) continue;
    own->carriers.insert(c.token);
  }
}

}  // namespace

// A host's text that failed gives up its place in the log.
void give_up_place(MessageLog& log, const OwnText& own) {
  if (log.unconfirmed.erase(own.seq) == 0) return;
  std::erase_if(log.entries, [&](const PrivateMessage& m) { return m.seq == own.seq; });
}

void relay_private_text(HostedRoom& room, const User& sender, std::string_view text, TimePoint now,
                        std::uint64_t unix_ms) {
  push_private_message(room.log, sender, std::string(text), now, unix_ms);
  relay_to_guests(room, sender, text, nullptr);
}

void take_own_text(HostedRoom& room, const User& host, std::string_view text, TimePoint now,
                   std::uint64_t unix_ms) {
  add_own_text(room.own, std::string(text)).held = true;
  room.log.last_activity = now;
  if (relay_held_texts(room, host, now, unix_ms)) room.held_texts->notify();
}

std::optional<RelayWait> relay_held_texts(HostedRoom& room, const User& host, TimePoint now,
                                          std::uint64_t unix_ms) {
  for (OwnText& own : room.own.entries) {
    if (!own.held) continue;
    if (auto wait = relay_backlog(room, host.id, now)) return wait;
    own.held = false;
    relay_to_guests(room, host, own.text, &own);
    // No connection took it: nobody will confirm it.
    own.failed = own.carriers.empty();
    if (own.failed) continue;
    // Its place is among the texts relayed with it, where every guest receives it.
    push_private_message(room.log, host, own.text, now, unix_ms);
    own.seq = room.log.last_seq;
    room.log.unconfirmed.insert(own.seq);
  }
  return std::nullopt;
}

void confirm_host_text(HostedRoom& room, std::uint64_t number) {
  if (auto confirmed = confirm_own_text(room.own, number))
    room.log.unconfirmed.erase(confirmed->seq);
}

void lose_carrier(HostedRoom& room, std::uint64_t token) {
  for (OwnText& t : room.own.entries) {
    if (t.failed || t.carriers.erase(token) == 0) continue;
    t.failed = t.carriers.empty();
    if (t.failed) give_up_place(room.log, t);
  }
}

std::optional<RelayWait> relay_backlog(HostedRoom& room, const Uuid& sender, TimePoint now) {
  for (auto& [digest, c] : room.connections) {
    if (!c.admitted) continue;
    auto taken = c.sender.taken_signal();
    if (!taken) continue;
    const std::uint64_t seen = taken->generation();
    forget_taken(c);
    const auto own =
        std::ranges::count_if(c.relayed, [&](const auto& r) { return r.second == sender; });
    if (static_cast<std::size_t>(own) < kSenderBacklog && c.sender.queued() < kRelayBacklog)
      continue;
    // Frames still queued and none taken since: the link is as stuck as it was then.
    if (!c.backlogged || c.backlogged->first != seen) c.backlogged.emplace(seen, now);
    // A link that takes nothing is left to the full-queue rule.
    if (now - c.backlogged->second >= kStalledLink) continue;
    return RelayWait{std::move(taken), seen};
  }
  return std::nullopt;
}

void close_room(HostedRoom room) {
  tell_room_closed(room);
  // Leaving here drops every sending half, which ends the connections.
}

}  // namespace pelnix::private_chat
