#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {

void on_main_window_drop(Shell& shell, const std::vector<std::filesystem::path>& paths) {
  shell.backend.host->main_window_drop(paths);
}

void handle_main_close(Shell& shell) {
  shell.backend.host->main_window_close(
      // Hidden, not destroyed: the page keeps its state and the window keeps its class, so a
      // tray click or a second start brings it back as it was.
      [&shell] {
        if (PageWindow* main = shell.find_window(kMainLabel)) gtk_widget_hide(main->window);
      },
      [&shell] { start_exit_task(shell); });
}

void Shell::close_main_window() {
  // After the command that asked has answered.
  post_to_shell(weak_from_this(), [](Shell& s) { handle_main_close(s); });
}

void start_exit_task(Shell& shell) {
  // A close with "exit" and the tray's exit item may both arrive; only the first one counts.
  if (shell.exit_requested.exchange(true)) return;
  if (!shell.backend.host) {  // before the set-up built the back end: nothing to end yet
    shell.request_exit(0);
    return;
  }
  shell.backend.host->exit_task([weak = shell.weak_from_this()] {
    post_to_shell(weak, [](Shell& s) { s.request_exit(0); });
  });
}

}  // namespace pelnix::shell
