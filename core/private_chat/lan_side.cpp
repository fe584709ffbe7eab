/*
 * Puts the LAN discovery service behind the `LanSide` interface and supplies the callbacks through
 * which a private-chat service starts and refreshes it. `lan_service_deps` hands out both:
 * `start_lan` builds the adapter through `start_lan_side`, and `refresh` later reaches the
 * discovery service back through that adapter. A refresh pass spawns its dials as separate tasks,
 * and `dialed_session` is what such a task goes on with once it has a connection.
 */
#include "core/lan/lan_service.hpp"
#include "core/private_chat/discovery_refresh.hpp"
#include "core/private_chat/quic_stream.hpp"
#include "core/private_chat/service.hpp"
#include "core/private_chat/session.hpp"

namespace pelnix::private_chat {

namespace {

// Sole owner of the discovery service: what the accessors return by reference or raw pointer
// belongs to that service and must not be used after this object is gone.
class DiscoveryLanSide final : public LanSide {
 public:
  explicit DiscoveryLanSide(std::unique_ptr<lan::LanService> service)
      : service_(std::move(service)) {}
  // Releasing the discovery service shuts it down.
  ~DiscoveryLanSide() override = default;

  const lan::Scope& scope() const override { return service_->scope; }
  const std::shared_ptr<lan::QuicEndpoint>& endpoint() const override { return service_->endpoint; }
  const std::vector<SocketAddress>& advertised_addresses() const override {
    return service_->addresses;
  }
  awaitable<void> withdraw_announcement() override {
    return lan::withdraw_lan_announcement(*service_);
  }
  lan::LanService* lan_service() override { return service_.get(); }
  void shut_down() override { lan::shutdown_lan_service(*service_); }

 private:
  std::unique_ptr<lan::LanService> service_;
};

// What a dial task runs once its connection and stream exist; the outcome stays inside.
awaitable<void> dialed_session(std::shared_ptr<PrivateChat> service,
                               lan::SharedConnection connection, lan::QuicStreamPair streams,
                               Uuid room) {
  // The parameters are taken by value because this coroutine suspends for the length of a session,
  // by which time references to a caller's locals could dangle.
  auto peer = quic_private_connection(std::move(connection));
  auto send = quic_send_stream(std::move(streams.send));
  auto recv = quic_recv_stream(std::move(streams.recv));
  (void)co_await run_private_session(std::move(service), std::move(peer), std::move(send),
                                     std::move(recv), room, std::nullopt);
}

// One refresh pass over the discovery service, each dial a task of its own.
awaitable<void> refresh_over_discovery(std::shared_ptr<PrivateChat> service) {
  LanSide* side = service->lan();
  lan::LanService* discovery = side ? side->lan_service() : nullptr;
  // A service without a LAN side, or with one that has no discovery, has nothing to refresh, so
  // the pass ends without an error.
  if (!discovery) co_return;
  const auto start_dial = [service, discovery](const DialJob& job) {
    runtime::spawn(service->executor(), dial_lan_peer(service, *discovery, job, dialed_session));
  };
  co_await refresh_lan_discovery(service, *discovery, start_dial);
}

}  // namespace

Result<std::shared_ptr<LanSide>> start_lan_side(const runtime::Executor& executor,
                                                const lan::Scope& scope,
                                                const lan::LanIdentity& identity,
                                                std::vector<std::uint8_t> discovery_prefix,
                                                const Uuid& account,
                                                const lan::LanServiceTestHooks* hooks) {
  // Copied byte for byte by range, so a zero byte in the prefix does not cut it short.
  std::string prefix(discovery_prefix.begin(), discovery_prefix.end());
  auto service = PELNIX_TRY(
      lan::start_lan_service(executor, scope, identity, std::move(prefix), account, hooks));
  return std::make_shared<DiscoveryLanSide>(std::move(service));
}

ServiceDeps lan_service_deps(const runtime::Executor& executor) {
  ServiceDeps deps;
  deps.executor = executor;
  // Keeps its own copy of the executor, since it is called after this function has returned.
  // `identity` is dereferenced, so it must not be null.
  deps.start_lan = [executor](const lan::Scope& scope,
                              const std::shared_ptr<const lan::LanIdentity>& identity,
                              std::vector<std::uint8_t> prefix, const Uuid& account) {
    return start_lan_side(executor, scope, *identity, std::move(prefix), account);
  };
  deps.refresh = refresh_over_discovery;
  return deps;
}

}  // namespace pelnix::private_chat
