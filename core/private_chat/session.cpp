/*
 * Carries a private session from the check of its peer to its end, on the host's and on the
 * guest's side. For the host, run_private_session registers the connection, runs the frame loop
 * and then unregisters; run_nearby_session wraps that and drops the room afterwards. For the
 * guest, join_private_session runs its loop and then settles the joined entry. Both sides share
 * the session registry, whose lock is taken before or after a loop and not held while one is
 * awaited. An entry may change meanwhile, so the end steps compare the token or connection id
 * before touching it.
 */
#include "core/private_chat/session.hpp"

#include <algorithm>

#include "core/private_chat/frame_loop.hpp"
#include "core/private_chat/peer_identity.hpp"
#include "core/private_chat/room_operations.hpp"

namespace pelnix::private_chat {

namespace {

// Start steps under "private sessions": every check, the offer queued first, the entry
// registered, an approved account admitted at once. Nothing is registered or sent on a failure.
Result<void> register_guest(PrivateChat& service, const lan::PeerIdentity& peer,
                            const Uuid& room_id, const std::optional<Uuid>& qr_secret,
                            std::uint64_t token, FrameSender sender,
                            std::shared_ptr<PrivateConnection> link,
                            std::shared_ptr<WatchedTexts> watched) {
  // Held until return, so two connections of one device cannot both pass the duplicate check
  // before either is registered.
  auto sessions = lock_private_sessions(service);
  const auto found = sessions->hosted.find(room_id);
  if (found == sessions->hosted.end()) return fail("The private session ended.");
  HostedRoom& room = found->second;
  // Devices are told apart by key, not by account: the hosting device is refused, while another
  // device of the same account passes this test.
  if (peer.key_digest == room.room.host_device) return fail("Device already connected.");
  // With 47 connections registered a 48th is taken; with 48 the next is refused, with the same
  // text as a duplicate.
  if (room.connections.contains(peer.key_digest) || room.connections.size() >= kMaxRoomConnections)
    return fail("Device already connected.");
  const runtime::Clock& clock = service.clock();
  // No entry means the account has not answered, an entry holding a consent means approved, and an
  // entry without one means declined.
  const auto answer = room.approvals.find(peer.account);
  // A valid secret replaces the invitation but not the check for a decline below, so a declined
  // account is refused even with a current code.
  if (qr_secret) {
    if (!qr_secret_valid(room, *qr_secret, clock.now()))
      return fail("The private QR code expired.");
  } else {
    const bool invited =
        std::ranges::find(room.room.invited, peer.account) != room.room.invited.end();
    // An account off the invited list still passes if it has an answer on record; a recorded
    // decline is then caught by the next check.
    if (!invited && answer == room.approvals.end())
      return fail("This account is outside the invitation.");
  }
  if (answer != room.approvals.end() && !answer->second)
    return fail("This invitation was declined.");
  std::optional<Consent> approval;
  if (answer != room.approvals.end()) approval = answer->second;
  const bool decided = approval.has_value();
  // Queued while the registry does not yet hold the sender, so no other frame can get ahead of the
  // offer.
  PELNIX_TRY(sender.try_send(records::WireOffer{room.room, decided}));
  auto& entry =
      room.connections
          .insert_or_assign(peer.key_digest, RoomConnection{User{peer.account, peer.handle},
                                                            std::move(sender), token, decided})
          .first->second;
  entry.link = std::move(link);
  entry.watched = std::move(watched);
  if (decided) admit_participant(room, service.account(), peer.account, *approval, clock.now());
  return {};
}

// End steps under "private sessions".
void unregister_guest(PrivateChat& service, const lan::PeerIdentity& peer, const Uuid& room_id,
                      std::uint64_t token, bool peer_shut_down) {
  auto sessions = lock_private_sessions(service);
  const auto found = sessions->hosted.find(room_id);
  if (found == sessions->hosted.end()) return;
  HostedRoom& room = found->second;
  const User& own = service.account();
  // Done by token and before the entry check, so it also happens when this connection no longer
  // has an entry.
  lose_carrier(room, token);
  bool removed_admitted = false, removed = false;
  // A different token means the entry belongs to another connection of the same device, which must
  // stay registered.
  if (const auto entry = room.connections.find(peer.key_digest);
      entry != room.connections.end() && entry->second.token == token) {
    removed = true;
    removed_admitted = entry->second.admitted;
    room.connections.erase(entry);
  }
  // Evaluated after the erase, so this connection does not count itself. If an account has two
  // admitted devices and one closes with code 1, this is true and the account stays.
  const bool other_admitted = std::ranges::any_of(room.connections, [&](const auto& entry) {
    return entry.second.user.id == peer.account && entry.second.admitted;
  });
  // A device that shut down leaves with its account; a lost link keeps the approval.
  if (removed && peer_shut_down && removed_admitted && peer.account != own.id && !other_admitted)
    remove_participant(room, own, peer.account);
  else
    announce_roster(room, own);
  // The host's texts held back for this link go to the others now; with nobody left they fail.
  const runtime::Clock& clock = service.clock();
  (void)relay_held_texts(room, own, clock.now(), now_unix_millis(clock));
  // The room is moved out first because erasing destroys the map's element; `room` refers to
  // nothing after that.
  if (all_invited_declined(room)) {
    HostedRoom gone = std::move(room);
    sessions->hosted.erase(found);
    close_room(std::move(gone));
  }
}

}  // namespace

awaitable<Result<void>> run_private_session(std::shared_ptr<PrivateChat> service,
                                            std::shared_ptr<PrivateConnection> connection,
                                            std::unique_ptr<SendStream> send,
                                            std::unique_ptr<RecvStream> recv, Uuid room,
                                            std::optional<Uuid> qr_secret) {
  // A peer whose identity cannot be established leaves here, before registration, so there are no
  // end steps to run.
  PELNIX_CO_TRY_ASSIGN(peer, peer_device_identity(*connection));
  const std::uint64_t token = connection->token();
  // The sender goes into the registry entry and the receiver into the loop, which is how frames
  // queued under the lock reach this connection.
  auto [sender, receiver] = make_frame_queue();
  auto watched = std::make_shared<WatchedTexts>();
  Result<void> registered = register_guest(*service, peer, room, qr_secret, token,
                                           std::move(sender), connection, watched);
  if (!registered) co_return registered;

  HostLoop loop{service,
                room,
                peer.key_digest,
                token,
                peer.account,
                qr_secret,
                std::move(send),
                std::move(recv),
                std::move(receiver),
                connection,
                std::move(watched)};
  // The loop takes the streams and the queue and releases them before the end steps, so a
  // frame queued from here on meets a closed queue.
  Result<void> outcome = co_await run_host_loop(std::move(loop));
  // The shutdown flag is read only now, when the loop has ended and the way the connection closed
  // can be known.
  unregister_guest(*service, peer, room, token, connection->peer_shut_down());
  co_return outcome;
}

awaitable<void> run_nearby_session(std::shared_ptr<PrivateChat> service,
                                   std::shared_ptr<PrivateConnection> connection,
                                   std::unique_ptr<SendStream> send,
                                   std::unique_ptr<RecvStream> recv, Uuid room) {
  (void)co_await run_private_session(service, std::move(connection), std::move(send),
                                     std::move(recv), room, std::nullopt);
  // Reached whatever the outcome, even when registration was refused. The lookup is needed because
  // unregister_guest may already have closed the room.
  auto sessions = lock_private_sessions(*service);
  if (const auto found = sessions->hosted.find(room); found != sessions->hosted.end()) {
    HostedRoom gone = std::move(found->second);
    sessions->hosted.erase(found);
    close_room(std::move(gone));
  }
}

awaitable<void> join_private_session(GuestSession session) {
  // Kept apart from the loop, which takes over the streams and the queue, because the end steps
  // still need these values.
  const std::shared_ptr<PrivateChat> service = session.service;
  const std::shared_ptr<PrivateConnection> connection = session.connection;
  const Uuid room = session.room;
  const Uuid connection_id = session.connection_id;
  {
    GuestLoop loop{service,
                   room,
                   connection_id,
                   std::move(session.send),
                   std::move(session.recv),
                   std::move(session.queue),
                   connection};
    (void)co_await run_guest_loop(std::move(loop));
  }
  const bool shut_down = connection->peer_shut_down();
  auto sessions = lock_private_sessions(*service);
  const auto found = sessions->joined.find(room);
  // A later offer for the same room may have replaced the entry; its connection id then differs
  // and the entry is left alone.
  if (found == sessions->joined.end() || found->second.connection != connection_id) co_return;
  JoinedRoom& joined = found->second;
  PrivatePhase& phase = joined.summary.phase;
  // An invitation still open becomes Missed and an Ended session stays Ended. From any other
  // phase, close code 1 gives Ended and a dropped link gives Failed.
  if (phase == PrivatePhase::Invited || phase == PrivatePhase::Missed)
    phase = PrivatePhase::Missed;
  else if (phase != PrivatePhase::Ended)
    phase = shut_down ? PrivatePhase::Ended : PrivatePhase::Failed;
  // The entry stays in the registry to show its phase, while its content and its hold on the
  // connection are released.
  joined.summary.participants.clear();
  fail_own_texts(joined.own);
  joined.log.entries.clear();
  joined.log.last_activity = service->clock().now();
  joined.log.last_seq = 0;
  joined.sender.reset();
  joined.link.reset();
}

}  // namespace pelnix::private_chat
