// The synchronous AI commands: opening and closing the AI view, starting, cancelling and editing
// its draft. They run on the main thread and hold "AI state" only for the change itself.

#include "core/assistant/ai_state.hpp"
#include "core/json/command.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/state/desktop.hpp"

namespace pelnix::desktop {

namespace {

Result<std::string> null_reply(Result<> done) {
  if (!done) return std::unexpected(std::move(done).error());
  return json::encode_reply();
}

Result<std::string> ai_open_view(CommandEnv& env) {
  auto view = PELNIX_TRY(json::take_arg<Uuid>(env.args, "view"));
  auto conversation = PELNIX_TRY(json::take_arg<Uuid>(env.args, "conversation"));
  return null_reply(
      assistant::open_ai_view(*env.desktop.ai_state.lock(), env.window, view, conversation));
}

Result<std::string> ai_close_view(CommandEnv& env) {
  auto view = PELNIX_TRY(json::take_arg<Uuid>(env.args, "view"));
  assistant::close_ai_view(*env.desktop.ai_state.lock(), view);
  return json::encode_reply();
}

Result<std::string> ai_begin(CommandEnv& env) {
  auto view = PELNIX_TRY(json::take_arg<Uuid>(env.args, "view"));
  auto draft = PELNIX_TRY(json::take_arg<Uuid>(env.args, "draft"));
  return null_reply(assistant::begin_ai_draft(*env.desktop.ai_state.lock(), view, draft));
}

Result<std::string> ai_cancel(CommandEnv& env) {
  auto view = PELNIX_TRY(json::take_arg<Uuid>(env.args, "view"));
  auto draft = PELNIX_TRY(json::take_arg<Uuid>(env.args, "draft"));
  // A request already with its provider stops: its send ends without an answer.
  if (assistant::cancel_ai_draft(*env.desktop.ai_state.lock(), view, draft))
    env.desktop.ai_stops.notify();
  return json::encode_reply();
}

Result<std::string> ai_remove_file(CommandEnv& env) {
  auto view = PELNIX_TRY(json::take_arg<Uuid>(env.args, "view"));
  auto draft = PELNIX_TRY(json::take_arg<Uuid>(env.args, "draft"));
  auto file = PELNIX_TRY(json::take_arg<Uuid>(env.args, "id"));
  return null_reply(assistant::remove_ai_file(*env.desktop.ai_state.lock(), view, draft, file));
}

constexpr CommandSpec kCommands[] = {
    {"ai_open_view", ai_open_view, nullptr},
    {"ai_close_view", ai_close_view, nullptr},
    {"ai_begin", ai_begin, nullptr},
    {"ai_cancel", ai_cancel, nullptr},
    {"ai_remove_file", ai_remove_file, nullptr},
};

}  // namespace

void add_ai_view_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
