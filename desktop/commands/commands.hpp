#pragma once

// Each family of commands registers itself with the dispatcher.

#include "desktop/dispatch/dispatcher.hpp"

namespace pelnix::desktop {

void add_session_commands(Dispatcher& dispatcher);
void add_preference_commands(Dispatcher& dispatcher);

// Every command of the application.
inline void add_all_commands(Dispatcher& dispatcher) {
  add_session_commands(dispatcher);
  add_preference_commands(dispatcher);
}

}  // namespace pelnix::desktop
