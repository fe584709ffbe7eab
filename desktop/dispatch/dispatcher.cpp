#include "desktop/dispatch/dispatcher.hpp"

#include <stdexcept>

#include "core/client/api_error.hpp"
#include "core/json/command_error.hpp"
#include "core/json/json.hpp"
#include "core/util/secure_zero.hpp"

namespace pelnix::desktop {

namespace {

using detail::CallState;

// The name a secret call gives its secret: a plain argument name, so that it is written into the
// argument text as it stands.
bool is_argument_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// A secret call (a raw-body call with the header `pelnix-secret: NAME`) carries the JSON text of
// its other arguments, a NUL byte and the secret's UTF-8 bytes: the page's password or key goes
// through the raw channel, whose body the shell reads into memory it wipes, never as argument
// text the engine keeps. It becomes the JSON call whose argument object also holds NAME: the
// secret, written straight into text sized for it from the start (a buffer that grew would
// leave a part behind), which is then read and wiped as any call's text is. The raw bytes are
// wiped as the body goes.
Result<> secret_call_to_json(CallState& state) {
  const auto& raw = std::get<RawBody>(state.call.body);
  const std::string* name = raw.header(kSecretHeader);
  auto malformed = [&](std::string_view why) {
    return std::unexpected(json::invalid_args(name != nullptr ? *name : "", state.call.name, why));
  };
  if (!is_argument_name(*name)) return malformed("the secret's name is not an argument name");
  const std::string_view body(reinterpret_cast<const char*>(raw.bytes.data()), raw.bytes.size());
  const std::size_t split = body.find('\0');
  if (split == std::string_view::npos) return malformed("the secret call has no secret");
  const std::string_view others = body.substr(0, split);
  const std::string_view secret = body.substr(split + 1);
  if (others.size() < 2 || others.front() != '{' || others.back() != '}')
    return malformed("the other arguments are not a JSON object");

  std::string text;
  text.reserve(others.size() + name->size() + 6 * secret.size() + 8);
  text.append(others.substr(0, others.size() - 1));
  if (others.size() > 2) text += ',';
  text += '"';
  text += *name;
  text += "\":\"";
  constexpr char kHex[] = "0123456789abcdef";
  for (const char c : secret) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (byte < 0x20) {
      text += "\\u00";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xf];
    } else {
      text += c;
    }
  }
  text += "\"}";
  state.call.body = JsonArgs{std::move(text)};
  return {};
}

// Reads a JSON call's argument object. The page writes it with JSON.stringify, so a failure here
// is a front-end fault; it is rejected like an argument that cannot be read.
Result<> read_body(CallState& state) {
  if (state.call.is_raw()) {
    if (std::get<RawBody>(state.call.body).header(kSecretHeader) == nullptr) return {};
    PELNIX_TRY(secret_call_to_json(state));
  }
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

void check_bodies(std::string_view name, bool sync, bool async, bool at_once) {
  if (sync == async) throw std::logic_error("command needs exactly one body: " + std::string(name));
  if (at_once && !async)
    throw std::logic_error("an at-once body needs an asynchronous one: " + std::string(name));
}

void registered_twice(std::string_view name) {
  throw std::logic_error("command registered twice: " + std::string(name));
}

}  // namespace detail

}  // namespace pelnix::desktop
