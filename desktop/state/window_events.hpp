#pragma once

// What the main window's drop and close do to the application state, shared by every front end
// (the GTK shell and the headless driver); the front end supplies the window work.

#include <atomic>
#include <filesystem>
#include <functional>
#include <span>

#include "desktop/state/desktop.hpp"

namespace pelnix::shell {
class PageWindows;
}

namespace pelnix::desktop {

inline constexpr const char* kDropOneItem = "Drop one file or folder at a time.";

// Exactly one path is kept for a later share and announced with "attachment-drop"; any other
// number is refused with "attachment-drop-error" and the held item stays.
void handle_drop(Desktop& desktop, shell::PageWindows& app,
                 std::span<const std::filesystem::path> paths);

// The close button: "exit" starts the exit task (once per process), "tray" hides the window,
// no choice yet, or "tray" where the front end says no tray icon can be shown, asks the page
// with "choose-close-action".
struct CloseHandlers {
  std::function<void()> hide_main_window;
  std::function<void()> start_exit_task;
};
void handle_main_close(Desktop& desktop, shell::PageWindows& app, std::atomic<bool>& exit_requested,
                       const CloseHandlers& handlers);

}  // namespace pelnix::desktop
