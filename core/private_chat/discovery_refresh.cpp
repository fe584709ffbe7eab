/*
 * Finds addresses for the accounts that hosted rooms wait for and dials them. A refresh gathers
 * candidates from the record tables and then DNS, orders them and hands out jobs; a dial carries
 * one job through connection, stream and session. Both use the room's dialing set under the
 * sessions lock: the refresh claims an address before starting its dial, and the dial releases it
 * at its end. Locks are held in blocks that close before the next co_await.
 */
#include "core/private_chat/discovery_refresh.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "core/lan/discovery/site_discovery.hpp"
#include "core/lan/quic/connect.hpp"
#include "core/private_chat/private_chat.hpp"

namespace pelnix::private_chat {

using namespace lan;

namespace {

// An account without an entry has not answered yet, which does not count as declining.
bool declined(const HostedRoom& room, const Uuid& account) {
  const auto it = room.approvals.find(account);
  return it != room.approvals.end() && !it->second;
}

bool waits_for(const HostedRoom& room, const Uuid& account) {
  return room.approvals.contains(account) ||
         std::find(room.room.invited.begin(), room.room.invited.end(), account) !=
             room.room.invited.end();
}

}  // namespace

// `service` is held by reference across suspensions, so it must outlive the dial.
runtime::awaitable<void> dial_lan_peer(std::shared_ptr<PrivateChat> chat, const LanService& service,
                                       DialJob job, DialSession session) {
  // The address leaves the dialing set however this ends, an abort included.
  struct Release {
    PrivateChat& chat;
    const DialJob& job;
    // The room is looked up again because it may have gone while the dial ran.
    ~Release() {
      auto sessions = lock_private_sessions(chat);
      const auto room = sessions->hosted.find(job.room);
      if (room != sessions->hosted.end()) room->second.dialing.erase(job.address);
    }
  } release{*chat, job};

  auto identity = current_lan_identity(*chat);
  auto connection = co_await connect_lan_peer(job.address, service, std::move(identity),
                                              peer_host_name(job.account));
  {
    // The handshake checked the certificate against the account's name.
    auto sessions = lock_private_sessions(*chat);
    if (connection)
      note_dial_authenticated(sessions->dials, job.account, job.address);
    else
      note_dial_failed(sessions->dials, job.address);
  }
  // The result is noted before this point, so an address stays proven even if opening the stream
  // then fails.
  if (!connection) co_return;
  auto streams = co_await (*connection)->open_bi();
  if (!streams) co_return;
  co_await session(chat, *connection, std::move(*streams), job.room);
}

runtime::awaitable<void> refresh_lan_discovery(std::shared_ptr<PrivateChat> chat,
                                               const LanService& service,
                                               std::function<void(const DialJob&)> start_dial) {
  std::vector<Uuid> sought;
  {
    auto sessions = lock_private_sessions(*chat);
    // Expiry comes first so that rooms already over add no accounts to seek.
    expire_private_rooms(sessions->hosted, chat->clock().now());
    std::set<Uuid> accounts;
    for (const auto& [id, room] : sessions->hosted) {
      if (room.nearby) continue;
      accounts.insert(room.room.invited.begin(), room.room.invited.end());
      for (const auto& [account, answer] : room.approvals) accounts.insert(account);
    }
    sought.assign(accounts.begin(), accounts.end());
  }
  if (sought.empty()) co_return;

  WantedTags wanted;
  for (const auto& account : sought) wanted.emplace(peer_account_tag(service, account), account);

  // Each pair once, under the first record that lists it.
  std::set<std::pair<Uuid, SocketAddress>> seen;
  std::vector<DialCandidate> candidates;
  std::size_t records = 0;
  const auto add = [&](const Uuid& account, const SocketAddress& address, std::size_t record,
                       std::chrono::milliseconds known_for = {}) {
    if (seen.emplace(account, address).second)
      candidates.push_back({account, address, record, known_for});
  };
  // What is listed now, and what the accounts' tags had before and newer copies pushed out,
  // each with how long it has been known; the one known longest goes first.
  struct Found {
    Uuid account;
    std::vector<SocketAddress> addresses;
    std::chrono::milliseconds known_for{0};
  };
  std::map<std::string, Found> found;
  {
    auto table = service.records->lock();
    for (const auto& [name, record] : *table)
      if (const auto it = wanted.find(record.account_tag); it != wanted.end())
        found[name] = {it->second, record.addresses, {}};
  }
  if (service.seen) {
    const auto now = std::chrono::steady_clock::now();
    auto instances = service.seen->lock();
    for (const auto& [name, instance] : *instances) {
      const auto it = wanted.find(instance.account_tag);
      if (it == wanted.end()) continue;
      const auto known_for =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - instance.first_seen);
      // A listed record keeps its current addresses and takes only its age from here, and only if
      // both name the same account.
      if (const auto listed = found.find(name); listed != found.end()) {
        if (listed->second.account == it->second) listed->second.known_for = known_for;
      } else if (!instance.listed) {
        found[name] = {it->second, instance.addresses, known_for};
      }
    }
  }
  std::vector<const Found*> by_age;
  by_age.reserve(found.size());
  for (const auto& [name, f] : found) by_age.push_back(&f);
  // Age order decides which record owns a shared address. If A, known 90000 ms, and B, known 5000
  // ms, both list X, X is added under record 0 with 90000 ms and B's copy is dropped.
  std::ranges::stable_sort(
      by_age, [](const Found* a, const Found* b) { return a->known_for > b->known_for; });
  for (const Found* f : by_age) {
    for (const auto& address : f->addresses) add(f->account, address, records, f->known_for);
    ++records;
  }

  if (service.resolver && service.scope.dns_domain) {
    SiteAcceptor<Uuid> acceptor = [wanted](std::string_view, std::string_view entry) {
      return match_account_txt(wanted, entry);
    };
    auto sites = co_await resolve_lan_sites_within<Uuid>(
        service.resolver, site_service_name(*service.scope.dns_domain), acceptor, chat->clock(),
        kSiteWalkDeadline);
    // A failed lookup leaves the table candidates in use. Each site counts as its own record, with
    // age zero, so within a turn it sorts behind records known longer.
    if (sites)
      for (const auto& site : *sites) add(site.value, site.address, records++);
  }

  // Filtering before ordering keeps unusable addresses from using up their record's turns.
  std::vector<DialCandidate> usable;
  for (const auto& candidate : candidates)
    if (service.usable_peer(candidate.address)) usable.push_back(candidate);

  std::vector<DialJob> jobs;
  if (!usable.empty()) {
    // Rooms are walked afresh, since they may have changed during the DNS wait.
    auto sessions = lock_private_sessions(*chat);
    // One order for every room this pass, drawn anew the next.
    usable = order_dial_candidates(std::move(usable), sessions->dials);
    for (auto& [id, room] : sessions->hosted) {
      if (room.nearby) continue;
      for (const auto& candidate : usable) {
        if (room.dialing.size() >= kMaxDialing) break;
        if (declined(room, candidate.account) || !waits_for(room, candidate.account)) continue;
        // The set is keyed by address alone: if X is listed for two accounts, the first claims it
        // and the second gets no job for X in this room now.
        if (!room.dialing.insert(candidate.address).second) continue;
        jobs.push_back({id, candidate.account, candidate.address});
      }
    }
  }
  // Started after the lock is released, since a dial takes that lock itself.
  for (const auto& job : jobs) start_dial(job);
}

}  // namespace pelnix::private_chat
