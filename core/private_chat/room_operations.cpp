#include "core/private_chat/room_operations.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "core/lan/identity/consent.hpp"
#include "core/private_chat/approval.hpp"
#include "core/private_chat/peer_identity.hpp"

namespace pelnix::private_chat {

namespace {

Result<Consent> sign_room(const lan::LanIdentity& identity, const Room& room) {
  const auto bytes = approval_signing_bytes(room);
  return lan::sign_consent(identity, bytes);
}

QrTicket new_qr_ticket(const runtime::Clock& clock) {
  return QrTicket{clock.now() + kQrLifetime, Uuid::new_v4(),
                  now_unix_millis(clock) + std::chrono::milliseconds(kQrLifetime).count()};
}

}  // namespace

Result<Uuid> start_conversation_room(PrivateChat& service, std::optional<Uuid> conversation,
                                     std::vector<Uuid> invited, bool open) {
  if (!open && !conversation) return fail("Open an existing conversation first.");
  return start_private_room(service, conversation, std::move(invited), open, std::nullopt);
}

Result<Uuid> start_private_room(PrivateChat& service, std::optional<Uuid> conversation,
                                std::vector<Uuid> invited, bool open,
                                const std::optional<User>& peer) {
  std::ranges::sort(invited);
  invited.erase(std::unique(invited.begin(), invited.end()), invited.end());
  const auto identity = current_lan_identity(service);
  auto sessions = lock_private_sessions(service);
  if (sessions->hosted.size() >= kMaxHostedRooms)
    return fail("End a private chat before starting another.");
  const User& own = service.account();
  Room room{Uuid::new_v4(), conversation, own.id, identity->key_digest, std::move(invited), open};
  auto users = PELNIX_TRY(check_room_participants(sessions->conversations, own, room, peer));
  auto consent = PELNIX_TRY(sign_room(*identity, room));

  HostedRoom hosted;
  hosted.room = room;
  hosted.invited = std::move(users);
  hosted.log.last_activity = service.clock().now();
  hosted.approvals.emplace(own.id, std::move(consent));
  hosted.nearby = peer.has_value();
  sessions->hosted.emplace(room.id, std::move(hosted));
  return room.id;
}

Result<records::PrivateCode> private_qr_code(PrivateChat& service, const Uuid& room_id) {
  auto sessions = lock_private_sessions(service);
  const auto found = sessions->hosted.find(room_id);
  if (found == sessions->hosted.end()) return fail("Open a private QR session first.");
  HostedRoom& room = found->second;
  if (!room.room.open) return fail("This private chat uses named invitations.");
  const runtime::Clock& clock = service.clock();
  // A code stays the same until it expires; the next request then makes one whose new secret
  // invalidates the old.
  if (!room.qr || clock.now() >= room.qr->expires) room.qr = new_qr_ticket(clock);
  return records::PrivateCode{room_id, service.account().id, service.advertised_addresses(),
                              room.qr->secret, room.qr->expires_at};
}

namespace {

// An IPv4 address, or the /64 network of an IPv6 address: as much as one host on the LAN takes
// without anyone's leave.
std::optional<SocketAddress> offer_source(const PrivateConnection& link) {
  std::optional<SocketAddress> source = link.peer_address();
  if (!source) return std::nullopt;
  source->port = 0;
  source->scope_id = 0;
  if (source->family == SocketAddress::Family::V6)
    std::fill(source->ip.begin() + 8, source->ip.end(), std::uint8_t{0});
  return source;
}

using JoinedRooms = std::map<Uuid, JoinedRoom>;

template <class Pick>
std::size_t count_offers(const JoinedRooms& joined, Pick pick) {
  return static_cast<std::size_t>(std::ranges::count_if(joined, [&](const auto& entry) {
    return unanswered_offer(entry.second) && pick(entry.second);
  }));
}

// Removes the oldest unanswered offer that `pick` selects (its connection ends with it); false
// when there is none.
template <class Pick>
bool drop_oldest_offer(JoinedRooms& joined, Pick pick) {
  auto oldest = joined.end();
  for (auto it = joined.begin(); it != joined.end(); ++it) {
    if (!unanswered_offer(it->second) || !pick(it->second)) continue;
    if (oldest == joined.end() || it->second.arrival < oldest->second.arrival) oldest = it;
  }
  if (oldest == joined.end()) return false;
  joined.erase(oldest);
  return true;
}

bool offers_paused(PrivateSessions& sessions, const Uuid& host, TimePoint now) {
  std::erase_if(sessions.paused_offers, [&](const auto& entry) { return entry.second <= now; });
  return sessions.paused_offers.contains(host);
}

// Makes room among the joined rooms for a new offer. An account, and a source, that already has
// its share of unanswered invitations gives up its oldest; with every place taken, the rooms
// without a connection go, and then the oldest unanswered invitation of the account that has
// the most. Not undone on a later failure: what goes is never the user's answer.
Result<void> make_room_for_offer(PrivateSessions& sessions, const Uuid& host,
                                 const std::optional<SocketAddress>& source, bool bounded,
                                 TimePoint now) {
  JoinedRooms& joined = sessions.joined;
  if (bounded) {
    if (offers_paused(sessions, host, now)) return fail("Too many private invitations.");
    const auto from_host = [&](const JoinedRoom& room) { return room.room.host == host; };
    while (count_offers(joined, from_host) >= kMaxOffersPerAccount)
      (void)drop_oldest_offer(joined, from_host);
    const auto from_source = [&](const JoinedRoom& room) { return room.source == source; };
    while (source && count_offers(joined, from_source) >= kMaxOffersPerSource)
      (void)drop_oldest_offer(joined, from_source);
  }
  if (joined.size() < kMaxJoinedRooms) return {};
  std::erase_if(joined, [](const auto& entry) { return !entry.second.sender; });
  if (joined.size() < kMaxJoinedRooms) return {};
  std::map<Uuid, std::size_t> per_host;
  for (const auto& [id, room] : joined)
    if (unanswered_offer(room)) ++per_host[room.room.host];
  const auto most = std::ranges::max_element(per_host, {}, [](const auto& e) { return e.second; });
  if (most == per_host.end()) return fail("Too many private invitations.");
  const Uuid busiest = most->first;
  (void)drop_oldest_offer(joined,
                          [&](const JoinedRoom& room) { return room.room.host == busiest; });
  return {};
}

// Steps 4 to 12 of registering an offer, under "private sessions"; the queue's sending half
// moves into the registry only when every check has passed.
Result<void> register_offer(PrivateChat& service, const lan::PeerIdentity& peer,
                            const Room& offered, bool from_qr, bool decided,
                            const Uuid& connection_id, FrameSender sender,
                            std::shared_ptr<PrivateConnection> link) {
  auto sessions = lock_private_sessions(service);
  const User& own = service.account();
  const User peer_user{peer.account, peer.handle};
  auto invited =
      PELNIX_TRY(check_room_participants(sessions->conversations, own, offered, peer_user));
  if (decided && !offered.conversation && !offered.open)
    return fail("A nearby invitation requires fresh consent.");
  OwnTexts earlier;
  const auto existing = sessions->joined.find(offered.id);
  const bool known = existing != sessions->joined.end();
  if (known) {
    if (existing->second.sender || existing->second.room != offered)
      return fail("A private connection already exists.");
    // What the last connection lost stays in view on the new one.
    earlier = existing->second.own;
    fail_own_texts(earlier);
  }
  if (!from_qr && sessions->dismissed->lock()->contains(offered.id))
    return fail("This private session was closed on this device.");
  // A code the user scanned is the user's own doing; an offer that takes the place of its own
  // earlier connection adds nothing.
  const std::optional<SocketAddress> source = link ? offer_source(*link) : std::nullopt;
  const bool bounded = !from_qr && !known && offered.host != own.id;
  PELNIX_TRY(make_room_for_offer(*sessions, offered.host, source, bounded, service.clock().now()));
  if (from_qr) {
    const auto identity = current_lan_identity(service);
    auto approval = PELNIX_TRY(sign_room(*identity, offered));
    PELNIX_TRY(sender.try_send(records::WireDecision{std::move(approval)}));
    sessions->dismissed->lock()->erase(offered.id);
  }
  const bool ask_user = !decided && !offered.open && !from_qr && offered.host != own.id;

  JoinedRoom joined;
  joined.room = offered;
  joined.summary.host = peer_user;
  joined.summary.invited = std::move(invited);
  joined.summary.id = offered.id;
  joined.summary.conversation = offered.conversation;
  joined.summary.open = offered.open;
  joined.summary.hosted = false;
  joined.summary.phase = ask_user ? PrivatePhase::Invited : PrivatePhase::Authenticating;
  joined.log.last_activity = service.clock().now();
  joined.own = std::move(earlier);
  joined.connection = connection_id;
  joined.sender = std::move(sender);
  joined.link = std::move(link);
  joined.answered = from_qr;
  joined.arrival = ++sessions->offers;
  joined.source = source;
  sessions->joined.insert_or_assign(offered.id, std::move(joined));
  return {};
}

}  // namespace

Result<runtime::TaskHandle> receive_offer(const std::shared_ptr<PrivateChat>& service,
                                          std::shared_ptr<PrivateConnection> connection,
                                          std::unique_ptr<SendStream> send,
                                          std::unique_ptr<RecvStream> recv, const Room& offered,
                                          bool from_qr, bool decided) {
  const auto refuse = [&](Error error) -> Result<runtime::TaskHandle> {
    connection->close(kCloseNormal);
    return std::unexpected(std::move(error));
  };
  auto peer = peer_device_identity(*connection);
  if (!peer) return refuse(std::move(peer).error());
  if (peer->account != offered.host || peer->key_digest != offered.host_device)
    return refuse(Error("Unexpected invitation sender."));
  const Uuid connection_id = Uuid::new_v4();
  auto [sender, receiver] = make_frame_queue();
  auto registered = register_offer(*service, *peer, offered, from_qr, decided, connection_id,
                                   std::move(sender), connection);
  if (!registered) return refuse(std::move(registered).error());
  return service->start_guest_session(GuestSession{service, std::move(connection), std::move(send),
                                                   std::move(recv), std::move(receiver), offered.id,
                                                   connection_id});
}

Result<std::optional<Uuid>> answer_private_invitation(PrivateChat& service, const Uuid& room_id,
                                                      bool accept) {
  const auto identity = current_lan_identity(service);
  auto sessions = lock_private_sessions(service);
  const auto found = sessions->joined.find(room_id);
  if (found == sessions->joined.end()) return fail("This invitation is unavailable.");
  JoinedRoom& room = found->second;
  if (room.summary.phase != PrivatePhase::Invited || room.answered)
    return fail("This invitation already has a response.");
  std::optional<Consent> approval;
  if (accept) approval = PELNIX_TRY(sign_room(*identity, room.room));
  if (!room.sender) return fail("The invitation ended.");
  PELNIX_TRY(room.sender->try_send(records::WireDecision{std::move(approval)}));
  room.answered = true;
  room.summary.phase = accept ? PrivatePhase::Authenticating : PrivatePhase::Waiting;
  return room.room.conversation;
}

Result<void> send_private_text(PrivateChat& service, const Uuid& room_id, std::string_view text) {
  if (!valid_private_text(text)) return fail("Enter private text up to 2 KiB.");
  auto sessions = lock_private_sessions(service);
  const User& own = service.account();
  if (const auto hosted = sessions->hosted.find(room_id); hosted != sessions->hosted.end()) {
    // A guest whose link has been found dead is no longer there to take it, even before its
    // session has wound up (and the room's log with it, if it was the last).
    const bool reachable = std::ranges::any_of(hosted->second.connections, [&](const auto& entry) {
      const RoomConnection& c = entry.second;
      return c.admitted && c.user.id != own.id && !(c.link && c.link->is_closed());
    });
    if (!reachable) return fail("A participant must join first.");
    // The host's own texts keep the pace of its slowest link as its guests' do: those that a
    // link holds back wait here, as a guest's wait in its queue, within the same budget.
    if (!own_text_room(hosted->second.own)) return fail(kTooManyUnsent);
    const runtime::Clock& clock = service.clock();
    take_own_text(hosted->second, own, text, clock.now(), now_unix_millis(clock));
    return {};
  }
  if (const auto joined = sessions->joined.find(room_id); joined != sessions->joined.end()) {
    if (joined->second.summary.phase != PrivatePhase::Connected)
      return fail("Join the private session first.");
    // A link found dead takes no text, also before its session has wound up.
    if (!joined->second.sender || !joined->second.sender->receiving() ||
        joined->second.link->is_closed())
      return fail("The connection closed.");
    JoinedRoom& room = joined->second;
    if (!own_text_room(room.own)) return fail(kTooManyUnsent);
    if (!room.sender->try_send(records::WireSay{std::string(text)}))
      return fail(room.sender->queued() > 0 ? kTooManyUnsent : "The connection closed.");
    add_own_text(room.own, std::string(text));
    return {};
  }
  return fail("The private session has ended.");
}

void end_private_room(PrivateChat& service, const Uuid& room_id) {
  auto sessions = lock_private_sessions(service);
  if (const auto hosted = sessions->hosted.find(room_id); hosted != sessions->hosted.end()) {
    HostedRoom room = std::move(hosted->second);
    sessions->hosted.erase(hosted);
    close_room(std::move(room));
    return;
  }
  dismiss_room(*sessions->dismissed, room_id);
  const auto joined = sessions->joined.find(room_id);
  if (joined == sessions->joined.end()) return;
  // An invitation dismissed unanswered: its account's next ones wait a while.
  if (unanswered_offer(joined->second) && joined->second.room.host != service.account().id)
    pause_offers(*sessions, joined->second.room.host, service.clock().now());
  // The queue closes once the "leave" is written, which ends the connection.
  if (joined->second.sender) (void)joined->second.sender->try_send(records::WireLeave{});
  sessions->joined.erase(joined);
}

}  // namespace pelnix::private_chat
