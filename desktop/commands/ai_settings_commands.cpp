// The assistant settings commands and the connection test. A typed API key is read in place from
// the call's arguments and wiped there on every way out; the plain key otherwise lives only in
// wiped storage, for the one command that needs it.

#include "core/assistant/assistant_settings.hpp"
#include "core/assistant/provider_wire.hpp"
#include "core/assistant/providers.hpp"
#include "core/client/saved_sign_in.hpp"
#include "core/json/command.hpp"
#include "core/runtime/runtime.hpp"
#include "desktop/commands/ai_session.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

// Clears the `key` argument whatever the command's outcome.
struct WipeKeyArg {
  const json::Invocation& args;
  ~WipeKeyArg() { json::wipe_string_arg(args, "key"); }
};

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

Result<std::string> assistants_reply(Result<std::vector<records::Assistant>> list) {
  if (!list) return std::unexpected(std::move(list).error());
  return records::encode_assistants_reply(*list);
}

// Read, change and replace the file under "AI state", so that no two changes interleave and a
// preparation never reads a half-made one.
template <class Change>
Result<std::string> change_assistants(Desktop& desktop, const std::filesystem::path& dir,
                                      Change change) {
  auto held = desktop.ai_state.lock();
  auto list = PELNIX_TRY(assistant::load_assistants(dir));
  auto changed = PELNIX_TRY(change(std::move(list)));
  return assistants_reply(assistant::save_assistants(dir, changed));
}

awaitable<Result<std::string>> ai_assistants(CommandEnv& env) {
  PELNIX_CO_TRY_ASSIGN(client, co_await require_client(env.desktop));
  PELNIX_CO_TRY_ASSIGN(list, assistant::load_assistants(client::profile_directory(*client)));
  co_return records::encode_assistants_reply(assistant::assistant_infos(list));
}

awaitable<Result<std::string>> ai_save_assistant(CommandEnv& env) {
  WipeKeyArg wipe{env.args};
  assistant::AssistantChange change;
  change.provider = PELNIX_CO_TRY(json::take_arg<records::AiProvider>(env.args, "provider"));
  change.name = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "name"));
  change.model = PELNIX_CO_TRY(json::take_arg<std::string>(env.args, "model"));
  auto base = PELNIX_CO_TRY(json::take_arg<std::optional<std::string>>(env.args, "baseUrl"));
  change.typed_key = PELNIX_CO_TRY(json::view_string_arg(env.args, "key"));
  PELNIX_CO_TRY_ASSIGN(client, co_await require_client(env.desktop));
  change.base_url = PELNIX_CO_TRY(assistant::custom_base_url(change.provider, as_view(base)));

  // The per-user key is fetched once per process, and a keyring may ask to be unlocked first:
  // that wait must not happen under "AI state", which the main thread's AI commands take.
  if (change.typed_key) (void)client::protect_bytes({}, {}, true);

  const std::filesystem::path dir = client::profile_directory(*client);
  co_return change_assistants(env.desktop, dir, [&](std::vector<records::StoredAssistant> list) {
    return assistant::apply_assistant_change(std::move(list), change);
  });
}

awaitable<Result<std::string>> ai_remove_assistant(CommandEnv& env) {
  auto provider = PELNIX_CO_TRY(json::take_arg<records::AiProvider>(env.args, "provider"));
  PELNIX_CO_TRY_ASSIGN(client, co_await require_client(env.desktop));
  const std::filesystem::path dir = client::profile_directory(*client);
  co_return change_assistants(env.desktop, dir, [&](std::vector<records::StoredAssistant> list) {
    return Result<std::vector<records::StoredAssistant>>(
        assistant::without_provider(std::move(list), provider));
  });
}

// The key to test with: the typed one, or the stored one when it was saved for this address.
Result<SecretString> connection_test_key(const session::ChatClient& client,
                                         records::AiProvider provider,
                                         std::optional<std::string_view> base,
                                         std::optional<std::string_view> typed) {
  if (typed) return assistant::check_typed_api_key(*typed);
  auto list = PELNIX_TRY(assistant::load_assistants(client::profile_directory(client)));
  const records::StoredAssistant* entry =
      PELNIX_TRY(assistant::reusable_stored_key(list, provider, base));
  return assistant::unlock_stored_key(provider, entry->protected_key);
}

awaitable<Result<std::string>> ai_test_connection(CommandEnv& env) {
  WipeKeyArg wipe{env.args};
  auto provider = PELNIX_CO_TRY(json::take_arg<records::AiProvider>(env.args, "provider"));
  auto base_arg = PELNIX_CO_TRY(json::take_arg<std::optional<std::string>>(env.args, "baseUrl"));
  auto typed = PELNIX_CO_TRY(json::view_string_arg(env.args, "key"));
  PELNIX_CO_TRY_ASSIGN(signed_in, co_await require_client_in_session(env.desktop));
  const session::ChatClientRef& client = signed_in.client;
  std::string base = PELNIX_CO_TRY(assistant::validate_ai_base_url(provider, as_view(base_arg)));
  SecretString key =
      PELNIX_CO_TRY(connection_test_key(*client, provider, as_view(base_arg), typed));
  json::wipe_string_arg(env.args, "key");
  PELNIX_CO_TRY_ASSIGN(tested,
                       co_await while_session_lasts(
                           env.desktop, signed_in.session,
                           assistant::fetch_model_list(env.rt.executor(), std::move(base), key)));
  co_return records::encode_ai_test_connection_reply(tested);
}

constexpr CommandSpec kCommands[] = {
    {"ai_assistants", nullptr, ai_assistants},
    {"ai_save_assistant", nullptr, ai_save_assistant},
    {"ai_remove_assistant", nullptr, ai_remove_assistant},
    {"ai_test_connection", nullptr, ai_test_connection},
};

}  // namespace

void add_ai_settings_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
