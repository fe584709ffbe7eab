/*
 * Gives a private-chat service a LAN that stays on the machine: the environment answers from
 * adapters and variables a test has stored, and a LAN side is a real QUIC endpoint bound to
 * 127.0.0.1. LoopbackServices::deps hands out the environment's seam and a start_lan function,
 * which builds a side through LoopbackLanSide::start and records it in the shared `started` list.
 */
#include "tests/support/loopback_lan.hpp"

#include "core/lan/net/lan_socket.hpp"

namespace pelnix::testing {

FakeLanEnvironment::FakeLanEnvironment() {
  // Both lambdas hold `this`, so the environment must outlive the users of its seam. They lock on
  // each call, which lets a test change the values while a service runs.
  seam_.variable = [this](const char* name) -> std::optional<std::string> {
    std::lock_guard lock(mutex_);
    const auto found = variables_.find(name);
    if (found == variables_.end()) return std::nullopt;
    return found->second;
  };
  seam_.interfaces = [this]() -> Result<std::vector<lan::LanInterface>> {
    std::lock_guard lock(mutex_);
    return interfaces_;
  };
}

void FakeLanEnvironment::set_interfaces(std::vector<lan::LanInterface> interfaces) {
  std::lock_guard lock(mutex_);
  interfaces_ = std::move(interfaces);
}

void FakeLanEnvironment::set_variable(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  // No value erases the name, so a lookup reports it unset; an empty string stays stored as a
  // value.
  if (value)
    variables_[name] = *value;
  else
    variables_.erase(name);
}

lan::LanInterface approved_adapter(std::array<std::uint8_t, 4> ip, std::uint8_t prefix,
                                   std::string name) {
  lan::LanInterface i;
  i.name = name;
  i.adapter_id = std::move(name);
  i.address = SocketAddress::v4(ip, 0);
  i.prefix_length = prefix;
  i.index = 1;
  i.status = lan::OperStatus::Up;
  return i;
}

namespace {
bool loopback(const SocketAddress& a) {
  return a.family == SocketAddress::Family::V4 && a.ip[0] == 127 && a.port != 0;
}
}  // namespace

Result<std::shared_ptr<LoopbackLanSide>> LoopbackLanSide::start(runtime::Executor executor,
                                                                lan::Scope scope,
                                                                const lan::LanIdentity& identity) {
  auto side = std::shared_ptr<LoopbackLanSide>(new LoopbackLanSide());
  side->scope_ = std::move(scope);
  auto socket =
      PELNIX_TRY(lan::LanSocket::bind_for_test(loopback, SocketAddress::v4({127, 0, 0, 1}, 0)));
  side->endpoint_ = PELNIX_TRY(lan::QuicEndpoint::create(std::move(executor), socket,
                                                         lan::build_quic_server_config(identity)));
  // The bind asked for port 0, so the real port is known only from the endpoint.
  side->advertised_ = {side->endpoint_->local_address()};
  return side;
}

LoopbackLanSide::~LoopbackLanSide() {
  // Null when start() gave up before the endpoint existed.
  if (endpoint_) endpoint_->close(0, {});
}

private_chat::awaitable<void> LoopbackLanSide::withdraw_announcement() {
  ++withdrawals;
  co_return;
}

private_chat::ServiceDeps LoopbackServices::deps() const {
  private_chat::ServiceDeps deps;
  deps.executor = executor;
  // `environment` is null by default and must be set before this call.
  deps.environment = &environment->seam();
  deps.clock = clock;
  deps.refresh = refresh;
  // Executor and list are captured by value, so this function does not depend on the
  // LoopbackServices staying alive.
  deps.start_lan = [executor = executor, started = started](
                       const lan::Scope& scope, std::shared_ptr<const lan::LanIdentity> identity,
                       std::vector<std::uint8_t>,
                       const Uuid&) -> Result<std::shared_ptr<private_chat::LanSide>> {
    auto side = PELNIX_TRY(LoopbackLanSide::start(executor, scope, *identity));
    started->push_back(side);
    return std::shared_ptr<private_chat::LanSide>(side);
  };
  return deps;
}

}  // namespace pelnix::testing
