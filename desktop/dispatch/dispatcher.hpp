#pragma once

// The dispatcher: matches a call's command name, runs the few synchronous commands at once on
// the calling (main) thread and starts every other command as a task of the run time. Each call
// is answered exactly once: with the command's JSON result, with its CommandError, or with the
// plain invalid-arguments text when an argument could not be taken.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json/command.hpp"
#include "core/runtime/asio.hpp"
#include "desktop/dispatch/command_sink.hpp"

namespace pelnix::runtime {
class Runtime;
}
namespace pelnix::shell {
class PageWindows;
}

namespace pelnix::desktop {

class Desktop;

// What a command body receives. `args` reads the JSON arguments by key (json::take_arg); a
// raw-body command reads `raw` instead.
struct CommandEnv {
  Desktop& desktop;
  shell::PageWindows& app;  // events and windows of the page
  runtime::Runtime& rt;
  std::string_view window;  // label of the calling window
  json::Invocation args;
  const RawBody* raw = nullptr;
  // Set by a body whose outcome must outlive a page that went away while it ran: what to keep
  // when the answer finds no page to take it (CommandReply::keep_if_unclaimed).
  CommandReply::Unclaimed unclaimed;
};

// A body answers the JSON text of its result (json::encode_reply) or fails.
using SyncCommand = Result<std::string> (*)(CommandEnv& env);
using AsyncCommand = runtime::awaitable<Result<std::string>> (*)(CommandEnv& env);

struct CommandSpec {
  std::string_view name;
  SyncCommand sync = nullptr;  // exactly one of the two is set
  AsyncCommand async = nullptr;
};

class Dispatcher final : public CommandSink {
 public:
  Dispatcher(Desktop& desktop, shell::PageWindows& app, runtime::Runtime& rt);

  // Adds commands to the table; a name given twice is a programming fault.
  void add(std::span<const CommandSpec> commands);

  bool invoke(CommandCall& call, CommandReply& reply) override;

 private:
  Desktop& desktop_;
  shell::PageWindows& app_;
  runtime::Runtime& rt_;
  std::unordered_map<std::string_view, CommandSpec> table_;
};

// Answers `reply` from a body's outcome: the result's text, or the failure's rejection value.
void answer(CommandReply& reply, Result<std::string> outcome);

}  // namespace pelnix::desktop
