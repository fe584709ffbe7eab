#include "desktop/dispatch/dispatcher.hpp"

#include <stdexcept>

#include "core/client/api_error.hpp"
#include "core/json/command_error.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"
#include "core/util/secure_zero.hpp"

namespace pelnix::desktop {

namespace {

// Everything one call needs while its task runs: the call, its arguments read whole, and the
// reply. The invocation points into this object, so it never moves once built.
struct CallState {
  CommandCall call;
  CommandReply reply;
  json::Value body;
  bool has_body = false;

  CallState(CommandCall c, CommandReply r) : call(std::move(c)), reply(std::move(r)) {}
};

// Reads a JSON call's argument object. The page writes it with JSON.stringify, so a failure here
// is a front-end fault; it is rejected like an argument that cannot be read.
Result<> read_body(CallState& state) {
  if (state.call.is_raw()) return {};
  auto& text = std::get<JsonArgs>(state.call.body).text;
  // Both sides as views: a conditional of a literal and a string would copy the arguments.
  auto value =
      json::parse_json_value(text.empty() ? std::string_view("{}") : std::string_view(text));
  if (!value)
    return std::unexpected(json::invalid_args("", state.call.name, value.error().message()));
  state.body = std::move(*value);
  state.has_body = true;
  // Arguments may hold a password or an API key; from here on only the parsed body is read.
  secure_clear(std::get<JsonArgs>(state.call.body).text);
  return {};
}

}  // namespace

void answer(CommandReply& reply, Result<std::string> outcome) {
  if (outcome) {
    reply.resolve(std::move(*outcome));
  } else {
    const bool expired = client::is_session_expired(outcome.error());
    reply.reject(json::write_json_value(json::rejection_to_json(outcome.error(), expired)));
  }
}

Dispatcher::Dispatcher(Desktop& desktop, shell::PageWindows& app, runtime::Runtime& rt)
    : desktop_(desktop), app_(app), rt_(rt) {}

void Dispatcher::add(std::span<const CommandSpec> commands) {
  for (const auto& entry : commands) {
    if ((entry.sync == nullptr) == (entry.async == nullptr))
      throw std::logic_error("command needs exactly one body: " + std::string(entry.name));
    if (!table_.emplace(entry.name, entry).second)
      throw std::logic_error("command registered twice: " + std::string(entry.name));
  }
}

bool Dispatcher::invoke(CommandCall& call, CommandReply& reply) {
  // Names match exactly: no case folding, no prefixes, nothing trimmed.
  auto it = table_.find(std::string_view(call.name));
  if (it == table_.end()) return false;
  const CommandSpec entry = it->second;

  auto state = std::make_shared<CallState>(std::move(call), std::move(reply));
  auto make_env = [this](CallState& s) {
    return CommandEnv{desktop_,
                      app_,
                      rt_,
                      s.call.window,
                      json::Invocation{s.call.name, s.has_body ? &s.body : nullptr},
                      s.call.is_raw() ? &std::get<RawBody>(s.call.body) : nullptr,
                      {}};
  };

  if (auto ok = read_body(*state); !ok) {
    answer(state->reply, std::unexpected(std::move(ok).error()));
    return true;
  }

  if (entry.sync != nullptr) {
    CommandEnv env = make_env(*state);
    Result<std::string> outcome = entry.sync(env);
    state->reply.keep_if_unclaimed(std::move(env.unclaimed));
    answer(state->reply, std::move(outcome));
    return true;
  }

  // A started task is never cancelled; nobody keeps its handle.
  runtime::spawn(rt_.executor(),
                 [state, make_env, body = entry.async]() -> runtime::awaitable<void> {
                   CommandEnv env = make_env(*state);
                   Result<std::string> outcome = co_await body(env);
                   state->reply.keep_if_unclaimed(std::move(env.unclaimed));
                   answer(state->reply, std::move(outcome));
                 });
  return true;
}

}  // namespace pelnix::desktop
