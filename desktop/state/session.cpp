#include "desktop/state/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/client/saved_sign_in.hpp"
#include "core/client/service_api.hpp"
#include "core/private_chat/registry.hpp"
#include "core/private_chat/service.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transfer/transfer_registry.hpp"
#include "core/util/secret_string.hpp"
#include "desktop/shell/face/page_windows.hpp"

namespace pelnix::desktop {

runtime::awaitable<Result<session::ChatClientRef>> require_client(Desktop& desktop) {
  auto slot = co_await desktop.session.lock();
  if (!*slot) co_return fail("Sign in to continue");
  co_return *slot;
}

runtime::awaitable<Result<ClientInSession>> require_client_in_session(Desktop& desktop) {
  auto slot = co_await desktop.session.lock();
  if (!*slot) co_return fail("Sign in to continue");
  // The generation moves only with the slot locked (end_ai_session), so it is this client's.
  co_return ClientInSession{*slot, desktop.ai_session.generation()};
}

runtime::awaitable<Result<session::ChatClientRef>> require_client_for_ai_view(
    Desktop& desktop, const Uuid& view, const Uuid& conversation) {
  auto slot = co_await desktop.session.lock();
  if (!*slot) co_return fail("Sign in to continue");
  // Every change of session closes the view, with the slot locked as here: a view found open now
  // was opened in the session of the client in the slot.
  auto state = desktop.ai_state.lock();
  PELNIX_CO_TRY_ASSIGN(open, assistant::require_ai_view(*state, view));
  // What was asked about one conversation never goes into another one.
  if (open->conversation != conversation) co_return fail(std::string(assistant::kOpenNormalChat));
  co_return *slot;
}

void end_ai_session(Desktop& desktop) {
  auto state = desktop.ai_state.lock();
  assistant::clear_ai_draft(*state);
  desktop.ai_session.notify();
}

bool holds_client(const session::ChatClientRef& slot,
                  const std::weak_ptr<session::ChatClient>& held) {
  // Compared by ownership, so a client that is gone never matches whatever the slot holds now.
  return slot && !held.owner_before(slot) && !slot.owner_before(held);
}

runtime::awaitable<records::SignInResult> install_session(runtime::Runtime& rt, Desktop& desktop,
                                                          session::ChatClientRef& slot,
                                                          session::ChatClientRef client,
                                                          std::optional<std::string> notice,
                                                          runtime::awaitable<void> background) {
  records::SignInResult result{client->account, client->api.server(), std::move(notice)};
  // Nothing of the AI panel opened before this sign-in belongs to it.
  end_ai_session(desktop);
  slot = std::move(client);
  *desktop.signed_in.lock() = records::SignInResult{result.user, result.server, std::nullopt};
  runtime::TaskHandle task = runtime::spawn(rt.executor(), std::move(background));
  auto held = co_await desktop.session_task.lock();
  // A runtime left over from an earlier session must not go on beside the new one.
  if (*held) (*held)->abort();
  *held = std::move(task);
  co_return result;
}

Result<> remember_sign_in(Desktop& desktop, const session::ChatClient& client,
                          std::optional<std::vector<std::uint8_t>> avatar) {
  records::SavedSession saved;
  saved.account = records::SavedAccount{client.account, client.api.server(), std::move(avatar)};
  // Straight from the connection's token into the wiped storage: a temporary std::string copy
  // would be freed with the token still in it.
  if (const auto& token = client.api.token()) saved.token.assign(*token);
  return client::save_saved_sign_in(desktop.data_dir(), saved);
}

runtime::awaitable<Result<>> sign_out(Desktop& desktop, shell::PageWindows& app,
                                      session::ChatClientRef& slot, bool revoke) {
  std::optional<Error> removal_failure;
  if (auto removed = client::remove_saved_sign_in(desktop.data_dir()); !removed)
    removal_failure =
        std::move(removed).error().context("Could not remove the saved sign-in from this device.");

  end_ai_session(desktop);
  co_await stop_private_runtime(desktop, app);
  desktop.dropped_item.lock()->reset();
  *desktop.kept_outcomes.lock() = KeptOutcomes{};

  session::ChatClientRef client = std::move(slot);
  slot.reset();
  desktop.signed_in.lock()->reset();
  app.show_account("");
  std::optional<Error> revoke_failure;
  if (client) {
    co_await transfer::stop_transfers(client->transfers);
    if (revoke) {
      auto sent = co_await client::delete_session(client->api);
      if (!sent) revoke_failure = std::move(sent).error();
    }
    client.reset();
  }

  if (removal_failure) co_return std::unexpected(std::move(*removal_failure));
  if (revoke_failure) {
    if (!client::is_session_expired(*revoke_failure))
      co_return fail("Signed out on this device. The service could not confirm revocation.");
  }
  co_return Result<>{};
}

// In this order, so that the runtime task cannot put a new service in place during the stop.
runtime::awaitable<void> stop_private_runtime(Desktop& desktop, shell::PageWindows& app) {
  // Held to the end: once the task has ended nothing can start, renew or close a service.
  auto task_slot = co_await desktop.session_task.lock();
  if (*task_slot) {
    const runtime::TaskHandle task = std::move(**task_slot);
    task_slot->reset();
    co_await task.abort_and_wait();
  }
  app.close_window(kInvitationWindow);
  std::shared_ptr<private_chat::PrivateRuntime> held;
  {
    auto slot = co_await desktop.private_runtime.lock();
    held = std::move(*slot);
    slot->reset();
  }
  // Peers and the announcement's withdrawal get 500 ms, so sign-out and exit stay prompt; the
  // service's own tasks then end before the run time may stop.
  if (held)
    co_await private_chat::stop_private_chat(std::move(held), private_chat::kCloseShutDown,
                                             runtime::system_clock());
  private_chat::clear_dismissed_rooms(*desktop.dismissed_rooms);
  *desktop.discovery_status.lock() = DiscoveryStatus::Starting;
}

namespace {
// How long the end waits for the session slot before it leaves the session to the run time's stop.
constexpr auto kEndSessionWait = std::chrono::milliseconds(500);
}  // namespace

runtime::awaitable<void> end_application(runtime::Runtime& rt, Desktop& desktop,
                                         shell::PageWindows& app) {
  using namespace runtime::asio::experimental::awaitable_operators;
  desktop.histories.close_all();
  co_await stop_private_runtime(desktop, app);
  session::ChatClientRef client;
  {
    auto held =
        co_await (desktop.session.lock() || runtime::system_clock().sleep_for(kEndSessionWait));
    if (held.index() == 0) client = *std::get<0>(held);
  }
  if (client) co_await transfer::stop_transfers(client->transfers);
  client.reset();
  co_await runtime::run_blocking(rt.blocking_pool(),
                                 [&desktop] { desktop.histories.shutdown_all(); });
}

}  // namespace pelnix::desktop
