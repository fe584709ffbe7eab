// directory: the stored directory with the previews that this device corrects.

#include "core/history/directory_previews.hpp"
#include "core/json/command.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/state/session.hpp"

namespace pelnix::desktop {

namespace {

using runtime::awaitable;

awaitable<Result<std::string>> directory(CommandEnv& env) {
  PELNIX_CO_TRY_ASSIGN(chat, co_await require_client(env.desktop));
  PELNIX_CO_TRY_ASSIGN(loaded, co_await history::load_directory(*chat));
  co_return records::encode_directory_reply(loaded);
}

constexpr CommandSpec kCommands[] = {
    {"directory", nullptr, directory},
};

}  // namespace

void add_directory_commands(Dispatcher& dispatcher) {
  dispatcher.add(kCommands);
}

}  // namespace pelnix::desktop
