/*
 * Brings up, runs and tears down the network half of a private-chat service. start_lan_service
 * builds the LanService from the bottom up: socket, QUIC endpoint, responder, announcement, browse
 * and last the task that fills `records` and `seen`. A failure on the way destroys the partly
 * filled service, and its destructor runs shutdown_lan_service, which therefore tests each member
 * before using it. The later functions work on the running service: they wait for a graceful stop,
 * tell the responder which accounts and devices matter, and dial peers through the same endpoint
 * and scope check.
 */
#include "core/lan/lan_service.hpp"

#include <algorithm>

#include "core/lan/discovery/dns_resolver.hpp"
#include "core/lan/quic/connect.hpp"
#include "core/runtime/abort_on_exit.hpp"

namespace pelnix::lan {

namespace {

// Takes the first four bytes without looking at the family, so it is meaningful for V4 addresses
// only.
Ipv4Address ipv4_of(const SocketAddress& a) {
  return {a.ip[0], a.ip[1], a.ip[2], a.ip[3]};
}

}  // namespace

LanService::~LanService() {
  shutdown_lan_service(*this);
}

bool LanService::allows(const SocketAddress& peer) const {
  return socket_ && socket_->allows(peer);
}

// `addresses` carry the endpoint's port, so this device's IP under another port still counts as a
// peer.
bool LanService::usable_peer(const SocketAddress& peer) const {
  return allows(peer) && std::find(addresses.begin(), addresses.end(), peer) == addresses.end();
}

std::vector<SocketAddress> collect_advertised_addresses(const std::vector<LanInterface>& interfaces,
                                                        const SocketAddress& bound) {
  std::vector<SocketAddress> out;
  const bool unspecified =
      bound.family == SocketAddress::Family::V4 && ipv4_of(bound) == Ipv4Address{0, 0, 0, 0};
  for (const auto& i : interfaces) {
    SocketAddress address = i.address;
    address.port = 0;
    SocketAddress bound_ip = bound;
    bound_ip.port = 0;
    if (unspecified || address == bound_ip) out.push_back(address);
  }
  return out;
}

Result<std::unique_ptr<LanService>> start_lan_service(const runtime::Executor& executor,
                                                      Scope scope, const LanIdentity& identity,
                                                      std::string discovery_prefix,
                                                      const Uuid& account,
                                                      const LanServiceTestHooks* hooks) {
  std::unique_ptr<LanService> service(new LanService());
  // In company mode the socket sits on the first approved interface; otherwise on every one.
  const bool company = !scope.enterprise.empty();
  // Company mode relies on the scope holding at least one interface.
  SocketAddress bind_address =
      company ? scope.interfaces.front().address : SocketAddress::v4({0, 0, 0, 0}, 0);
  bind_address.port = scope.port;
  if (hooks && hooks->allows) {
    // The hook's address replaces the whole bind address, including the port just taken from the
    // scope.
    bind_address = hooks->bind_address;
    service->socket_ = PELNIX_TRY(LanSocket::bind_for_test(hooks->allows, bind_address));
  } else {
    service->socket_ = PELNIX_TRY(LanSocket::bind(scope, bind_address));
  }
  service->endpoint = PELNIX_TRY(
      QuicEndpoint::create(executor, service->socket_, build_quic_server_config(identity)));
  // Read back from the endpoint, because a requested port of 0 lets the system choose one and
  // peers must be told the real one.
  const std::uint16_t port = service->endpoint->local_address().port;
  for (auto address : collect_advertised_addresses(scope.interfaces, bind_address)) {
    address.port = port;
    service->addresses.push_back(address);
  }
  if (scope.dns_domain) {
    service->resolver = hooks && !hooks->name_servers.empty()
                            ? PELNIX_TRY(DnsResolver::with_servers(hooks->name_servers))
                            : PELNIX_TRY(DnsResolver::from_system());
  }

  MdnsOptions mdns = hooks ? hooks->mdns : MdnsOptions{};
  // The lambda keeps its own copy of the scope, since `scope` is moved into the service below
  // while the responder goes on calling the check.
  if (!mdns.source_allowed)
    mdns.source_allowed = [scope](const SocketAddress& source) {
      return address_in_scope(scope, source);
    };
  service->responder = PELNIX_TRY(MdnsResponder::start(std::move(mdns)));

  // The instance id comes from the key digest alone, so note_proven_lan_device can compute the
  // same id from a peer's certificate.
  const Uuid instance = discovery_instance(identity.key_digest);
  const std::string label = instance.to_simple();
  std::vector<Ipv4Address> announced;
  for (const auto& a : service->addresses) announced.push_back(ipv4_of(a));
  auto announcement =
      register_lan_service(label, label + ".local.", announced, port,
                           {"account=" + discovery_account_tag(discovery_prefix, account)});
  if (!announcement) {
    service->responder->shutdown();
    return std::unexpected(std::move(announcement).error());
  }
  // The lifetimes must be changed before the browse call below, which is handed this announcement.
  if (hooks) {
    announcement->host_ttl = hooks->host_ttl;
    announcement->other_ttl = hooks->service_ttl;
  }
  // Kept for the withdrawal at shutdown, and for discover_lan_sites to recognise this device's own
  // instance.
  service->service_name = announcement->full_name();

  // The responder listens and sends only where the announced addresses are.
  std::vector<MdnsInterface> interfaces;
  if (hooks && !hooks->mdns_interfaces.empty()) {
    interfaces = hooks->mdns_interfaces;
  } else {
    // Matches on the IP alone, since the announced addresses have a port of their own. Interfaces
    // without an index are left out, and one that matches twice is listed once.
    for (const auto& a : service->addresses)
      for (const auto& i : scope.interfaces)
        if (i.index && ipv4_of(i.address) == ipv4_of(a)) {
          const MdnsInterface m{*i.index, ipv4_of(a), i.prefix_length};
          if (std::find(interfaces.begin(), interfaces.end(), m) == interfaces.end())
            interfaces.push_back(m);
        }
  }
  auto events = browse_lan_service(*service->responder, interfaces, *announcement);
  if (!events) {
    service->responder->shutdown();
    return std::unexpected(std::move(events).error());
  }

  // Both tables exist before the task starts and are shared with it, so what it stores is visible
  // through the service.
  service->records = std::make_shared<DiscoveryRecords>(kDiscoveryRecordsRole);
  service->seen = std::make_shared<SeenInstances>(kSeenInstancesRole);
  service->discovery_task = runtime::spawn(
      executor, track_lan_discovery(std::move(*events), service->records, service->seen));
  // Moved only now: the scope is still read when the interfaces are matched above.
  service->scope = std::move(scope);
  service->discovery_prefix = std::move(discovery_prefix);
  return service;
}

void shutdown_lan_service(LanService& service) {
  if (service.endpoint) service.endpoint->close(0, {});
  // No new finds are recorded from here on, while the responder is still there for the goodbyes.
  if (service.discovery_task.valid()) service.discovery_task.abort();
  // The withdrawal has to be requested before the stop, as a stopped responder could no longer
  // send it. Its result is dropped because shutdown goes on either way.
  if (service.responder) {
    (void)service.responder->unregister(service.service_name);
    service.responder->stop();
  }
}

// False before the task was spawned as well as after it ended, whatever ended it.
bool lan_discovery_running(const LanService& service) {
  return service.discovery_task.valid() && !service.discovery_task.finished();
}

runtime::awaitable<void> withdraw_lan_announcement(LanService& service) {
  if (!service.responder) co_return;
  // Only the arrival of the answer counts; its content is ignored.
  auto answer = service.responder->unregister(service.service_name);
  if (!answer) co_return;
  (void)co_await answer->receive();
}

// Works on `service` by reference across its waits, so the service must outlive this task.
runtime::awaitable<void> wait_lan_service_idle(LanService& service) {
  const auto executor = co_await runtime::asio::this_coro::executor;
  auto withdrawn = runtime::spawn(executor, withdraw_lan_announcement(service));
  auto idle = runtime::spawn(executor, [endpoint = service.endpoint]() -> runtime::awaitable<void> {
    if (endpoint) co_await endpoint->wait_idle();
  });
  // If this task is aborted, leaving the scope aborts both children, which would otherwise run on
  // by themselves.
  const runtime::AbortOnExit stop{withdrawn, idle};
  // Both tasks are already running, so waiting for them in turn takes as long as the slower one: 1
  // s and 3 s make 3 s, not 4.
  co_await withdrawn.wait();
  co_await idle.wait();
}

std::string peer_account_tag(const LanService& service, const Uuid& account) {
  return discovery_account_tag(service.discovery_prefix, account);
}

// The entries have the same "account=" form that start_lan_service announces, so they can be
// matched against announced text. Without a responder this succeeds and does nothing.
Result<void> favour_lan_accounts(const LanService& service, const std::vector<Uuid>& accounts) {
  if (!service.responder) return {};
  std::vector<std::string> entries;
  entries.reserve(accounts.size());
  for (const auto& account : accounts)
    entries.push_back("account=" + peer_account_tag(service, account));
  return service.responder->prefer(std::move(entries));
}

void note_proven_lan_device(const LanService& service, const QuicConnection& connection) {
  if (!service.responder) return;
  const auto peer = peer_device_identity(connection);
  if (!peer) return;
  // Rebuilds the name the peer would announce from its certificate's key digest, not from anything
  // it claimed over multicast.
  const Uuid instance = discovery_instance(peer->key_digest);
  (void)service.responder->proven(instance.to_simple() + "." + kServiceType,
                                  "account=" + peer_account_tag(service, peer->account),
                                  connection.remote_address());
}

runtime::awaitable<Result<SharedConnection>> connect_lan_peer(
    SocketAddress peer, const LanService& service, std::shared_ptr<const LanIdentity> identity,
    std::string server_name) {
  if (!service.allows(peer)) co_return fail(kOutsideAllowedLan);
  auto connection = co_await dial_from_endpoint(peer, service.endpoint, std::move(identity),
                                                std::move(server_name));
  // Only a finished handshake proves the peer, so a failed dial notes nothing. `service` is used
  // after the wait and must still be alive then.
  if (connection) note_proven_lan_device(service, **connection);
  co_return connection;
}

}  // namespace pelnix::lan
