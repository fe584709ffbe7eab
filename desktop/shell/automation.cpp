#include "desktop/shell/automation.hpp"

#include <string_view>

namespace pelnix::shell {

bool automation_requested(std::span<char* const> args, const char* inspector_server) {
  if (inspector_server == nullptr || inspector_server[0] == '\0') return false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != nullptr && std::string_view(args[i]) == "--automation") return true;
  }
  return false;
}

}  // namespace pelnix::shell
