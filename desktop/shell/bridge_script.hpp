#pragma once

#include <string_view>

namespace pelnix::shell {

// bridge.js: a function expression to be called with the window's label (as a JS string).
extern const std::string_view kBridgeScript;

}  // namespace pelnix::shell
