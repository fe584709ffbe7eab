#pragma once

#include <string>

#include "core/json/json.hpp"
#include "core/util/error.hpp"

namespace pelnix::json {

// The failure of a command as the page sees it.
struct CommandError {
  std::string message;   // the failure's display text
  bool expired = false;  // the sign-in is no longer valid
};

// `message` is the failure's outermost sentence. Whether the failure means the sign-in is gone
// is the caller's to say: the JSON layer knows nothing of the service.
CommandError to_command_error(const Error& failure, bool expired);

// {"expired":…,"message":…}: a generic object, so its members stand in name order.
Value command_error_to_json(const CommandError& error);

// What a failed invocation is rejected with: the plain text of an argument that could not be
// taken (InvalidArgs), or else the CommandError object of the failure with `expired`.
Value rejection_to_json(const Error& failure, bool expired);

}  // namespace pelnix::json
