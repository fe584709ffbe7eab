#pragma once

// The private-chat service's lifecycle: starting it over the LAN side, renewing its identity,
// the supervisor that accepts connections and starts the discovery refresh, the acceptor of one
// connection, closing, and the waits and checks the desktop runtime uses.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/lan/net/scope.hpp"
#include "core/private_chat/discovery_status.hpp"
#include "core/private_chat/private_chat.hpp"
#include "core/runtime/async_semaphore.hpp"

namespace pelnix::lan {
class QuicEndpoint;
class QuicConnection;
class LanService;
}  // namespace pelnix::lan

namespace pelnix::lan {
struct LanServiceTestHooks;
}  // namespace pelnix::lan

namespace pelnix::private_chat {

// Deadlines of an incoming connection: for its handshake, then for its first frame.
inline constexpr auto kAcceptDeadline = std::chrono::seconds(4);
inline constexpr auto kFirstFrameDeadline = std::chrono::seconds(4);
inline constexpr std::size_t kMaxAcceptedConnections = 128;
inline constexpr auto kRefreshPeriod = std::chrono::seconds(2);
inline constexpr auto kStopIdleWait = std::chrono::milliseconds(500);
// How long a stop waits, after that, for the service's tasks to end. They end of themselves once
// it is closed (every connection closed, the rooms dropped); the bound keeps a fault from holding
// up the application's end.
inline constexpr auto kStopEndWait = std::chrono::seconds(5);

// Everything the service needs of the LAN side once it runs: the scope it was started on, the
// QUIC endpoint, this device's advertised addresses and its announcement. Released with the
// last reference to the service, which shuts it down.
class LanSide {
 public:
  virtual ~LanSide() = default;
  virtual const lan::Scope& scope() const = 0;
  virtual const std::shared_ptr<lan::QuicEndpoint>& endpoint() const = 0;
  virtual const std::vector<SocketAddress>& advertised_addresses() const = 0;
  // Asks the responder to withdraw this device's announcement and waits for its answer.
  virtual awaitable<void> withdraw_announcement() = 0;
  // The discovery side behind it, for the refresh and the nearby listing; none in tests that
  // run the service on an endpoint alone.
  virtual lan::LanService* lan_service() { return nullptr; }
  // Stops what runs beside the endpoint (discovery's own thread) once the service is closed, so
  // that nothing of it reaches the run time later, whoever holds the service by then.
  virtual void shut_down() {}
};

// What the service is started with besides the account's values: where its tasks run, the LAN
// environment, the clock certificates are judged by (the desktop's estimate of the chat
// service's clock, on which the credential was issued), how the LAN side starts and what one
// discovery refresh pass is.
struct ServiceDeps {
  runtime::Executor executor;
  const lan::LanEnvironment* environment = &lan::system_lan_environment();
  runtime::Clock* clock = &runtime::system_clock();
  lan::CertificateClock certificate_clock = lan::system_certificate_clock();
  std::function<Result<std::shared_ptr<LanSide>>(
      const lan::Scope& scope, std::shared_ptr<const lan::LanIdentity> identity,
      std::vector<std::uint8_t> discovery_prefix, const Uuid& account)>
      start_lan;
  std::function<awaitable<void>(std::shared_ptr<PrivateChat> service)> refresh;
};

// The LAN side over the discovery service: socket, endpoint, announcement and browse. `hooks`
// is for tests only.
Result<std::shared_ptr<LanSide>> start_lan_side(const runtime::Executor& executor,
                                                const lan::Scope& scope,
                                                const lan::LanIdentity& identity,
                                                std::vector<std::uint8_t> discovery_prefix,
                                                const Uuid& account,
                                                const lan::LanServiceTestHooks* hooks = nullptr);
// What a signed-in desktop starts its services with.
ServiceDeps lan_service_deps(const runtime::Executor& executor);

// Told once the service it was made for is gone: its last reference, held by the runtime and
// by every task working on it, has gone, and its LAN side with it.
struct ServiceEnd;

// One running service and its supervisor. Dropping the last reference closes the service
// with code 0.
class PrivateRuntime {
 public:
  PrivateRuntime(std::shared_ptr<PrivateChat> service, runtime::TaskHandle supervisor,
                 std::shared_ptr<ServiceEnd> end = nullptr)
      : service(std::move(service)), supervisor(std::move(supervisor)), end(std::move(end)) {}
  ~PrivateRuntime();
  PrivateRuntime(const PrivateRuntime&) = delete;
  PrivateRuntime& operator=(const PrivateRuntime&) = delete;

  const std::shared_ptr<PrivateChat> service;
  const runtime::TaskHandle supervisor;
  const std::shared_ptr<ServiceEnd> end;  // none for a service started elsewhere (tests)
};

// The credential is checked before the LAN settings are read; the first failure is returned
// unchanged and nothing is left running. The conversations and contacts are set as
// set_private_conversations sets them, before the service's ticker starts.
Result<std::shared_ptr<PrivateRuntime>> start_private_chat(
    const ServiceDeps& deps, std::vector<std::uint8_t> discovery_prefix, const User& account,
    lan::SharedDeviceKey device_key, records::LanCredential credential, Conversations conversations,
    std::shared_ptr<DismissedRooms> dismissed, const std::vector<User>& contacts = {});

// New handshakes present the new certificate; established connections go on unchanged. The new
// credential is judged by the clock the service was started with. On a failure nothing changes.
Result<void> replace_lan_credential(PrivateChat& service, lan::SharedDeviceKey device_key,
                                    records::LanCredential credential);

// Aborts the supervisor, closes the endpoint with `code` and drops every room. Never fails;
// a second close finds nothing to do.
void close_private_chat(PrivateRuntime& runtime, std::uint64_t code);
inline void reset_private_chat(PrivateRuntime& runtime) {
  close_private_chat(runtime, kCloseNormal);
}

// Returns once the announcement is withdrawn and no connection of the endpoint is left.
awaitable<void> wait_private_chat_idle(std::shared_ptr<PrivateChat> service);

// The end of a service, for sign-out and the application's end: closes it with `code`, gives
// the peers and the announcement's withdrawal kStopIdleWait, lets go of `runtime` and then
// waits, up to kStopEndWait by `clock`, until the service is gone. The run time may stop after
// this: no task of the service is left that its stop would strand half-way, holding the service
// (and its LAN side) for ever. The caller holds no other reference to `runtime`.
awaitable<void> stop_private_chat(std::shared_ptr<PrivateRuntime> runtime, std::uint64_t code,
                                  runtime::Clock& clock);

bool lan_scope_unchanged(const PrivateChat& service, const lan::LanEnvironment& environment);
DiscoveryStatus lan_status(const lan::LanEnvironment& environment);

// The supervisor's body and the body of one accepted connection's task.
awaitable<void> private_ticker(std::shared_ptr<PrivateChat> service);
// The connection takes one of `permits` once its handshake has finished, and is refused when
// none is free.
awaitable<void> accept_private_connection(std::shared_ptr<lan::QuicConnection> incoming,
                                          std::shared_ptr<PrivateChat> service,
                                          std::shared_ptr<runtime::AsyncSemaphore> permits);

// What an accepted connection leads to once its first frame is read: a QR guest's session, an
// offer's guest session, or "Invalid private connection." with nothing written back. Returns
// once that session is over.
awaitable<Result<void>> serve_first_frame(std::shared_ptr<PrivateChat> service,
                                          std::shared_ptr<PrivateConnection> connection,
                                          std::unique_ptr<SendStream> send,
                                          std::unique_ptr<RecvStream> recv, Wire first);

}  // namespace pelnix::private_chat
