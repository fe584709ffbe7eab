// Preparing an AI request for review and sending the approved one. "AI state" is held only for
// the short sections that check and change the draft (and, at the end of a preparation, read the
// assistant settings), never while the history or the provider is waited for.

#include "core/assistant/ai_state.hpp"
#include "core/assistant/assistant_settings.hpp"
#include "core/assistant/provider_wire.hpp"
#include "core/assistant/providers.hpp"
#include "core/assistant/request_preparation.hpp"
#include "core/assistant/text_file.hpp"
#include "core/history/context_messages.hpp"
#include "core/history/sync_pass.hpp"
#include "core/json/command.hpp"
#include "core/runtime/runtime.hpp"
#include "core/util/white_space.hpp"
#include "desktop/commands/ai_session.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/face/page_windows.hpp"
#include "desktop/state/desktop.hpp"
#include "desktop/state/kept_outcomes.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

// Claims the draft for this preparation: any earlier prepared request is gone from here on.
Result<Uuid> claim_draft(Desktop& desktop, const Uuid& view, const Uuid& draft,
                         const Uuid& disclosure) {
  auto state = desktop.ai_state.lock();
  assistant::AiDraft* current = PELNIX_TRY(assistant::require_ai_draft(*state, view, draft));
  current->prepared.reset();
  current->preparing = disclosure;
  return state->view->conversation;
}

// Everything after the messages are in, under one hold of "AI state", so a preparation never
// sees a half-made change of the settings and only the newest one stores its request.
Result<std::string> finish_preparation(Desktop& desktop, const std::filesystem::path& profile,
                                       const Uuid& view, const Uuid& draft, const Uuid& disclosure,
                                       const records::Selection& selection, std::string prompt,
                                       std::vector<records::ContextMessage> messages) {
  auto state = desktop.ai_state.lock();
  assistant::AiDraft* current = PELNIX_TRY(assistant::require_ai_draft(*state, view, draft));
  if (current->preparing != disclosure) return fail("The selected context has changed");
  if (prompt.empty() || prompt.size() > assistant::kPromptLimit)
    return fail("Enter a prompt of up to 8 KiB");
  auto list = PELNIX_TRY(assistant::load_assistants(profile));
  const records::StoredAssistant* entry = assistant::first_of_provider(list, selection.provider);
  if (entry == nullptr) return fail("Configure this AI assistant in Settings");
  auto files = PELNIX_TRY(assistant::select_draft_files(current->files, selection.files));

  records::AiContext context{std::move(prompt), std::move(messages), std::move(files)};
  std::string text = PELNIX_TRY(assistant::build_ai_context(context));
  std::optional<std::string_view> stored_base;
  if (entry->info.base_url) stored_base = *entry->info.base_url;
  std::string base = PELNIX_TRY(assistant::validate_ai_base_url(entry->info.provider, stored_base));

  records::PreparedRequest reply{disclosure, assistant::resolve_against_base(base, "responses"),
                                 entry->info, std::move(context)};
  current->prepared = assistant::DraftRequest{*entry, std::move(text), disclosure};
  return records::encode_ai_prepare_reply(reply);
}

awaitable<Result<std::string>> ai_prepare(CommandEnv& env) {
  auto view = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "view"));
  auto draft = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "draft"));
  auto selection = PELNIX_CO_TRY(json::take_arg<records::Selection>(env.args, "selection"));
  PELNIX_CO_TRY_ASSIGN(client, co_await require_client(env.desktop));
  std::string prompt(trim_unicode_white_space(selection.prompt));
  const Uuid disclosure = Uuid::new_v4();
  Uuid conversation = PELNIX_CO_TRY(claim_draft(env.desktop, view, draft, disclosure));

  PELNIX_CO_TRY_ASSIGN(
      messages, co_await history::load_context_messages(*client, conversation, selection.scope));
  co_return finish_preparation(env.desktop, client::profile_directory(*client), view, draft,
                               disclosure, selection, std::move(prompt), std::move(messages));
}

awaitable<Result<std::string>> ai_send(CommandEnv& env) {
  auto view = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "view"));
  auto draft = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "draft"));
  auto approval = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "approval"));
  PELNIX_CO_TRY_ASSIGN(signed_in, co_await require_client_in_session(env.desktop));
  const session::ChatClientRef& client = signed_in.client;
  // Taken whole before anything is sent: a second send, or an edit while this one waits for the
  // provider, finds no prepared request of this draft.
  Uuid conversation;
  auto approved = [&] {
    auto state = env.desktop.ai_state.lock();
    auto request = assistant::take_approved_request(*state, view, draft, approval);
    if (request && state->view) conversation = state->view->conversation;
    return request;
  }();
  PELNIX_CO_TRY_ASSIGN(taken, std::move(approved));
  // However the send ends, its draft is no longer one the page can stop.
  struct EndSending {
    Desktop& desktop;
    Uuid draft;
    ~EndSending() { assistant::end_sending(*desktop.ai_state.lock(), draft); }
  } end_sending{env.desktop, draft};
  const records::Assistant& info = taken.assistant.info;
  std::optional<std::string_view> stored_base;
  if (info.base_url) stored_base = *info.base_url;
  std::string base = PELNIX_CO_TRY(assistant::validate_ai_base_url(info.provider, stored_base));
  SecretString key =
      PELNIX_CO_TRY(assistant::unlock_stored_key(info.provider, taken.assistant.protected_key));

  // A sign-out while the provider works ends the request: its answer belongs to nobody then. The
  // page's Cancel ends it too, with nothing to show.
  PELNIX_CO_TRY_ASSIGN(
      text, co_await while_session_lasts(
                env.desktop, signed_in.session,
                until_stopped_or_done(
                    env.desktop, draft,
                    assistant::ask_provider(env.rt.executor(), info.provider, std::move(base),
                                            info.model, key, std::move(taken.context)))));
  records::AiReply reply{std::move(text), history::server_clock_now(client->sync)};
  // The provider was asked and paid: an answer whose page went away waits for the page that
  // comes back, ready to be reviewed and published.
  env.unclaimed =
      [&desktop = env.desktop, &app = env.app,
       kept = KeptAiAnswer{client->account.id, conversation, approval, info, reply}]() mutable {
        desktop.kept_outcomes.lock()->ai_answers.push_back(std::move(kept));
        app.emit_to(kMainWindow, kOutcomesKeptEvent, "null");
      };
  co_return records::encode_ai_send_reply(reply);
}

constexpr std::size_t kDraftFileLimit = 3;

// The draft's conversation, while it still has room for a file.
Result<Uuid> draft_with_room(Desktop& desktop, const Uuid& view, const Uuid& draft) {
  auto state = desktop.ai_state.lock();
  assistant::AiDraft* current = PELNIX_TRY(assistant::require_ai_draft(*state, view, draft));
  if (current->files.size() >= kDraftFileLimit) return fail("Select up to three text files");
  return state->view->conversation;
}

// The dialog and the reading of the chosen file; none when the user cancelled.
Result<std::optional<assistant::PickedText>> pick_ai_text_file(shell::PageWindows& app,
                                                               std::string owner) {
  std::optional<std::string> chosen =
      app.choose_file("Choose a text file for this AI request", std::move(owner));
  if (!chosen) return std::optional<assistant::PickedText>();
  if (!chosen->starts_with('/')) return fail("Choose a local file");
  return std::optional<assistant::PickedText>(PELNIX_TRY(assistant::read_ai_text_file(*chosen)));
}

awaitable<Result<std::string>> ai_pick_file(CommandEnv& env) {
  auto view = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "view"));
  auto draft = PELNIX_CO_TRY(json::take_arg<Uuid>(env.args, "draft"));
  PELNIX_CO_TRY_ASSIGN(client, co_await require_client(env.desktop));
  Uuid conversation = PELNIX_CO_TRY(draft_with_room(env.desktop, view, draft));
  // No dialog opens for a conversation that could never be asked about.
  PELNIX_CO_TRY_VOID(
      co_await history::load_context_messages(*client, conversation, records::ScopePrompt{}));

  shell::PageWindows& app = env.app;
  std::string owner(env.window);
  std::optional<Result<std::optional<assistant::PickedText>>> outcome;
  auto dialog = [&app, &owner] { return pick_ai_text_file(app, owner); };
  try {
    outcome = co_await runtime::run_blocking(env.rt.blocking_pool(), std::move(dialog));
  } catch (...) {
    // The job ended abnormally; the message below says so.
  }
  if (!outcome) co_return fail("File selection was interrupted");
  if (!*outcome) co_return std::unexpected(std::move(*outcome).error());
  if (!**outcome) co_return records::encode_ai_pick_file_reply(std::nullopt);
  assistant::PickedText picked = std::move(***outcome);

  // The view or draft may have changed while the dialog was open.
  auto state = env.desktop.ai_state.lock();
  PELNIX_CO_TRY_ASSIGN(current, assistant::require_ai_draft(*state, view, draft));
  if ((current)->files.size() >= kDraftFileLimit) co_return fail("Select up to three text files");
  records::PickedFile reply{Uuid::new_v4(), picked.name, picked.text.size()};
  assistant::forget_preparation(*current);
  (current)->files.push_back(
      assistant::DraftFile{reply.id, std::move(picked.name), std::move(picked.text)});
  co_return records::encode_ai_pick_file_reply(reply);
}

constexpr CommandSpec kCommands[] = {
    {"ai_pick_file", nullptr, ai_pick_file},
    {"ai_prepare", nullptr, ai_prepare},
    {"ai_send", nullptr, ai_send},
};

}  // namespace

void add_ai_request_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
