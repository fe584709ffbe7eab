/*
 * Keeps the service's changing state behind two separate locks, one for the LAN identity and one
 * for the private sessions, and answers questions about rooms from it. Readers hold the sessions
 * lock, copy rooms and messages out, and give the copies current handles before they return. A
 * sync enters through set_private_conversations, which replaces the membership and then tells
 * discovery which accounts are known. The other members are set once by the constructor and read
 * without a lock.
 */
#include "core/private_chat/private_chat.hpp"

#include <algorithm>
#include <set>

#include "core/lan/lan_service.hpp"
#include "core/private_chat/service.hpp"
#include "core/records/directory.hpp"

namespace pelnix::private_chat {

// `parts.clock` must not be null, since clock() dereferences it. Without a dismissed set handed
// in, the service makes its own, which other services then do not share.
PrivateChat::PrivateChat(PrivateChatParts parts)
    : account_(std::move(parts.account)),
      advertised_(std::move(parts.advertised)),
      clock_(parts.clock),
      start_guest_session_(std::move(parts.start_guest_session)),
      lan_(std::move(parts.lan)),
      executor_(std::move(parts.executor)),
      refresh_(std::move(parts.refresh)),
      identity_("LAN identity", std::move(parts.identity)),
      sessions_("private sessions", PrivateSessions{std::move(parts.conversations),
                                                    {},
                                                    {},
                                                    parts.dismissed ? std::move(parts.dismissed)
                                                                    : make_dismissed_rooms()}) {}

// The pointer is copied while the lock is held, so the caller's identity stays alive even if it is
// replaced a moment later.
std::shared_ptr<const lan::LanIdentity> PrivateChat::lan_identity() {
  return *identity_.lock();
}

void PrivateChat::replace_lan_identity(std::shared_ptr<const lan::LanIdentity> identity) {
  std::shared_ptr<const lan::LanIdentity> old;
  {
    auto held = identity_.lock();
    old = std::exchange(*held, std::move(identity));
  }
  // `old` is released here, outside the lock, when this was its last user.
}

runtime::awaitable<void> PrivateChat::refresh(std::shared_ptr<PrivateChat> self) const {
  if (refresh_) co_await refresh_(std::move(self));
}

// Without a starter the session is dropped here, with its streams and queue, and the handle is a
// default one.
runtime::TaskHandle PrivateChat::start_guest_session(GuestSession session) const {
  return start_guest_session_ ? start_guest_session_(std::move(session)) : runtime::TaskHandle{};
}

void set_private_conversations(PrivateChat& service, Conversations conversations,
                               const std::vector<User>& contacts) {
  // The ids are gathered before `conversations` is moved away below; the set keeps an account
  // found in several conversations once.
  std::set<Uuid> known{service.account().id};
  for (const records::Conversation* conversation : conversations.by_id())
    for (const User& member : conversation->members) known.insert(member.id);
  for (const User& contact : contacts) known.insert(contact.id);
  // The lock is a temporary that ends with this statement, so discovery is called without it.
  lock_private_sessions(service)->conversations = std::move(conversations);
  LanSide* side = service.lan();
  lan::LanService* discovery = side ? side->lan_service() : nullptr;
  // The responder has stopped only when the service is going away.
  if (discovery) (void)lan::favour_lan_accounts(*discovery, {known.begin(), known.end()});
}

// Compares addresses, not contents: an equal copy of the directory gives false.
bool views_directory(PrivateChat& service, const records::Directory& directory) {
  return lock_private_sessions(service)->conversations.directory() == &directory;
}

std::vector<PrivateRoomSummary> list_private_rooms(PrivateChat& service) {
  auto sessions = lock_private_sessions(service);
  const User& own = service.account();
  std::vector<PrivateRoomSummary> out;
  out.reserve(sessions->hosted.size() + sessions->joined.size());
  for (const auto& [id, room] : sessions->hosted) out.push_back(room_summary(room, own));
  for (const auto& [id, room] : sessions->joined) out.push_back(room.summary);
  for (auto& summary : out) refresh_summary_handles(summary, sessions->conversations, own);
  // Each map is in order of id already, but the joined rooms were appended after the hosted ones.
  std::ranges::sort(out, {}, &PrivateRoomSummary::id);
  return out;
}

Result<records::PrivateRoomView> view_private_room(PrivateChat& service, const Uuid& room,
                                                   std::uint64_t after) {
  auto sessions = lock_private_sessions(service);
  const User& own = service.account();
  records::PrivateRoomView view;
  if (const auto hosted = sessions->hosted.find(room); hosted != sessions->hosted.end()) {
    view.summary = room_summary(hosted->second, own);
    // A hosted room has no connection to a host, so its own id fills the field.
    view.connection = room;
    view.messages = collect_messages_after(hosted->second.log, after);
    view.unsent = unsent_texts(hosted->second.own);
  } else if (const auto joined = sessions->joined.find(room); joined != sessions->joined.end()) {
    view.summary = joined->second.summary;
    view.connection = joined->second.connection;
    view.messages = collect_messages_after(joined->second.log, after);
    view.unsent = unsent_texts(joined->second.own);
  } else {
    return fail("The private session has ended.");
  }
  refresh_summary_handles(view.summary, sessions->conversations, own);
  const auto* members = conversation_members(sessions->conversations, view.summary.conversation);
  // Only the view's copies change; the log keeps the handles its messages came with.
  for (auto& message : view.messages) refresh_user_handle(message.sender, members, own);
  return view;
}

}  // namespace pelnix::private_chat
