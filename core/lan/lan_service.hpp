#pragma once

// The network half of one running private-chat service: the scoped socket and the QUIC
// endpoint on it, this device's DNS-SD announcement, the browse for other devices and what it
// found, and, under a company discovery domain, the resolver for unicast lookups.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/lan/discovery/discovery.hpp"
#include "core/lan/identity/lan_identity.hpp"
#include "core/lan/net/lan_socket.hpp"
#include "core/lan/net/scope.hpp"
#include "core/lan/quic/quic.hpp"
#include "core/runtime/task.hpp"
#include "core/util/socket_address.hpp"
#include "core/util/uuid.hpp"

namespace pelnix::lan {

class DnsResolver;

// What tests change: a socket on loopback with their own scope check instead of the allowed
// LAN, the responder's port, group and interfaces, the record lifetimes and the name servers.
// Whatever is left unset is as in a real service.
struct LanServiceTestHooks {
  LanSocket::ScopeCheck allows;  // set: bind `bind_address` with this check
  SocketAddress bind_address;
  MdnsOptions mdns;                            // no source check: the allowed LAN's
  std::vector<MdnsInterface> mdns_interfaces;  // empty: those of the announced addresses
  std::uint32_t host_ttl = kHostRecordTtl;
  std::uint32_t service_ttl = kServiceRecordTtl;
  std::vector<SocketAddress> name_servers;  // set: the resolver asks only these
};

// Owned by the private-chat service and never copied; releasing it shuts it down.
class LanService {
 public:
  ~LanService();
  LanService(const LanService&) = delete;
  LanService& operator=(const LanService&) = delete;

  std::shared_ptr<DnsResolver> resolver;  // present exactly when the scope has a discovery domain
  Scope scope;
  std::string discovery_prefix;
  std::vector<SocketAddress> addresses;  // announced, each with the endpoint's port
  std::string service_name;              // as registered with the responder
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<DiscoveryRecords> records;
  std::shared_ptr<SeenInstances> seen;  // the instances each tag had, listed or not
  std::shared_ptr<MdnsResponder> responder;
  runtime::TaskHandle discovery_task;

  // The allowed-LAN test of every dial (the socket's own).
  bool allows(const SocketAddress& peer) const;
  // Allowed and not one of this device's announced addresses.
  bool usable_peer(const SocketAddress& peer) const;

 private:
  friend Result<std::unique_ptr<LanService>> start_lan_service(const runtime::Executor&, Scope,
                                                               const LanIdentity&, std::string,
                                                               const Uuid&,
                                                               const LanServiceTestHooks*);
  LanService() = default;
  std::shared_ptr<LanSocket> socket_;
};

// Binds, starts the endpoint, announces and browses; waits for nothing on the network.
// `hooks` is for tests only.
Result<std::unique_ptr<LanService>> start_lan_service(const runtime::Executor& executor,
                                                      Scope scope, const LanIdentity& identity,
                                                      std::string discovery_prefix,
                                                      const Uuid& account,
                                                      const LanServiceTestHooks* hooks = nullptr);
// Closes the endpoint (code 0), aborts the discovery task, asks for the goodbyes and stops the
// responder, whose thread has ended on return; reports nothing. Safe to call more than once.
void shutdown_lan_service(LanService& service);
bool lan_discovery_running(const LanService& service);
// Asks the responder to withdraw the announcement and waits for its answer; ends at once when
// the responder refuses the request.
runtime::awaitable<void> withdraw_lan_announcement(LanService& service);

// Waits, in parallel, for that withdrawal and for the endpoint to have no connection left; the
// stop path bounds it with its own deadline (aborting this task aborts both waits).
runtime::awaitable<void> wait_lan_service_idle(LanService& service);

std::string peer_account_tag(const LanService& service, const Uuid& account);
// Makes the devices of these accounts preferred by discovery: while others fill the table of
// instances, such a device still takes the place of one that is not.
Result<void> favour_lan_accounts(const LanService& service, const std::vector<Uuid>& accounts);

// The peer of this connection proved its device key and account with its certificate: its
// announced instance, if it claims that account, keeps its place among those that claim the
// same, and its address stays known. Tells nothing for an account that is not favoured.
void note_proven_lan_device(const LanService& service, const QuicConnection& connection);

// The bound address's interfaces: the bound address alone when it is one of them, every
// approved interface's address when it is the unspecified address.
std::vector<SocketAddress> collect_advertised_addresses(const std::vector<LanInterface>& interfaces,
                                                        const SocketAddress& bound);

// Refuses a peer outside the service's allowed LAN before anything is sent, then connects
// from its endpoint as connect_lan_peer over an endpoint does.
runtime::awaitable<Result<SharedConnection>> connect_lan_peer(
    SocketAddress peer, const LanService& service, std::shared_ptr<const LanIdentity> identity,
    std::string server_name);

}  // namespace pelnix::lan
