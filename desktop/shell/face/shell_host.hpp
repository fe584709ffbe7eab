#pragma once

// What the shell needs of the application state for the main window's events and the exit task.
// The decisions (which close action, which drop is kept) are the state's; the shell supplies the
// window work. Free of GTK so that the state's side includes it cheaply. The shell calls every
// member on the GTK main thread.

#include <filesystem>
#include <functional>
#include <span>

namespace pelnix::shell {

class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // Files and folders dropped on the main window, as many as the drop held.
  virtual void main_window_drop(std::span<const std::filesystem::path> paths) = 0;

  // The main window's close button. By the close action the host calls `hide_main_window`,
  // calls `start_exit_task` (the shell starts the task at most once per process) or asks the
  // page; both callbacks are to be called before this returns, if at all.
  virtual void main_window_close(const std::function<void()>& hide_main_window,
                                 const std::function<void()>& start_exit_task) = 0;

  // The body of the exit task: take no more calls (the shell's calls from now on are refused),
  // end the application's work in its order (no history is written from the start of the task;
  // the private-chat runtime gets at most about 500 ms), then call `done` exactly once, from any
  // thread. The shell then ends its loop and destroys the host.
  virtual void exit_task(std::move_only_function<void()> done) = 0;
};

}  // namespace pelnix::shell
