#include "core/private_chat/lan/discovery_refresh.hpp"
#include "core/private_chat/lan/lan_service.hpp"
#include "core/private_chat/quic_stream.hpp"
#include "core/private_chat/service.hpp"
#include "core/private_chat/session.hpp"

namespace pelnix::private_chat {

namespace {

class DiscoveryLanSide final : public LanSide {
 public:
  explicit DiscoveryLanSide(std::unique_ptr<lan::LanService> service) : service_(std::move(service)) {}
  // Releasing the discovery service shuts it down.
  ~DiscoveryLanSide() override = default;

  const lan::Scope& scope() const override { return service_->scope; }
  const std::shared_ptr<lan::QuicEndpoint>& endpoint() const override { return service_->endpoint; }
  const std::vector<SocketAddress>& advertised_addresses() const override { return service_->addresses; }
  awaitable<void> withdraw_announcement() override { return lan::withdraw_lan_announcement(*service_); }
  lan::LanService* lan_service() override { return service_.get(); }

 private:
  std::unique_ptr<lan::LanService> service_;
};

// The session of a refresh dial: the host side for the room the dial was made for; its outcome
// goes nowhere.
awaitable<void> run_dialed_session(std::shared_ptr<PrivateChat> chat, lan::SharedConnection connection,
                                   lan::QuicStreamPair streams, Uuid room) {
  auto wrapped = quic_private_connection(std::move(connection));
  auto send = quic_send_stream(streams.send);
  auto recv = quic_recv_stream(streams.recv);
  (void)co_await run_private_session(std::move(chat), std::move(wrapped), std::move(send), std::move(recv), room,
                                     std::nullopt);
}

awaitable<void> refresh_over_discovery(runtime::Executor executor, std::shared_ptr<PrivateChat> chat) {
  LanSide* side = chat->lan();
  const lan::LanService* service = side != nullptr ? side->lan_service() : nullptr;
  if (service == nullptr) co_return;
  // Each dial is a task of its own holding the service, so a pass never waits for one.
  const auto start_dial = [executor, chat, service](const lan::DialJob& job) {
    runtime::spawn(executor, lan::dial_lan_peer(chat, *service, job, run_dialed_session));
  };
  co_await lan::refresh_lan_discovery(chat, *service, start_dial);
}

}  // namespace

Result<std::shared_ptr<LanSide>> start_lan_side(runtime::Executor executor, const lan::Scope& scope,
                                                const lan::LanIdentity& identity,
                                                std::vector<std::uint8_t> discovery_prefix, const Uuid& account) {
  std::string prefix(discovery_prefix.begin(), discovery_prefix.end());
  auto service = PELNIX_TRY(lan::start_lan_service(std::move(executor), scope, identity, std::move(prefix), account));
  return std::make_shared<DiscoveryLanSide>(std::move(service));
}

ServiceDeps lan_service_deps(runtime::Executor executor) {
  ServiceDeps deps;
  deps.executor = executor;
  deps.start_lan = [executor](const lan::Scope& scope, std::shared_ptr<const lan::LanIdentity> identity,
                              std::vector<std::uint8_t> prefix, const Uuid& account) {
    return start_lan_side(executor, scope, *identity, std::move(prefix), account);
  };
  deps.refresh = [executor](std::shared_ptr<PrivateChat> chat) { return refresh_over_discovery(executor, std::move(chat)); };
  return deps;
}

}  // namespace pelnix::private_chat
