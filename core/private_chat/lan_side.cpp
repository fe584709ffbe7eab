#include "core/private_chat/lan/lan_service.hpp"
#include "core/private_chat/service.hpp"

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
  return deps;
}

}  // namespace pelnix::private_chat
