// login, restore_session and logout.

#include <cctype>
#include <chrono>

#include "core/client/api_client.hpp"
#include "core/client/profiles.hpp"
#include "core/client/saved_sign_in.hpp"
#include "core/client/service_api.hpp"
#include "core/images/image_job.hpp"
#include "core/images/profile_image.hpp"
#include "core/images/thumbnail.hpp"
#include "core/json/command.hpp"
#include "core/records/chat_requests.hpp"
#include "core/records/profiles.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transfer/leftover_files.hpp"
#include "core/util/secret_string.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/private_runtime/private_runtime.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using namespace std::chrono_literals;
using runtime::awaitable;

// The avatar thumbnail of login: profile, image and body together within two seconds; any
// failure or a condition not met means no avatar.
awaitable<std::optional<std::vector<std::uint8_t>>> fetch_avatar_thumbnail(
    runtime::Runtime& rt, const session::ChatClient& client) {
  // One deadline covers both requests: if the profile takes 1.5 seconds, the image gets at most
  // 500 ms. The decode afterwards is not bounded by it.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  auto remaining = [&]() -> std::optional<std::chrono::milliseconds> {
    // The cast drops fractions, so less than a whole millisecond left counts as expired and no
    // request is started with a zero timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    return left;
  };
  auto left = remaining();
  if (!left) co_return std::nullopt;
  auto profile = co_await client::get_profile(client.api, client.account.id, *left);
  if (!profile || profile->user.id != client.account.id ||
      profile->relation != records::Relation::Own || !profile->avatar)
    co_return std::nullopt;

  left = remaining();
  if (!left) co_return std::nullopt;
  auto body = co_await client::fetch_profile_image(client.api, client.account.id, *profile->avatar,
                                                   images::kMaxProfileImageBytes, *left);
  if (!body) co_return std::nullopt;
  // A large image takes long and much memory to decode: on the blocking pool under the image
  // gate, not on a worker that the commands and the HTTP driver share.
  auto decode = [bytes = std::move(*body)] { return images::profile_image_thumbnail(bytes); };
  auto thumbnail = co_await images::run_image_job(rt.blocking_pool(), std::move(decode));
  if (!thumbnail) co_return std::nullopt;
  co_return std::move(*thumbnail);
}

// Holds the session slot from the signed-out check until install_session has filled it, so two
// sign-ins cannot interleave. Failures up to opening the local profile end the command; later
// ones, in saving the preferences, the avatar or the sign-in, do not.
awaitable<Result<std::string>> login(CommandEnv& env) {
  auto server = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "server"));
  auto handle = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "handle"));
  // The password is read where the call's arguments hold it and wiped there, whatever the outcome.
  json::WipeStringArg wipe_password{env.args, "password"};
  auto password = PELNIX_CO_TRY(json::view_string_arg(env.args, "password"));
  // Without a view of the password, take_arg is run for its error alone, so the argument is
  // reported in the same way as the others.
  if (!password) PELNIX_CO_TRY_VOID(json::take_arg<std::string>(env.args, "password"));
  bool registering = PELNIX_CO_TRY(json::take_arg<bool>(env.args, "register"));

  Desktop& desktop = env.desktop;
  auto slot = co_await desktop.session.lock();
  if (*slot) co_return fail("Sign out before changing accounts");

  auto api = PELNIX_CO_TRY(client::new_api_client(env.rt.executor(), server));
  records::Credentials credentials{handle, std::string(*password)};
  // Both build the request's body in the call: the password is cleared before it is sent.
  auto signing_in =
      registering ? client::post_register(api, credentials) : client::post_login(api, credentials);
  // Both the copy in the credentials and the one in the arguments go before the co_await below, so
  // neither lingers while the service answers. The guard above covers the earlier returns, such as
  // a server that new_api_client refuses.
  secure_clear(credentials.password);
  json::wipe_string_arg(env.args, "password");
  PELNIX_CO_TRY_ASSIGN(session, co_await std::move(signing_in));

  // The token must be on the client before open_local_profile receives it, and must be copied
  // there before the session's own copy is cleared.
  api.set_token(session.token);
  secure_clear(session.token);
  PELNIX_CO_TRY_ASSIGN(chat_result,
                       co_await session::open_local_profile(desktop.data_dir(), api, session.user));
  auto chat = std::move(chat_result);
  desktop.histories.add(chat->pool);
  transfer::remove_profile_leftovers(*chat);

  // A failed save is only remembered here; it ends up in the notice and the sign-in goes on.
  bool preferences_saved = desktop.save_preferences(chat->api.server()).has_value();
  auto avatar = co_await fetch_avatar_thumbnail(env.rt, *chat);

  std::optional<std::string> notice = chat->opening_notice;
  // When the preferences were not saved, remember_sign_in is skipped: restore_session accepts a
  // saved sign-in only if its server matches the preferred one. Either failure then removes
  // whatever sign-in is stored, so that an earlier one is not left behind, and the notice says
  // whether that worked.
  if (!preferences_saved || !remember_sign_in(desktop, *chat, std::move(avatar))) {
    const char* unsaved = client::remove_saved_sign_in(desktop.data_dir())
                              ? "This sign-in could not be saved for next time."
                              : "The saved sign-in could not be replaced or removed.";
    notice = notice ? *notice + " " + unsaved : std::string(unsaved);
  }
  // Built before the next statement, which moves the client away; chat must not be used after
  // that.
  auto background = private_runtime_task(env.app, desktop, chat, env.rt.executor());
  auto result = co_await install_session(env.rt, desktop, *slot, std::move(chat), std::move(notice),
                                         std::move(background));
  env.app.show_account(result.user.handle);
  co_return records::sign_in_result_to_json(result);
}

// Exactly 64 ASCII hexadecimal digits, in either case.
bool token_has_saved_form(std::string_view token) {
  if (token.size() != 64) return false;
  // The cast matters: isxdigit is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (char c : token)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A local failure given the form of a 401 rejection, as rejected() below does, so the page meets
// one kind of error whenever a password is needed.
Error saved_sign_in_unavailable() {
  return Error::with_cause(
      client::ApiError::rejected(
          401, "The saved sign-in is unavailable. Enter your password to sign in."),
      "The saved sign-in is unavailable. Enter your password to sign in.");
}

awaitable<Result<std::string>> restore_session(CommandEnv& env) {
  auto account_id = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "accountId"));
  auto server = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "server"));

  Desktop& desktop = env.desktop;
  auto slot = co_await desktop.session.lock();
  if (*slot) co_return fail("Sign out before changing accounts");

  auto loaded = client::load_saved_sign_in(desktop.data_dir());
  // An unreadable saved sign-in and an absent one get the same answer, and nothing is removed.
  if (!loaded || !loaded->has_value()) co_return std::unexpected(saved_sign_in_unavailable());
  records::SavedSession saved = std::move(**loaded);

  auto preferred = PELNIX_CO_TRY(desktop.preferences_server());
  // The saved server must equal both the preferred one and the page's, and the account ids must
  // agree. A mismatch leaves the saved sign-in in place, unlike rejected() below.
  if (saved.account.server != preferred || server != saved.account.server ||
      account_id != saved.account.user.id)
    co_return std::unexpected(saved_sign_in_unavailable());

  // A rejected saved sign-in is removed; the page then asks for the password.
  auto rejected = [&]() -> Result<std::string> {
    const std::string message =
        "The saved sign-in has expired or is no longer valid. Enter your password to sign in.";
    // If removal fails the error is still a 401, but its text says that the stored sign-in
    // remains.
    if (!client::remove_saved_sign_in(desktop.data_dir())) {
      const std::string stuck =
          "The saved sign-in was rejected and could not be removed. Enter your password to sign "
          "in.";
      return std::unexpected(Error::with_cause(client::ApiError::rejected(401, stuck), stuck));
    }
    return std::unexpected(Error::with_cause(client::ApiError::rejected(401, message), message));
  };

  // A malformed token, say one of 63 digits, is dropped without asking the service.
  if (!token_has_saved_form(saved.token.view())) co_return rejected();

  auto api = PELNIX_CO_TRY(client::new_api_client(env.rt.executor(), saved.account.server));
  api.set_token(saved.token.view());
  // Fetching the account's own profile is the test of the token. Only 401 and 404 count as a
  // refusal and remove the saved sign-in; other errors, such as a lost connection, are passed on
  // and leave it for a later attempt.
  auto profile = co_await client::get_profile(api, saved.account.user.id);
  if (!profile) {
    if (client::is_rejected_with(profile.error(), 401) ||
        client::is_rejected_with(profile.error(), 404))
      co_return rejected();
    co_return std::unexpected(std::move(profile).error());
  }
  // A profile of another user, or one not marked as the account's own, counts as a rejection too.
  if (profile->relation != records::Relation::Own || profile->user.id != saved.account.user.id)
    co_return rejected();

  // The local profile is opened with the user the service just returned, not the saved copy. A
  // failure here keeps the saved sign-in.
  auto chat_result =
      co_await session::open_local_profile(desktop.data_dir(), std::move(api), profile->user);

  if (!chat_result) co_return std::unexpected(std::move(chat_result).error());

  auto chat = std::move(*chat_result);
  desktop.histories.add(chat->pool);
  transfer::remove_profile_leftovers(*chat);
  auto background = private_runtime_task(env.app, desktop, chat, env.rt.executor());
  std::optional<std::string> notice = chat->opening_notice;
  auto result = co_await install_session(env.rt, desktop, *slot, std::move(chat), std::move(notice),
                                         std::move(background));
  env.app.show_account(result.user.handle);
  co_return records::sign_in_result_to_json(result);
}

// Waits for the session slot, so a sign-in under way finishes first. The final true asks for the
// token to be revoked, where an expired session passes false. An error from sign_out replaces the
// null reply.
awaitable<Result<std::string>> logout(CommandEnv& env) {
  auto slot = co_await env.desktop.session.lock();
  PELNIX_CO_TRY_VOID(co_await sign_out(env.desktop, env.app, *slot, true));
  co_return json::encode_reply();
}

constexpr CommandSpec kCommands[] = {
    {"login", nullptr, login},
    {"restore_session", nullptr, restore_session},
    {"logout", nullptr, logout},
};

}  // namespace

void add_session_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
