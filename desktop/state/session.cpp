#include "desktop/state/session.hpp"

#include "core/client/saved_sign_in.hpp"
#include "core/client/transfer/transfer_registry.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/secret_string.hpp"
#include "desktop/private_runtime/private_runtime.hpp"
#include "desktop/shell/page_windows.hpp"

namespace pelnix::desktop {

runtime::awaitable<Result<client::ChatClientRef>> require_client(Desktop& desktop) {
  auto slot = co_await desktop.session.lock();
  if (!*slot) co_return fail("Sign in to continue");
  co_return *slot;
}

bool holds_client(const client::ChatClientRef& slot, const std::weak_ptr<client::ChatClient>& held) {
  // Compared by ownership, so a client that is gone never matches whatever the slot holds now.
  return slot && !held.owner_before(slot) && !slot.owner_before(held);
}

runtime::awaitable<records::SignInResult> install_session(runtime::Runtime& rt, shell::PageWindows& app,
                                                          Desktop& desktop, client::ChatClientRef& slot,
                                                          client::ChatClientRef client,
                                                          std::optional<std::string> notice) {
  records::SignInResult result{client->account, client->api.server(), std::move(notice)};
  slot = client;
  runtime::TaskHandle task =
      runtime::spawn(rt.executor(), private_runtime_task(app, desktop, std::move(client), rt.executor()));
  auto held = co_await desktop.session_task.lock();
  // A runtime left over from an earlier session must not go on beside the new one.
  if (*held) (*held)->abort();
  *held = std::move(task);
  co_return result;
}

Result<> remember_sign_in(Desktop& desktop, const client::ChatClient& client,
                          std::optional<std::vector<std::uint8_t>> avatar) {
  records::SavedSession saved;
  saved.account = records::SavedAccount{client.account, client.api.server(), std::move(avatar)};
  // Straight from the connection's token into the wiped storage: a temporary std::string copy
  // would be freed with the token still in it.
  if (const auto& token = client.api.token()) saved.token.assign(*token);
  return client::save_saved_sign_in(desktop.data_dir(), saved);
}

runtime::awaitable<Result<>> sign_out(Desktop& desktop, shell::PageWindows& app, client::ChatClientRef& slot,
                                      bool revoke) {
  std::optional<Error> removal_failure;
  if (auto removed = client::remove_saved_sign_in(desktop.data_dir()); !removed)
    removal_failure = std::move(removed).error().context("Could not remove the saved sign-in from this device.");

  assistant::clear_ai_draft(*desktop.ai_state.lock());
  co_await stop_private_runtime(desktop, app);
  desktop.dropped_item.lock()->reset();

  client::ChatClientRef client = std::move(slot);
  slot.reset();
  std::optional<Error> revoke_failure;
  if (client) {
    co_await client::stop_transfers(*client);
    if (revoke) {
      auto sent = co_await client::send_checked(
          client::build_api_request(client->api, client::HttpMethod::Delete, "/v1/session"));
      if (!sent) revoke_failure = std::move(sent).error();
    }
    client.reset();
  }

  if (removal_failure) co_return std::unexpected(std::move(*removal_failure));
  if (revoke_failure) {
    const auto* api = revoke_failure->find<client::ApiError>();
    bool already_gone = api != nullptr && api->is_rejected_with(401);
    if (!already_gone) co_return fail("Signed out on this device. The service could not confirm revocation.");
  }
  co_return Result<>{};
}

}  // namespace pelnix::desktop
