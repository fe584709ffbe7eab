#include "core/records/desktop_settings.hpp"
#include "core/records/transfers.hpp"
#include "desktop/shell/json_text.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

constexpr std::string_view kDropOneItem = "Drop one file or folder at a time.";

}  // namespace

void on_main_window_drop(Shell& shell, const std::vector<std::filesystem::path>& paths) {
  if (paths.size() != 1) {
    shell.emit_all("attachment-drop-error", json_quote(kDropOneItem));
    return;
  }
  Uuid ticket = Uuid::new_v4();
  records::DropNotice notice = records::drop_notice_for(ticket, paths.front());
  if (shell.backend.host) shell.backend.host->store_dropped_item({ticket, paths.front()});
  shell.emit_all("attachment-drop", records::drop_notice_to_json(notice));
}

void handle_main_close(Shell& shell) {
  std::optional<CloseAction> action =
      shell.backend.host ? shell.backend.host->close_action() : CloseAction::Exit;
  if (!action) {
    shell.emit_to(std::string(kMainLabel), "choose-close-action", "null");
    return;
  }
  if (*action == CloseAction::Exit) {
    start_exit_task(shell);
    return;
  }
  // Hidden, not destroyed: the page keeps its state and the window keeps its class, so a tray
  // click or a second start brings it back as it was.
  if (PageWindow* main = shell.find_window(kMainLabel)) gtk_widget_hide(main->window);
}

void start_exit_task(Shell& shell) {
  // A close with "exit" and the tray's exit item may both arrive; only the first one counts.
  if (shell.exit_requested.exchange(true)) return;
  auto done = [weak = shell.weak_from_this()] {
    post_to_shell(weak, [](Shell& s) { s.request_exit(0); });
  };
  if (!shell.backend.host) {
    done();
    return;
  }
  shell.backend.host->stop_private_runtime(std::move(done));
}

}  // namespace pelnix::shell
