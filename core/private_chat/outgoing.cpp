/*
 * Opens private-chat connections from this device and turns them into running sessions. An
 * invitation goes from the device's discovered site through parallel dials, each with a check of
 * the peer's certificate, to one winning connection, a stream, a new room and a spawned session. A
 * join by code tries addresses in turn, sends the room's secret and hands the host's offer to
 * `receive_offer`. Both connect through `dial`. The session lock guards the dial records and the
 * conversations; it is taken in short scopes and not held across a suspension.
 */
#include "core/private_chat/outgoing.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>
#include <variant>
#include <vector>

#include "core/lan/lan_service.hpp"
#include "core/lan/lan_sites.hpp"
#include "core/lan/quic/connect.hpp"
#include "core/private_chat/frames.hpp"
#include "core/private_chat/quic_stream.hpp"
#include "core/private_chat/room_operations.hpp"
#include "core/private_chat/service.hpp"
#include "core/private_chat/session.hpp"
#include "core/records/directory.hpp"
#include "core/runtime/abort_on_exit.hpp"
#include "core/runtime/channel.hpp"

namespace pelnix::private_chat {

namespace {

using namespace runtime::asio::experimental::awaitable_operators;
using records::NearbyStatus;

// Shared by two refusals of an invitation: the device is absent from the new discovery, or its
// account tag no longer fits the chosen account.
constexpr const char* kNotListed = "This device is no longer listed.";

// The discovery side of a running service; none for a service without a LAN.
lan::LanService* discovery_of(PrivateChat& service) {
  LanSide* side = service.lan();
  return side ? side->lan_service() : nullptr;
}

bool has_member(const std::vector<User>& members, const Uuid& id) {
  return std::ranges::any_of(members, [&](const User& member) { return member.id == id; });
}

awaitable<Result<lan::SharedConnection>> dial(PrivateChat& service, const SocketAddress& address,
                                              std::string server_name) {
  const lan::LanService* discovery = discovery_of(service);
  // `connect_lan_peer` takes the discovery service by reference, so its absence becomes an
  // ordinary failure here, which the callers treat like an address that did not answer.
  if (discovery == nullptr) co_return fail(lan::kOutsideAllowedLan);
  auto identity = current_lan_identity(service);
  co_return co_await lan::connect_lan_peer(address, *discovery, std::move(identity),
                                           std::move(server_name));
}

// The device's addresses in the order to dial them: the one that last proved the account, then
// the others in a new draw, those whose handshake failed last.
std::vector<SocketAddress> nearby_dial_order(PrivateChat& service, const lan::LanSite& site,
                                             const std::optional<Uuid>& account) {
  std::vector<DialCandidate> candidates;
  candidates.reserve(site.addresses.size());
  for (const SocketAddress& address : site.addresses)
    candidates.push_back({account.value_or(Uuid{}), address, 0});
  {
    auto sessions = lock_private_sessions(service);
    candidates = order_dial_candidates(std::move(candidates), sessions->dials);
  }
  std::vector<SocketAddress> out;
  for (const auto& candidate : candidates) {
    // Cut only after the ordering: of 60 addresses the 12 that rank last are left out, not the
    // last 12 of the site's list.
    if (out.size() == kMaxNearbyDials) break;
    out.push_back(candidate.address);
  }
  return out;
}

// Every dial at once; the first that proves its account wins and the others are aborted, their
// connections closing with them (also those that succeeded too late to be taken).
awaitable<Result<NearbyPeer>> first_authenticated(std::shared_ptr<PrivateChat> service,
                                                  const lan::LanSite& site,
                                                  const std::string& server_name, const Uuid& own,
                                                  const Uuid& device,
                                                  const std::optional<Uuid>& account) {
  // One slot for each possible dial. `nearby_dial_order` returns no more addresses than this and
  // each task sends once, so no result is refused for lack of space.
  auto channel = runtime::make_channel<Result<NearbyPeer>>(kMaxNearbyDials);
  runtime::Sender<Result<NearbyPeer>> sender = std::move(channel.first);
  runtime::Receiver<Result<NearbyPeer>> results = std::move(channel.second);
  std::vector<runtime::TaskHandle> dials;
  for (const SocketAddress& address : nearby_dial_order(*service, site, account)) {
    // Each task holds copies of what it uses, since it may still be running when this function's
    // reference parameters are gone.
    dials.push_back(runtime::spawn(service->executor(),
                                   [address, service, server_name, tag = site.account_tag, own,
                                    device, account, sender]() -> awaitable<void> {
                                     auto checked = co_await check_nearby_account(
                                         address, service, server_name, tag, own, device, account);
                                     (void)sender.try_send(std::move(checked));
                                   }));
  }
  // From here on the channel ends when the last dial does.
  sender.reset();
  // Declared after `results` and so destroyed before it: the remaining dials are aborted while the
  // receiving end still exists, on whichever path this function is left.
  const runtime::AbortOnExit stop(std::move(dials));
  for (;;) {
    // A failed dial is passed over and its reason dropped. An empty `next` means that the last
    // dial has ended without a winner, which is also the outcome at once when the site had no
    // addresses.
    std::optional<Result<NearbyPeer>> next = co_await results.receive();
    if (!next) co_return fail(kNotAuthenticated);
    if (*next) co_return std::move(*next);
  }
}

}  // namespace

awaitable<records::NearbyDevices> list_nearby_devices(std::shared_ptr<PrivateChat> service,
                                                      const lan::LanEnvironment& environment) {
  const auto answer = [](NearbyStatus status) { return records::NearbyDevices{status, {}}; };
  lan::LanService* discovery = discovery_of(*service);
  if (discovery == nullptr || !lan::lan_discovery_running(*discovery))
    co_return answer(NearbyStatus::DiscoveryFailed);
  // Kept unexamined until the LAN has been checked, so that a discovery that failed because the
  // network went away or changed is answered with that status instead of `DiscoveryFailed`.
  Result<std::map<Uuid, lan::LanSite>> sites =
      co_await lan::discover_lan_sites(*discovery, std::nullopt, service->clock());

  // Read afresh: a list from a LAN the service no longer stands on would offer devices it
  // cannot reach.
  const Result<lan::Scope> scope = lan::lan_settings_from_env(environment);
  if (!scope)
    co_return answer(scope.error().find<lan::NoLanInterface>() ? NearbyStatus::NetworkUnavailable
                                                               : NearbyStatus::DiscoveryFailed);
  if (*scope != service->lan()->scope()) co_return answer(NearbyStatus::Starting);
  if (!sites) co_return answer(NearbyStatus::DiscoveryFailed);

  records::NearbyDevices out{NearbyStatus::Ready, {}};
  out.devices.reserve(sites->size());
  // Held to the end of the function, as no suspension follows and the loop below reads the
  // conversations in place.
  auto sessions = lock_private_sessions(*service);
  const User& own = service->account();
  std::map<std::string, User> accounts;
  for (const records::Conversation* conversation : sessions->conversations.by_id()) {
    // Accounts are taken only from conversations that this account belongs to. A member of several
    // of them is entered once, as first met, because `emplace` leaves an existing tag alone.
    if (!has_member(conversation->members, own.id)) continue;
    for (const User& member : conversation->members)
      accounts.emplace(lan::peer_account_tag(*discovery, member.id), member);
  }
  // Overwrites where the loop above would not: the own account is a member of those conversations
  // too, and the service's own record of it takes precedence over the directory's.
  accounts.insert_or_assign(lan::peer_account_tag(*discovery, own.id), own);
  // The map is in ascending order of device id already.
  for (const auto& [device, site] : *sites) {
    // A device whose tag fits no known account is still listed, without one, and can then be
    // invited by its device id alone.
    const auto matched = accounts.find(site.account_tag);
    out.devices.push_back(
        {device, matched == accounts.end() ? std::nullopt : std::optional<User>(matched->second)});
  }
  co_return out;
}

awaitable<Result<NearbyPeer>> check_nearby_account(SocketAddress address,
                                                   std::shared_ptr<PrivateChat> service,
                                                   std::string server_name, std::string account_tag,
                                                   Uuid own, Uuid device,
                                                   std::optional<Uuid> account) {
  Result<lan::SharedConnection> dialed = co_await dial(*service, address, std::move(server_name));
  if (!dialed) {
    // Only a connection that could not be made counts as a failed dial. A peer that connects but
    // does not pass the checks below leaves no such mark on its address.
    note_dial_failed(lock_private_sessions(*service)->dials, address);
    co_return std::unexpected(std::move(dialed).error());
  }
  // Released on every failure below, which closes it.
  lan::SharedConnection connection = std::move(*dialed);
  PELNIX_CO_TRY_ASSIGN(peer, lan::peer_device_identity(*connection));
  // Looked up anew because the dial suspended; a service that has no discovery by now fails the
  // check below.
  const lan::LanService* discovery = discovery_of(*service);
  // With an expected account, the account in the certificate decides, whichever device holds it.
  // Without one there is no account to compare, so the certificate's key digest must lead to the
  // listed device id.
  const bool listed_one =
      account ? peer.account == *account : lan::discovery_instance(peer.key_digest) == device;
  if (peer.account == own || !listed_one || discovery == nullptr ||
      lan::peer_account_tag(*discovery, peer.account) != account_tag)
    co_return fail("Unexpected device account.");
  // Noted only after every check has passed, since this record is what moves the address to the
  // front of later dials for the account.
  note_dial_authenticated(lock_private_sessions(*service)->dials, peer.account, address);
  co_return NearbyPeer{std::move(connection), std::move(peer)};
}

std::optional<Uuid> nearby_conversation(const Conversations& conversations, const Uuid& own,
                                        const Uuid& peer) {
  std::optional<Uuid> chosen;
  std::size_t size = 0;
  // In ascending order of id, so the first of equally small ones stays.
  for (const records::Conversation* conversation : conversations.by_id()) {
    const std::vector<User>& members = conversation->members;
    if (!has_member(members, own) || !has_member(members, peer)) continue;
    // For sizes 5, 3, 3 in order of id, the first sets 5, the second replaces it and the third is
    // not smaller, so the second is chosen. A strict comparison is what keeps the tie with the
    // smaller id.
    if (!chosen || members.size() < size) {
      chosen = conversation->id;
      size = members.size();
    }
  }
  return chosen;
}

awaitable<Result<Uuid>> invite_nearby_device(std::shared_ptr<PrivateChat> service,
                                             const lan::LanEnvironment& environment, Uuid device,
                                             std::optional<Uuid> account) {
  const User own = service->account();
  if (account && *account == own.id) co_return fail("Select a device from another account.");
  lan::LanService* discovery = discovery_of(*service);
  if (discovery == nullptr || !lan::lan_discovery_running(*discovery))
    co_return fail("Nearby discovery is unavailable.");
  // Discovery runs again for this one device, because the list that the user picked from may be
  // out of date by now.
  PELNIX_CO_TRY_ASSIGN(listed,
                       co_await lan::discover_lan_sites(*discovery, device, service->clock()));
  const auto entry = listed.find(device);
  if (entry == listed.end()) co_return fail(kNotListed);
  const lan::LanSite site = std::move(entry->second);
  // The device now speaks for another account than the one the user picked it as.
  if (account && lan::peer_account_tag(*discovery, *account) != site.account_tag)
    co_return fail(kNotListed);
  // Checked after the discovery, which suspends and so leaves time for the LAN to change, and
  // before the first dial.
  if (!lan_scope_unchanged(*service, environment))
    co_return fail("The LAN changed. Wait for the list to refresh.");

  // A device picked without an account has no account to derive a host name from, so it is dialed
  // under the common one, and `check_nearby_account` holds it to its device id instead.
  const std::string server_name =
      account ? lan::peer_host_name(*account) : std::string(lan::kNearbyHostName);
  PELNIX_CO_TRY_ASSIGN(
      won, co_await first_authenticated(service, site, server_name, own.id, device, account));
  NearbyPeer peer = std::move(won);

  // The first of the two to finish cancels the other: index 0 is the stream, index 1 the deadline.
  // A failed `open_bi` also finishes first, as a returned error, and is told apart from the
  // timeout below.
  auto opened =
      co_await (peer.connection->open_bi() || service->clock().sleep_for(kNearbyStreamDeadline));
  auto* streams = std::get_if<0>(&opened);
  if (streams == nullptr) co_return fail("The selected device did not open a private connection.");
  if (!*streams) co_return std::unexpected(std::move(*streams).error());

  std::optional<Uuid> conversation;
  {
    // A scope of its own, so that the lock is released before `start_private_room` works on the
    // service.
    auto sessions = lock_private_sessions(*service);
    conversation = nearby_conversation(sessions->conversations, own.id, peer.identity.account);
  }
  const User invitee{peer.identity.account, peer.identity.handle};
  // The room is made only now that the account is proven and the stream is open, so the failures
  // above have no room to undo. The single invitee comes from the certificate, which also covers a
  // device picked without an account.
  PELNIX_CO_TRY_ASSIGN(room,
                       start_private_room(*service, conversation, {invitee.id}, false, invitee));

  auto connection = quic_private_connection(std::move(peer.connection));
  auto send = quic_send_stream(std::move((*streams)->send));
  auto recv = quic_recv_stream(std::move((*streams)->recv));
  auto session =
      run_nearby_session(service, std::move(connection), std::move(send), std::move(recv), room);
  // Spawned, not awaited: awaiting it would withhold the room id until the session had ended.
  runtime::spawn(service->executor(), std::move(session));
  co_return room;
}

awaitable<Result<void>> join_by_qr_code(lan::SharedConnection connection, Uuid room, Uuid secret,
                                        std::shared_ptr<PrivateChat> service) {
  PELNIX_CO_TRY_ASSIGN(opened, co_await connection->open_bi());
  std::unique_ptr<SendStream> send = quic_send_stream(std::move(opened.send));
  std::unique_ptr<RecvStream> recv = quic_recv_stream(std::move(opened.recv));
  records::Wire scan = records::WireScan{room, secret};
  Result<void> wrote = co_await write_private_frame(*send, std::move(scan));
  if (!wrote) co_return wrote;
  PELNIX_CO_TRY_ASSIGN(answer, co_await read_private_frame(*recv));
  auto* offer = std::get_if<records::WireOffer>(&answer);
  if (offer == nullptr) co_return fail("This QR session is unavailable.");
  // An offer is not enough by itself: one for another room, or for this room when it is no longer
  // open, is refused before anything is registered.
  if (offer->room.id != room || !offer->room.open)
    co_return fail("This QR code does not match the private session.");
  const bool decided = offer->decided;
  // The streams and this function's share of the connection pass to the guest session here, so
  // nothing is left to close after a success.
  PELNIX_CO_TRY_VOID(receive_offer(service, quic_private_connection(std::move(connection)),
                                   std::move(send), std::move(recv), offer->room, true, decided));
  co_return Result<void>{};
}

awaitable<Result<Uuid>> join_private_code(std::shared_ptr<PrivateChat> service,
                                          records::PrivateCode code) {
  // An expiry equal to the current millisecond already counts as expired.
  if (code.expires_at <= now_unix_millis(service->clock()))
    co_return fail("This private QR code has expired.");
  // Sixteen addresses pass and seventeen do not. The limit also bounds the waiting: at 4 s for
  // each exchange, the joins take about 64 s at most, besides the dialing.
  if (code.addresses.empty() || code.addresses.size() > kMaxQrAddresses)
    co_return fail("Invalid private QR code.");
  for (const SocketAddress& address : code.addresses) {
    Result<lan::SharedConnection> dialed =
        co_await dial(*service, address, lan::peer_host_name(code.host));
    if (!dialed) continue;
    // Being const, it is copied into the call below and not moved, so this loop keeps a share with
    // which to close the connection if the join fails.
    const lan::SharedConnection connection = std::move(*dialed);
    auto joined = co_await (join_by_qr_code(connection, code.room, code.secret, service) ||
                            service->clock().sleep_for(kQrJoinDeadline));
    // `done` is null when the deadline won, and holds an error when the exchange failed; both
    // close the connection and go on to the next address. A success returns before the close,
    // which would otherwise end the guest session just registered.
    const auto* done = std::get_if<0>(&joined);
    if (done != nullptr && *done) co_return code.room;
    connection->close(kCloseNormal, "");
  }
  co_return fail(kQrUnavailable);
}

}  // namespace pelnix::private_chat
