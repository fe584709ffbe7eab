#include "desktop/dispatch/dispatcher.hpp"

#include <stdexcept>

#include "core/client/api_error.hpp"
#include "core/json/command_error.hpp"
#include "core/json/json.hpp"
#include "core/util/secure_zero.hpp"

namespace pelnix::desktop {

namespace {

using detail::CallState;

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

namespace detail {

CallEnv CallState::env(runtime::Runtime& rt) {
  return CallEnv{rt,
                 call.window,
                 json::Invocation{call.name, has_body ? &body : nullptr},
                 call.is_raw() ? &std::get<RawBody>(call.body) : nullptr,
                 {}};
}

void CallState::finish(CommandReply::Unclaimed unclaimed, Result<std::string> outcome) {
  reply.keep_if_unclaimed(std::move(unclaimed));
  answer(reply, std::move(outcome));
}

std::shared_ptr<CallState> begin_call(CommandCall& call, CommandReply& reply) {
  auto state = std::make_shared<CallState>(std::move(call), std::move(reply));
  if (auto ok = read_body(*state); !ok) {
    answer(state->reply, std::unexpected(std::move(ok).error()));
    return nullptr;
  }
  return state;
}

void check_bodies(std::string_view name, bool sync, bool async) {
  if (sync == async) throw std::logic_error("command needs exactly one body: " + std::string(name));
}

void registered_twice(std::string_view name) {
  throw std::logic_error("command registered twice: " + std::string(name));
}

}  // namespace detail

}  // namespace pelnix::desktop
