#pragma once

// The LAN side of a private-chat service for tests without a LAN: a LAN environment whose
// variables and adapters the test sets, and a real QUIC endpoint on loopback in place of the
// discovery service (loopback is never in scope, so its socket gets a check of its own).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/lan/quic/quic.hpp"
#include "core/private_chat/service.hpp"

namespace pelnix::testing {

class FakeLanEnvironment {
 public:
  FakeLanEnvironment();
  // Approved adapters only; none means no approved interface.
  void set_interfaces(std::vector<lan::LanInterface> interfaces);
  void set_variable(const std::string& name, std::optional<std::string> value);
  const lan::LanEnvironment& seam() const { return seam_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> variables_;
  std::vector<lan::LanInterface> interfaces_;
  lan::LanEnvironment seam_;
};

// An up, multi-access adapter with this address.
lan::LanInterface approved_adapter(std::array<std::uint8_t, 4> ip, std::uint8_t prefix = 24,
                                   std::string name = "eth0");

class LoopbackLanSide final : public private_chat::LanSide {
 public:
  static Result<std::shared_ptr<LoopbackLanSide>> start(runtime::Executor executor,
                                                        lan::Scope scope,
                                                        const lan::LanIdentity& identity);
  ~LoopbackLanSide() override;

  const lan::Scope& scope() const override { return scope_; }
  const std::shared_ptr<lan::QuicEndpoint>& endpoint() const override { return endpoint_; }
  const std::vector<SocketAddress>& advertised_addresses() const override { return advertised_; }
  private_chat::awaitable<void> withdraw_announcement() override;

  std::atomic<int> withdrawals{0};

 private:
  lan::Scope scope_;
  std::shared_ptr<lan::QuicEndpoint> endpoint_;
  std::vector<SocketAddress> advertised_;
};

// Services whose LAN side is a LoopbackLanSide; every side started is kept in `started`.
struct LoopbackServices {
  runtime::Executor executor;
  FakeLanEnvironment* environment = nullptr;
  runtime::Clock* clock = &runtime::system_clock();
  std::function<private_chat::awaitable<void>(std::shared_ptr<private_chat::PrivateChat>)> refresh;
  std::shared_ptr<std::vector<std::shared_ptr<LoopbackLanSide>>> started =
      std::make_shared<std::vector<std::shared_ptr<LoopbackLanSide>>>();

  private_chat::ServiceDeps deps() const;
};

}  // namespace pelnix::testing
