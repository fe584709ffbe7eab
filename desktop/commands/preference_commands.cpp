// preferences, set_close_action, set_private_quiet and close_main_window: synchronous, on the
// main thread.

#include "core/json/command.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/shell/face/page_windows.hpp"
#include "desktop/state/desktop.hpp"

namespace pelnix::desktop {

namespace {

Result<std::string> preferences(CommandEnv& env) {
  auto view = PELNIX_TRY(env.desktop.preferences_view(env.window));
  view.tray_available = env.app.tray_available();
  return records::preferences_view_to_json(view);
}

Result<std::string> set_close_action(CommandEnv& env) {
  auto action = PELNIX_TRY(json::take_arg<records::CloseAction>(env.args, "action"));
  PELNIX_TRY(env.desktop.store_close_action(action));
  return json::encode_reply();
}

Result<std::string> set_private_quiet(CommandEnv& env) {
  bool quiet = PELNIX_TRY(json::take_arg<bool>(env.args, "quiet"));
  PELNIX_TRY(env.desktop.store_private_quiet(quiet));
  return json::encode_reply();
}

// The page asked what closing should do and stored the answer: the close it asked about goes on.
Result<std::string> close_main_window(CommandEnv& env) {
  env.app.close_main_window();
  return json::encode_reply();
}

constexpr CommandSpec kCommands[] = {
    {"close_main_window", close_main_window, nullptr},
    {"preferences", preferences, nullptr},
    {"set_close_action", set_close_action, nullptr},
    {"set_private_quiet", set_private_quiet, nullptr},
};

}  // namespace

void add_preference_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
