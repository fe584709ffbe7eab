#pragma once

// The dispatcher: matches a call's command name, runs the few synchronous commands at once on
// the calling (main) thread and starts every other command as a task of the run time, unless
// the command can answer at once without waiting (its `at_once` body, for the polls that mostly
// find nothing changed: a hand-over to a worker and back costs more than their answer). Each call
// is answered exactly once: with the command's JSON result, with its CommandError, or with the
// plain invalid-arguments text when an argument could not be taken.
//
// It knows nothing of the application around it. Its commands take an environment of the
// application's (`Env`): the dispatcher's CallEnv of the call with what the application adds,
// built for each call from the `Env::Context` the dispatcher holds. The desktop's is CommandEnv
// (desktop/commands/command_env.hpp).

#include <concepts>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json/command.hpp"
#include "core/runtime/asio.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"
#include "desktop/dispatch/command_sink.hpp"

namespace pelnix::desktop {

// What the dispatcher gives every body of a call. `args` reads the JSON arguments by key
// (json::take_arg); a raw-body command reads `raw` instead.
struct CallEnv {
  runtime::Runtime& rt;
  std::string_view window;  // label of the calling window
  json::Invocation args;
  const RawBody* raw = nullptr;
  // Set by a body whose outcome must outlive a page that went away while it ran: what to keep
  // when the answer finds no page to take it (CommandReply::keep_if_unclaimed).
  CommandReply::Unclaimed unclaimed;
};

// A body answers the JSON text of its result (json::encode_reply) or fails.
template <class Env>
using SyncCommand = Result<std::string> (*)(Env& env);
template <class Env>
using AsyncCommand = runtime::awaitable<Result<std::string>> (*)(Env& env);
// The outcome of an asynchronous command when it is there without waiting for anything (no lock
// that someone holds, no other thread's work), on the calling thread; none when it is not, and
// the asynchronous body then runs as if this one had not. It must answer what that body would.
template <class Env>
using AtOnceCommand = std::optional<Result<std::string>> (*)(Env& env);

template <class Env>
struct BasicCommandSpec {
  std::string_view name;
  SyncCommand<Env> sync = nullptr;  // exactly one of the two is set
  AsyncCommand<Env> async = nullptr;
  AtOnceCommand<Env> at_once = nullptr;  // only beside `async`
};

// Answers `reply` from a body's outcome: the result's text, or the failure's rejection value.
void answer(CommandReply& reply, Result<std::string> outcome);

namespace detail {

// Everything one call needs while its body runs: the call, its arguments read whole, and the
// reply. The invocation points into this object, so it never moves once built.
struct CallState {
  CommandCall call;
  CommandReply reply;
  json::Value body;
  bool has_body = false;

  CallState(CommandCall c, CommandReply r) : call(std::move(c)), reply(std::move(r)) {}

  CallEnv env(runtime::Runtime& rt);
  // Answers the call from its body's outcome, keeping what the body said to keep.
  void finish(CommandReply::Unclaimed unclaimed, Result<std::string> outcome);
};

// Takes the call and its reply and reads the call's arguments. Null when that has answered the
// call already: arguments that do not read are rejected before any body runs.
std::shared_ptr<CallState> begin_call(CommandCall& call, CommandReply& reply);

// A command without exactly one body (an at-once body without an asynchronous one), or a name
// given twice, is a programming fault.
void check_bodies(std::string_view name, bool sync, bool async, bool at_once);
[[noreturn]] void registered_twice(std::string_view name);

}  // namespace detail

// The dispatcher of the commands that take `Env`.
template <class Env>
  requires std::derived_from<Env, CallEnv> &&
           std::constructible_from<Env, CallEnv, const typename Env::Context&>
class BasicDispatcher final : public CommandSink {
 public:
  using Context = typename Env::Context;
  using Entry = BasicCommandSpec<Env>;

  BasicDispatcher(runtime::Runtime& rt, Context context) : rt_(rt), context_(context) {}

  // Adds commands to the table; a name given twice is a programming fault.
  void add(std::span<const Entry> commands) {
    for (const Entry& entry : commands) {
      detail::check_bodies(entry.name, entry.sync != nullptr, entry.async != nullptr,
                           entry.at_once != nullptr);
      if (!table_.emplace(entry.name, entry).second) detail::registered_twice(entry.name);
    }
  }

  bool invoke(CommandCall& call, CommandReply& reply) override {
    // Names match exactly: no case folding, no prefixes, nothing trimmed.
    auto it = table_.find(std::string_view(call.name));
    if (it == table_.end()) return false;
    const Entry entry = it->second;

    std::shared_ptr<detail::CallState> state = detail::begin_call(call, reply);
    if (!state) return true;

    if (entry.sync != nullptr) {
      Env env(state->env(rt_), context_);
      Result<std::string> outcome = entry.sync(env);
      state->finish(std::move(env.unclaimed), std::move(outcome));
      return true;
    }
    if (entry.at_once != nullptr) {
      Env env(state->env(rt_), context_);
      if (std::optional<Result<std::string>> outcome = entry.at_once(env)) {
        state->finish(std::move(env.unclaimed), std::move(*outcome));
        return true;
      }
    }

    // A started task is never cancelled; nobody keeps its handle.
    runtime::spawn(rt_.executor(), [this, state, body = entry.async]() -> runtime::awaitable<void> {
      Env env(state->env(rt_), context_);
      Result<std::string> outcome = co_await body(env);
      state->finish(std::move(env.unclaimed), std::move(outcome));
    });
    return true;
  }

 private:
  runtime::Runtime& rt_;
  Context context_;
  std::unordered_map<std::string_view, Entry> table_;
};

}  // namespace pelnix::desktop
