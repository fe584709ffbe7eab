/*
 * Turns a failure into the JSON that the page is rejected with, either a bare string or an object
 * built by way of CommandError.
 */
#include "core/json/command_error.hpp"

#include "core/json/command.hpp"

namespace pelnix::json {

CommandError to_command_error(const Error& failure, bool expired) {
  return {failure.message(), expired};
}

Value command_error_to_json(const CommandError& error) {
  Object o;
  o.insert_or_assign("message", Value(error.message));
  o.insert_or_assign("expired", Value(error.expired));
  return Value(std::move(o));
}

Value rejection_to_json(const Error& failure, bool expired) {
  // Tested first, because to_command_error keeps only the message and the cause is lost.
  if (const auto* args = failure.find<InvalidArgs>()) return Value(args->message);
  return command_error_to_json(to_command_error(failure, expired));
}

}  // namespace pelnix::json
