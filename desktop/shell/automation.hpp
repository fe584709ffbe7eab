#pragma once

#include <span>

namespace pelnix::shell {

// WebKitWebDriver starts the browser it drives with WEBKIT_INSPECTOR_SERVER in the environment
// (where it connects) and, by the convention of WebKit's own browsers, the argument
// "--automation". Automation is allowed only when both are there, so an ordinary start never
// exposes the page to a remote controller. A build without the test seams never allows it.
bool automation_requested(std::span<char* const> args, const char* inspector_server);

}  // namespace pelnix::shell
