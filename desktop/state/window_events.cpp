#include "desktop/state/window_events.hpp"

#include "core/json/json.hpp"
#include "core/records/transfers.hpp"
#include "desktop/shell/face/page_windows.hpp"

namespace pelnix::desktop {

void handle_drop(Desktop& desktop, shell::PageWindows& app,
                 std::span<const std::filesystem::path> paths) {
  if (paths.size() != 1) {
    app.emit_all("attachment-drop-error", json::write_json_value(json::Value(kDropOneItem)));
    return;
  }
  Uuid ticket = Uuid::new_v4();
  records::DropNotice notice = records::drop_notice_for(ticket, paths[0]);
  *desktop.dropped_item.lock() = DroppedItem{ticket, paths[0]};
  app.emit_all("attachment-drop", records::drop_notice_to_json(notice));
}

void handle_main_close(Desktop& desktop, shell::PageWindows& app, std::atomic<bool>& exit_requested,
                       const CloseHandlers& handlers) {
  auto action = desktop.close_action();
  // Hidden where no tray icon can be shown, the window would have no way back: the page asks
  // again, and offers what there is.
  if (!action || (*action == records::CloseAction::Tray && app.tray_available() == false)) {
    app.emit_to("main", "choose-close-action", "null");
  } else if (*action == records::CloseAction::Tray) {
    if (handlers.hide_main_window) handlers.hide_main_window();
  } else if (!exit_requested.exchange(true)) {
    if (handlers.start_exit_task) handlers.start_exit_task();
  }
}

}  // namespace pelnix::desktop
