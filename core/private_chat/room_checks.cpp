/*
 * Validates rooms, rosters and texts of private chats, keeping no state of its own. The room check
 * serves both sides: start_private_room runs it before the host signs a new room, register_offer
 * before a device takes in an offered one. Both hold the session lock, as the conversations it
 * reads belong to the sessions.
 */
#include <algorithm>
#include <set>

#include "core/private_chat/room_operations.hpp"
#include "core/records/handles.hpp"
#include "core/util/white_space.hpp"

namespace pelnix::private_chat {

namespace {

bool contains(const std::vector<Uuid>& ids, const Uuid& id) {
  return std::ranges::find(ids, id) != ids.end();
}

bool has_user(const std::vector<User>& users, const Uuid& id) {
  return std::ranges::any_of(users, [&](const User& u) { return u.id == id; });
}

}  // namespace

Result<std::vector<User>> check_room_participants(const Conversations& conversations,
                                                  const User& own, const Room& room,
                                                  const std::optional<User>& peer) {
  if (room.open) {
    if (!room.invited.empty() || room.conversation) return fail("Invalid private QR room.");
    return std::vector<User>{};
  }
  if (room.invited.empty() || room.invited.size() > 15)
    return fail("Select at least one participant.");
  // A pair whose first id is greater or equal breaks strictly ascending order, so one pass refuses
  // both disorder and duplicates: 2, 5, 5 fails at its second pair. start_private_room sorts and
  // dedupes beforehand; an offer must arrive that way.
  if (std::ranges::adjacent_find(room.invited, std::greater_equal<>{}) != room.invited.end())
    return fail("Invalid private participants.");
  if (contains(room.invited, room.host)) return fail("Invalid private participants.");
  const bool own_room = room.host == own.id;
  if (!own_room && !contains(room.invited, own.id))
    return fail("This invitation belongs to another account.");
  if (room.conversation) {
    const std::vector<User>* members = conversations.find(*room.conversation);
    if (!members) return fail("Open an existing conversation first.");
    if (!has_user(*members, room.host)) return fail("The sender is outside this conversation.");
    return records::collect_participants(room.invited, *members);
  }
  if (!peer) return fail("Authenticate the selected LAN device first.");
  // On the host's side the one invited account is the peer; on the guest's side the peer is the
  // host, so it must be the own account.
  const Uuid& expected = own_room ? peer->id : own.id;
  if (room.invited.size() != 1 || room.invited.front() != expected)
    return fail("A nearby invitation is for one account.");
  return std::vector<User>{own_room ? *peer : own};
}

bool valid_private_text(std::string_view text) {
  // The limit counts bytes before trimming, so surrounding white space uses it up too.
  return !trim_unicode_white_space(text).empty() && text.size() <= 2048 &&
         text.find('\0') == std::string_view::npos;
}

bool check_roster(const Room& room, const std::vector<User>& roster, const Uuid& own) {
  if (roster.empty() || roster.size() >= 50) return false;
  std::set<Uuid> ids;
  for (const User& u : roster)
    if (!ids.insert(u.id).second) return false;
  if (!ids.contains(room.host) || !ids.contains(own)) return false;
  for (const User& u : roster)
    if (!records::is_valid_handle(u.handle)) return false;
  if (!room.open) {
    // A roster may lack invited accounts, but names nobody beyond them and the host.
    for (const User& u : roster)
      if (u.id != room.host && !contains(room.invited, u.id)) return false;
  }
  return true;
}

User lower_cased(User user) {
  for (char& c : user.handle)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return user;
}

}  // namespace pelnix::private_chat
