#include "core/private_chat/service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "core/lan/lan_service.hpp"
#include "core/lan/quic/quic.hpp"
#include "core/private_chat/frames.hpp"
#include "core/private_chat/quic_stream.hpp"
#include "core/private_chat/room_operations.hpp"
#include "core/private_chat/session.hpp"
#include "core/runtime/async_signal.hpp"

namespace pelnix::private_chat {

namespace {

namespace asio = runtime::asio;
using namespace asio::experimental::awaitable_operators;

}  // namespace

// Notified once, when the service goes: its generation is no longer the first.
struct ServiceEnd {
  runtime::AsyncSignal signal;

  void finish() { signal.notify(); }
  awaitable<void> wait() { co_await signal.wait_change(0); }
};

PrivateRuntime::~PrivateRuntime() {
  close_private_chat(*this, kCloseNormal);
}

Result<std::shared_ptr<PrivateRuntime>> start_private_chat(
    const ServiceDeps& deps, std::vector<std::uint8_t> discovery_prefix, const User& account,
    lan::SharedDeviceKey device_key, records::LanCredential credential, Conversations conversations,
    std::shared_ptr<DismissedRooms> dismissed, const std::vector<User>& contacts) {
  auto identity = PELNIX_TRY(lan::build_lan_tls_configs(
      account.id, std::move(device_key), std::move(credential), deps.certificate_clock));
  const lan::Scope scope = PELNIX_TRY(lan::lan_settings_from_env(*deps.environment));
  std::shared_ptr<LanSide> lan =
      PELNIX_TRY(deps.start_lan(scope, identity, std::move(discovery_prefix), account.id));

  PrivateChatParts parts;
  parts.account = account;
  parts.identity = std::move(identity);
  parts.advertised = lan->advertised_addresses();
  parts.dismissed = std::move(dismissed);
  parts.clock = deps.clock;
  parts.lan = std::move(lan);
  parts.executor = deps.executor;
  parts.refresh = deps.refresh;
  const runtime::Executor executor = deps.executor;
  parts.start_guest_session = [executor](GuestSession session) {
    return runtime::spawn(executor, join_private_session(std::move(session)));
  };
  // Whoever lets go last, the runtime or a task, tells the end once the LAN side has gone too.
  auto end = std::make_shared<ServiceEnd>();
  std::shared_ptr<PrivateChat> service(new PrivateChat(std::move(parts)), [end](PrivateChat* gone) {
    delete gone;
    end->finish();
  });
  set_private_conversations(*service, std::move(conversations), contacts);
  runtime::TaskHandle supervisor = runtime::spawn(executor, private_ticker(service));
  return std::make_shared<PrivateRuntime>(std::move(service), std::move(supervisor),
                                          std::move(end));
}

Result<void> replace_lan_credential(PrivateChat& service, lan::SharedDeviceKey device_key,
                                    records::LanCredential credential) {
  const auto current = current_lan_identity(service);
  auto identity = PELNIX_TRY(lan::build_lan_tls_configs(
      service.account().id, std::move(device_key), std::move(credential),
      current && current->clock ? current->clock : lan::system_certificate_clock()));
  if (LanSide* lan = service.lan())
    lan->endpoint()->set_server_config(lan::build_quic_server_config(*identity));
  service.replace_lan_identity(std::move(identity));
  return {};
}

void close_private_chat(PrivateRuntime& runtime, std::uint64_t code) {
  runtime.supervisor.abort();
  PrivateChat& service = *runtime.service;
  if (LanSide* lan = service.lan()) {
    lan->endpoint()->close(code, "");
    lan->shut_down();
  }
  std::map<Uuid, HostedRoom> hosted;
  std::map<Uuid, JoinedRoom> joined;
  {
    auto sessions = lock_private_sessions(service);
    hosted.swap(sessions->hosted);
    joined.swap(sessions->joined);
  }
  // The rooms go here, outside the lock; their queues close and the writers end. Peers learn
  // of the end from the connection close, so no frame is sent.
}

awaitable<void> wait_private_chat_idle(std::shared_ptr<PrivateChat> service) {
  LanSide* lan = service->lan();
  if (lan == nullptr) co_return;
  const std::shared_ptr<lan::QuicEndpoint> endpoint = lan->endpoint();
  co_await (lan->withdraw_announcement() && endpoint->wait_idle());
}

awaitable<void> stop_private_chat(std::shared_ptr<PrivateRuntime> runtime, std::uint64_t code,
                                  runtime::Clock& clock) {
  close_private_chat(*runtime, code);
  (void)co_await (wait_private_chat_idle(runtime->service) || clock.sleep_for(kStopIdleWait));
  const std::shared_ptr<ServiceEnd> end = runtime->end;
  runtime.reset();
  if (end) (void)co_await (end->wait() || clock.sleep_for(kStopEndWait));
}

bool lan_scope_unchanged(const PrivateChat& service, const lan::LanEnvironment& environment) {
  const LanSide* lan = service.lan();
  if (lan == nullptr) return false;
  const auto now = lan::lan_settings_from_env(environment);
  return now && *now == lan->scope();
}

DiscoveryStatus lan_status(const lan::LanEnvironment& environment) {
  const auto scope = lan::lan_settings_from_env(environment);
  if (scope) return DiscoveryStatus::Ready;
  if (scope.error().find<lan::NoLanInterface>() != nullptr)
    return DiscoveryStatus::NetworkUnavailable;
  return DiscoveryStatus::DiscoveryFailed;
}

namespace {

awaitable<void> accept_loop(std::shared_ptr<PrivateChat> service) {
  const std::shared_ptr<lan::QuicEndpoint> endpoint = service->lan()->endpoint();
  auto semaphore = std::make_shared<runtime::AsyncSemaphore>(kMaxAcceptedConnections);
  for (;;) {
    std::optional<lan::SharedConnection> incoming = co_await endpoint->accept();
    if (!incoming) co_return;  // the endpoint is closed
    // With every permit held, nothing is gained by running the handshake. The endpoint bounds
    // the handshakes under way, which hold no permit.
    if (semaphore->available() == 0) {
      (*incoming)->refuse();
      continue;
    }
    runtime::spawn(service->executor(),
                   accept_private_connection(std::move(*incoming), service, semaphore));
  }
}

awaitable<void> refresh_loop(std::shared_ptr<PrivateChat> service) {
  runtime::Clock& clock = service->clock();
  runtime::TaskHandle refresh;
  // A pass under way ends with the supervisor: it holds the service, which a stop waits to see
  // gone, and it would go on dialing from a closed endpoint.
  struct AbortPass {
    const runtime::TaskHandle& pass;
    ~AbortPass() { pass.abort(); }
  } const abort_pass{refresh};
  auto next = clock.now();
  for (;;) {
    co_await clock.sleep_until(next);
    // At most one pass at a time; a slow one only delays the next.
    if (!refresh.valid() || refresh.finished())
      refresh = runtime::spawn(service->executor(), service->refresh(service));
    // Missed ticks are skipped: the next one is on the period's grid after now.
    const auto now = clock.now();
    while (next <= now) next += kRefreshPeriod;
  }
}

}  // namespace

awaitable<void> private_ticker(std::shared_ptr<PrivateChat> service) {
  if (service->lan() == nullptr) co_return;
  // Accepting never races the timer, so no incoming connection is lost to a tick. The loop
  // ends when the endpoint reports that no connection will come any more.
  (void)co_await (accept_loop(service) || refresh_loop(service));
}

namespace {

struct FirstFrame {
  lan::QuicStreamPair streams;
  Wire frame;
};

awaitable<Result<FirstFrame>> read_first_frame(lan::SharedConnection connection) {
  PELNIX_CO_TRY_ASSIGN(streams, co_await connection->accept_bi());
  auto recv = quic_recv_stream(streams.recv);
  PELNIX_CO_TRY_ASSIGN(frame, co_await read_private_frame(*recv));
  co_return FirstFrame{std::move(streams), std::move(frame)};
}

}  // namespace

awaitable<Result<void>> serve_first_frame(std::shared_ptr<PrivateChat> service,
                                          std::shared_ptr<PrivateConnection> connection,
                                          std::unique_ptr<SendStream> send,
                                          std::unique_ptr<RecvStream> recv, Wire first) {
  if (auto* scan = std::get_if<records::WireScan>(&first)) {
    const Uuid room = scan->room;
    const std::optional<Uuid> secret = scan->secret;
    co_return co_await run_private_session(service, connection, std::move(send), std::move(recv),
                                           room, secret);
  }
  if (auto* offer = std::get_if<records::WireOffer>(&first)) {
    Room offered = std::move(offer->room);
    const bool decided = offer->decided;
    PELNIX_CO_TRY_ASSIGN(guest, receive_offer(service, connection, std::move(send), std::move(recv),
                                              offered, false, decided));
    if (guest.valid()) co_await guest.wait();
    co_return Result<void>{};
  }
  connection->close(kCloseNormal);
  co_return fail("Invalid private connection.");
}

awaitable<void> accept_private_connection(lan::SharedConnection incoming,
                                          std::shared_ptr<PrivateChat> service,
                                          std::shared_ptr<runtime::AsyncSemaphore> permits) {
  runtime::Clock& clock = service->clock();
  Result<void> handshake = co_await incoming->handshake(std::chrono::milliseconds(kAcceptDeadline));
  if (!handshake) co_return;
  // Its certificate is checked: discovery keeps the device among those of its account.
  if (lan::LanService* discovery = service->lan()->lan_service())
    lan::note_proven_lan_device(*discovery, *incoming);
  // Only a connection whose handshake has finished takes a permit.
  runtime::SemaphorePermit permit = permits->try_acquire(1);
  if (!permit.held()) {
    incoming->refuse();
    co_return;
  }
  // A fresh deadline for the stream and its first frame; a silent peer is dropped.
  auto first = co_await (read_first_frame(incoming) || clock.sleep_for(kFirstFrameDeadline));
  auto* read = std::get_if<0>(&first);
  if (read == nullptr || !*read) co_return;
  FirstFrame opened = std::move(**read);
  auto connection = quic_private_connection(incoming);
  auto send = quic_send_stream(opened.streams.send);
  auto recv = quic_recv_stream(opened.streams.recv);
  (void)co_await serve_first_frame(std::move(service), std::move(connection), std::move(send),
                                   std::move(recv), std::move(opened.frame));
  // Leaving releases the connection (closed with code 0 once its last handle goes) and the
  // permit, which returns to the supervisor's semaphore.
  (void)permit;
}

}  // namespace pelnix::private_chat
