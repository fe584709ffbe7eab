#pragma once

// What the shell offers the back end: events to the pages and the windows that show the page.
// Every member may be called from any thread; the shell does the work on the GTK main thread.

#include <optional>
#include <string>

#include "desktop/shell/file_dialogs.hpp"

namespace pelnix::shell {

struct PageWindowSpec {
  std::string label;
  std::string title;
  int width = 0;  // inner size in logical pixels
  int height = 0;
};

// What the shell can tell of one window; a question it could not answer is none.
struct WindowState {
  bool exists = false;
  std::optional<bool> visible;    // shown on screen (false while hidden to the tray)
  std::optional<bool> minimized;  // iconified
};

class PageWindows {
 public:
  virtual ~PageWindows() = default;

  // Sends `event` with a JSON payload (JSON text; "null" for none) to every page, or to the page
  // of the window labelled `label`. A window that does not exist, or a page that is not loaded,
  // misses the event; that is not an error.
  virtual void emit_all(std::string event, std::string payload_json) = 0;
  virtual void emit_to(std::string label, std::string event, std::string payload_json) = 0;
  // Sends `event` to every page only while the window labelled "main" exists; with
  // `bring_main_forward` the main window then comes back from the minimised state and takes the
  // input focus. Nothing is reported back: a missing main window or a refused focus is no error.
  virtual void emit_while_main(std::string event, std::string payload_json, bool bring_main_forward) {
    (void)bring_main_forward;
    emit_all(std::move(event), std::move(payload_json));
  }

  // Opens a window showing the embedded page unless one with that label is open already; the
  // label "main" is the shell's own. Closing destroys the window; nothing happens when there is
  // none.
  virtual void open_window(PageWindowSpec window) = 0;
  virtual void close_window(std::string label) = 0;
  // The window labelled `label` as the window system sees it now. A front end without windows
  // has none.
  virtual WindowState window_state(const std::string& label) const {
    (void)label;
    return {};
  }

  // Shows a native file dialog owned by the window labelled `dialog.owner` (without owner when
  // there is no such window) and blocks the calling thread (a blocking-pool thread, never the
  // main thread) until the user answers; none when the user cancels. A front end without
  // dialogs answers none. Overwrite confirmation is left to the caller, which refuses an
  // existing save target itself.
  virtual std::optional<DialogChoice> run_file_dialog(FileDialog dialog) {
    (void)dialog;
    return std::nullopt;
  }

  // A single-file open dialog titled `title`: the chosen local path, or the URI of a choice that
  // is no local file; none when cancelled.
  std::optional<std::string> choose_file(std::string title, std::string owner) {
    auto choice = run_file_dialog({FileDialogKind::OpenFile, std::move(title), std::move(owner), {}});
    if (!choice) return std::nullopt;
    return std::move(choice->location);
  }

  // Whether a tray icon can be shown, so that hiding the main window to the tray leaves a way
  // back; unknown (nullopt) for a front end without a tray of its own.
  virtual std::optional<bool> tray_available() const { return std::nullopt; }
};

}  // namespace pelnix::shell
