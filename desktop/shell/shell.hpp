#pragma once

// The desktop shell on GTK 3 and WebKitGTK: the main window showing the embedded page, the
// command channel, page events, window events, the tray icon and the single-instance guard.
// The channel's contract with the page is in CHANNEL.md.

#include <filesystem>
#include <functional>
#include <memory>

#include "desktop/dispatch/command_sink.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/face/media_scheme.hpp"
#include "desktop/shell/face/page_windows.hpp"
#include "desktop/shell/face/shell_host.hpp"

namespace pelnix::shell {

// The application state as the shell holds it: built once during set-up, after the instance
// lock, and kept until the process ends.
struct ShellBackend {
  std::shared_ptr<desktop::CommandSink> commands;  // required
  std::shared_ptr<ShellHost> host;                 // required
  std::shared_ptr<MediaHandler> media;             // null: every media request is answered with 404
};

// Builds the back end from the absolute data directory. `windows` stays valid for the life of
// the back end.
using BackendFactory = std::move_only_function<ShellBackend(const std::filesystem::path& data_dir,
                                                            PageWindows& windows)>;

struct ShellOptions {
  const AssetBundle* page = nullptr;       // served from the page origin; needs "index.html"
  const AssetBundle* resources = nullptr;  // needs "pelnix.png", the application icon
  BackendFactory make_backend;
};

// The program main: runs set-up once the event loop is ready, then the loop until an exit is
// requested. Returns the process exit code: 0 after the exit task or a hand-off to a running
// instance, 1 when start-up failed (the reason is on the standard error stream).
int run_desktop(ShellOptions options, int argc, char** argv);

}  // namespace pelnix::shell
