#include "desktop/shell/automation.hpp"

#include <string_view>

namespace pelnix::shell {

bool automation_requested([[maybe_unused]] std::span<char* const> args,
                          [[maybe_unused]] const char* inspector_server) {
#ifndef PELNIX_TEST_SEAMS
  // A build without the test seams never hands its page to a controller.
  return false;
#else
  if (inspector_server == nullptr || inspector_server[0] == '\0') return false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != nullptr && std::string_view(args[i]) == "--automation") return true;
  }
  return false;
#endif
}

}  // namespace pelnix::shell
