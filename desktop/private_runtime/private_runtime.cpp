#include "desktop/private_runtime/private_runtime.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/client/lan_credential.hpp"
#include "core/history/directory_previews.hpp"
#include "core/history/sync_pass.hpp"
#include "desktop/private_runtime/invitation_window.hpp"
#include "desktop/private_runtime/window_questions.hpp"
#include "desktop/shell/face/page_windows.hpp"
#include "platform/heap.hpp"
#include "platform/notification_state.hpp"

namespace pelnix::desktop {

namespace {

namespace asio = runtime::asio;
using namespace asio::experimental::awaitable_operators;
using private_chat::PrivateRuntime;
using runtime::awaitable;

void set_status(Desktop& desktop, DiscoveryStatus status) {
  *desktop.discovery_status.lock() = status;
}

std::int64_t unix_seconds(std::int64_t ms) {
  return ms < 0 ? 0 : ms / 1000;
}

// Takes the runtime out of the slot (locked by the caller) and closes it with code 0.
void reset_slot(std::shared_ptr<PrivateRuntime>& slot) {
  std::shared_ptr<PrivateRuntime> taken = std::move(slot);
  slot.reset();
  if (taken) private_chat::reset_private_chat(*taken);
}

// Waits for the next point of a `period` grid that began at `next`; missed points are skipped.
awaitable<void> next_tick(runtime::Clock& clock, runtime::TimePoint& next,
                          runtime::Duration period) {
  const auto now = clock.now();
  while (next <= now) next += period;
  co_await clock.sleep_until(next);
}

awaitable<void> run_service_loop(Desktop& desktop, session::ChatClientRef client,
                                 runtime::Executor executor) {
  auto key = lan::generate_device_key();
  if (!key) {
    set_status(desktop, DiscoveryStatus::DiscoveryFailed);
    co_return;
  }
  const auto setup = desktop.private_lan;
  runtime::Clock& clock = *setup->clock;
  ServiceLoopState state{*key, std::nullopt, service_certificate_clock(client, clock)};
  runtime::TimePoint next = clock.now();
  for (;;) {
    co_await run_service_pass(desktop, *client, state, state.certificate_clock(), executor);
    co_await next_tick(clock, next, kServicePassPeriod);
  }
}

awaitable<std::optional<std::string>> default_invitation_window_label(shell::PageWindows& app,
                                                                      Desktop& desktop) {
  // The session bus is asked only where the answer matters: not in quiet mode, not without a
  // main window (as in the headless front end).
  const bool quiet = desktop.private_quiet_enabled();
  shell::WindowState main;
  if (!quiet) main = co_await ask_window_state(app, kMainWindow);
  const bool accepts = main.exists && desktop.private_lan->accepts_notifications();
  co_return decide_invitation_window({quiet, accepts, main});
}

awaitable<bool> default_invitation_window_open(shell::PageWindows& app) {
  const shell::WindowState state = co_await ask_window_state(app, kInvitationWindow);
  co_return state.exists;
}

}  // namespace

lan::CertificateClock service_certificate_clock(const session::ChatClientRef& client,
                                                runtime::Clock& clock) {
  // The service holds this as long as it runs; it must not hold the client.
  std::weak_ptr<const history::SyncState> sync =
      std::shared_ptr<const history::SyncState>(client, &client->sync);
  return [sync, &clock] {
    const std::int64_t local = clock.unix_millis();
    const auto held = sync.lock();
    return unix_seconds(held ? history::server_clock_at(local, held->clock_offset.load()) : local);
  };
}

std::shared_ptr<const PrivateLanSetup> default_private_lan_setup() {
  auto setup = std::make_shared<PrivateLanSetup>();
  setup->request_credential = [](const client::ApiClient& api, std::vector<std::uint8_t> key) {
    return client::request_lan_credential(api, std::move(key));
  };
  setup->accepts_notifications = platform::session_accepts_notifications;
  setup->invitation_window_label = default_invitation_window_label;
  setup->invitation_window_open = default_invitation_window_open;
  return setup;
}

std::optional<std::string> decide_invitation_window(const InvitationInputs& inputs) {
  if (inputs.quiet || !inputs.accepts_notifications) return std::nullopt;
  if (!inputs.main.exists || inputs.main.visible != true || !inputs.main.minimized)
    return std::nullopt;
  return std::string(*inputs.main.minimized ? kInvitationWindow : kMainWindow);
}

const records::PrivateRoomSummary* first_invitation(
    const std::vector<records::PrivateRoomSummary>& rooms) {
  const auto invited =
      std::ranges::find(rooms, records::PrivatePhase::Invited, &records::PrivateRoomSummary::phase);
  return invited == rooms.end() ? nullptr : &*invited;
}

private_chat::Conversations head_membership(std::shared_ptr<const history::SyncHead> head) {
  const records::Directory* directory = &head->directory;
  return private_chat::Conversations(
      std::shared_ptr<const records::Directory>(std::move(head), directory));
}

namespace {

// What a service starts with: the last sync's head unless a sync pass is under way (it hands
// its own over once it ends), else the stored directory, which the next sync replaces; `stored`
// is then set to it.
awaitable<std::optional<private_chat::Conversations>> starting_membership(
    session::ChatClient& client, std::shared_ptr<const records::Directory>& stored) {
  if (const runtime::AsyncLock idle = client.sync.lock.try_lock();
      idle.held() && client.sync.memo.head)
    co_return head_membership(client.sync.memo.head);
  Result<records::Directory> loaded = co_await history::load_directory(client);
  if (!loaded) co_return std::nullopt;
  stored = std::make_shared<const records::Directory>(std::move(*loaded));
  co_return private_chat::Conversations(stored);
}

}  // namespace

awaitable<void> run_service_pass(Desktop& desktop, session::ChatClient& client,
                                 ServiceLoopState& state, std::int64_t now,
                                 const runtime::Executor& executor) {
  const auto setup = desktop.private_lan;
  // Decoding the stored directory (at thousands of conversations, megabytes of small records)
  // and dropping it a moment later leaves its pages resident among the blocks made meanwhile.
  if (state.stored_membership && state.stored_membership->expired()) {
    state.stored_membership.reset();
    platform::give_free_pages_back();
  }
  {
    auto slot = co_await desktop.private_runtime.lock();
    const bool expired = state.credential && state.credential->expires_at <= now;
    if (*slot &&
        (expired || !private_chat::lan_scope_unchanged(*(*slot)->service, *setup->environment)))
      reset_slot(*slot);
  }

  const DiscoveryStatus lan = private_chat::lan_status(*setup->environment);
  if (lan != DiscoveryStatus::Ready) {
    set_status(desktop, lan);
    co_return;
  }

  if (!state.credential || state.credential->expires_at <= now + kCredentialRenewal) {
    std::vector<std::uint8_t> public_key = state.key->public_key_der();
    Result<records::LanCredential> fresh =
        co_await setup->request_credential(client.api, std::move(public_key));
    // A failed request is tried again next pass; the held credential stays.
    if (fresh) {
      auto slot = co_await desktop.private_runtime.lock();
      if (*slot && !private_chat::replace_lan_credential(*(*slot)->service, state.key, *fresh))
        reset_slot(*slot);
      state.credential = std::move(*fresh);
    }
  }

  bool running;
  {
    auto slot = co_await desktop.private_runtime.lock();
    running = *slot != nullptr;
  }
  // The stored directory is read (thousands of conversations, every 5 seconds while no service
  // runs) only when a service can start with it.
  const bool usable = state.credential && state.credential->expires_at > now;
  std::optional<private_chat::Conversations> membership;
  std::shared_ptr<const records::Directory> stored;
  if (!running && usable) membership = co_await starting_membership(client, stored);

  auto slot = co_await desktop.private_runtime.lock();
  if (*slot) co_return;
  if (!usable || !membership) {
    set_status(desktop, DiscoveryStatus::DiscoveryFailed);
    co_return;
  }
  private_chat::ServiceDeps deps = setup->service_deps(executor);
  deps.environment = setup->environment;
  if (state.certificate_clock) deps.certificate_clock = state.certificate_clock;
  const std::string& server = client.api.server();
  auto started = private_chat::start_private_chat(
      deps, std::vector<std::uint8_t>(server.begin(), server.end()), client.account, state.key,
      *state.credential, *membership, desktop.dismissed_rooms, membership->directory()->contacts);
  if (started) {
    if (stored) state.stored_membership = stored;
    *slot = std::move(*started);
    desktop.private_runtime_started.notify();
    set_status(desktop, DiscoveryStatus::Ready);
  } else {
    // A credential that the service issued but that is not valid now: the clocks disagree.
    set_status(desktop, started.error().find<lan::CertificateOutOfDate>() != nullptr
                            ? DiscoveryStatus::ClockWrong
                            : DiscoveryStatus::DiscoveryFailed);
  }
}

awaitable<bool> run_invitation_pass(shell::PageWindows& app, Desktop& desktop,
                                    std::optional<Uuid>& shown) {
  const auto setup = desktop.private_lan;
  std::optional<records::PrivateRoomSummary> prompt;
  bool running;
  {
    auto slot = co_await desktop.private_runtime.lock();
    running = *slot != nullptr;
    if (running) {
      const auto rooms = private_chat::list_private_rooms(*(*slot)->service);
      if (const auto* invited = first_invitation(rooms)) prompt = *invited;
    }
  }
  // The window system and the session bus are asked only while an invitation waits.
  if (prompt) {
    const std::optional<std::string> label = co_await setup->invitation_window_label(app, desktop);
    if (label != std::optional<std::string>(kInvitationWindow)) prompt.reset();
  }
  const bool open = co_await setup->invitation_window_open(app);
  if (!prompt) {
    shown.reset();
    if (open) app.close_window(kInvitationWindow);
    co_return !running && !open;
  }
  // An invitation whose window the user closed does not pop up again while it stays the prompt.
  if (open || shown == prompt->id) co_return false;
  const bool tall = prompt->invited.size() >= 2;
  // Remembered only once it opened; a failure is tried again at the next tick.
  const Result<> opened = co_await open_invitation_window(app, desktop, tall);
  if (opened) shown = prompt->id;
  co_return false;
}

awaitable<void> run_invitation_loop(shell::PageWindows& app, Desktop& desktop) {
  runtime::Clock& clock = *desktop.private_lan->clock;
  std::optional<Uuid> shown;
  runtime::TimePoint next = clock.now();
  for (;;) {
    // Read before the pass looks at the slot, so that a service started meanwhile is not missed.
    const std::uint64_t seen = desktop.private_runtime_started.generation();
    if (co_await run_invitation_pass(app, desktop, shown))
      co_await desktop.private_runtime_started.wait_change(seen);
    co_await next_tick(clock, next, kInvitationPassPeriod);
  }
}

awaitable<void> private_runtime_task(shell::PageWindows& app, Desktop& desktop,
                                     session::ChatClientRef client, runtime::Executor executor) {
  // Both loops in this one task; they interleave at their waits and neither ever ends the other.
  co_await (run_service_loop(desktop, std::move(client), std::move(executor)) &&
            run_invitation_loop(app, desktop));
}

}  // namespace pelnix::desktop
