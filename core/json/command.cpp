/*
 * Looks up a command's arguments in the body of its call and words the refusal when one cannot be
 * taken. find_arg does the lookup for the typed and the in-place readers alike. A view from
 * view_string_arg points into the body, so it must not be used once wipe_string_arg has cleared
 * that string.
 */
#include "core/json/command.hpp"

#include "core/util/secure_zero.hpp"

namespace pelnix::json {

Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  // The cause marks this as an argument fault, which rejection_to_json looks for.
  return Error::with_cause(InvalidArgs{text}, text);
}

Result<const Value*> find_arg(const Invocation& inv, std::string_view key, bool optional) {
  const std::string name(inv.command);
  if (inv.body == nullptr) {
    return std::unexpected(invalid_args(key, inv.command,
                                        "command " + name + " expected a value for key " +
                                            std::string(key) +
                                            " but the IPC call used a bytes payload"));
  }
  const Value* member = inv.body->find(key);
  if (member == nullptr) {
    if (optional) return nullptr;
    return std::unexpected(invalid_args(
        key, inv.command, "command " + name + " missing required key " + std::string(key)));
  }
  // For a required argument null is returned as a member, and its reader decides.
  if (optional && member->is_null()) return nullptr;
  return member;
}

Result<std::optional<std::string_view>> view_string_arg(const Invocation& inv,
                                                        std::string_view key) {
  const Value* member = PELNIX_TRY(find_arg(inv, key, true));
  if (member == nullptr) return std::optional<std::string_view>();
  if (const std::string* text = member->as_string()) return std::optional<std::string_view>(*text);
  // Reading the non-string as a string serves only to get the usual type fault's wording.
  auto refused = from_page_value<std::string>(*member);
  return std::unexpected(
      invalid_args(key, inv.command, refused ? "expected a string" : refused.error().message()));
}

void wipe_string_arg(const Invocation& inv, std::string_view key) {
  if (inv.body == nullptr) return;
  const Value* member = inv.body->find(key);
  if (member == nullptr || member->as_string() == nullptr) return;
  secure_clear(*const_cast<std::string*>(member->as_string()));
}

}  // namespace pelnix::json
