#include "core/json/command.hpp"

namespace pelnix::json {

Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return Error::with_cause(InvalidArgs{text}, text);
}

Result<const Value*> find_arg(const Invocation& inv, std::string_view key, bool optional) {
  const std::string name(inv.command);
  if (inv.body == nullptr) {
    return std::unexpected(invalid_args(key, inv.command,
        "command " + name + " expected a value for key " + std::string(key) +
            " but the IPC call used a bytes payload"));
  }
  const Value* member = inv.body->find(key);
  if (member == nullptr) {
    if (optional) return nullptr;
    return std::unexpected(
        invalid_args(key, inv.command, "command " + name + " missing required key " + std::string(key)));
  }
  if (optional && member->is_null()) return nullptr;
  return member;
}

}  // namespace pelnix::json
