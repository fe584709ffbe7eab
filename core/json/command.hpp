#pragma once

// The page boundary: taking a command's arguments from its invocation and encoding its reply.
//
//   json::Invocation inv{"pause_transfer", &body};            // body: parse_json_value of it
//   auto direction = PELNIX_TRY(json::take_arg<Direction>(inv, "direction"));
//   auto limit = PELNIX_TRY(json::take_arg<std::optional<std::int64_t>>(inv, "limit"));
//   std::string reply = json::encode_reply(result);            // "null" for an absent result
//
// A failed take_arg carries InvalidArgs: the dispatcher rejects the invocation with its text as
// a JSON string (rejection_to_json), not with a CommandError, and the command's body never runs.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/json/record.hpp"
#include "core/util/error.hpp"

namespace pelnix::json {

// One call of a command by the page: its name and its body, read whole as a generic value, or
// no body for a raw-body call (which carries bytes and has no arguments to look up).
struct Invocation {
  std::string_view command;
  const Value* body = nullptr;
};

// The cause of an argument that could not be taken; `message` is the whole rejection text.
struct InvalidArgs {
  std::string message;
};

// "invalid args `{key}` for command `{name}`: {reason}", as an Error carrying InvalidArgs.
Error invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The member named `key` (the argument's name in lower camel case): null when an optional
// argument is absent (no member, or null); fails when a required one is missing or the call
// carried bytes.
Result<const Value*> find_arg(const Invocation& inv, std::string_view key, bool optional);

template <class T>
struct ArgTraits {
  using Inner = T;
  static constexpr bool optional = false;
};
template <class T>
struct ArgTraits<std::optional<T>> {
  using Inner = T;
  static constexpr bool optional = true;
};

// Takes one argument and reads it under the rules of a page value; std::optional<X> makes the
// argument optional.
template <class T>
Result<T> take_arg(const Invocation& inv, std::string_view key) {
  using Traits = ArgTraits<T>;
  const Value* member = PELNIX_TRY(find_arg(inv, key, Traits::optional));
  if constexpr (Traits::optional) {
    if (member == nullptr) return T{};
  }
  auto value = from_page_value<typename Traits::Inner>(*member);
  if (!value) return std::unexpected(invalid_args(key, inv.command, value.error().message()));
  return T(std::move(*value));
}

// An optional string argument read in place, without a copy: for secrets (an API key), which
// the command clears with wipe_string_arg once it has used them.
Result<std::optional<std::string_view>> view_string_arg(const Invocation& inv,
                                                        std::string_view key);
// Overwrites the decoded text of a string argument with zeros. The body belongs to the call and
// is read by nothing after its command, so this is the one change ever made to it.
void wipe_string_arg(const Invocation& inv, std::string_view key);
// Clears the string argument `key` (wipe_string_arg) when it goes, whatever the outcome.
struct WipeStringArg {
  const Invocation& inv;
  std::string_view key;
  ~WipeStringArg() { wipe_string_arg(inv, key); }
};

// A command's reply: the compact JSON of its result, in a buffer that starts at 128 bytes.
template <class T>
std::string encode_reply(const T& result) {
  std::string out;
  out.reserve(128);
  append_json(out, result);
  return out;
}
// The reply of a command that returns nothing.
inline std::string encode_reply() {
  return "null";
}

}  // namespace pelnix::json
