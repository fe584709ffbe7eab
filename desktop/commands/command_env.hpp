#pragma once

// What a desktop command's body receives: the dispatcher's environment of the call (the run
// time, the calling window, the arguments) with the application's state and the page's windows,
// and the dispatcher and table entry of such commands.

#include <utility>

#include "desktop/dispatch/dispatcher.hpp"

namespace pelnix::shell {
class PageWindows;
}

namespace pelnix::desktop {

class Desktop;

struct CommandEnv : CallEnv {
  // What the dispatcher holds and hands every call.
  struct Context {
    Desktop& desktop;
    shell::PageWindows& app;
  };

  CommandEnv(CallEnv call, const Context& context)
      : CallEnv(std::move(call)), desktop(context.desktop), app(context.app) {}

  Desktop& desktop;
  shell::PageWindows& app;  // events and windows of the page
};

using CommandSpec = BasicCommandSpec<CommandEnv>;
using Dispatcher = BasicDispatcher<CommandEnv>;

}  // namespace pelnix::desktop
