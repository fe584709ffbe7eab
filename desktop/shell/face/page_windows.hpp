#pragma once

// What the shell offers the back end: events to the pages and the windows that show the page.
// Every member may be called from any thread; the shell does the work on the GTK main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.hpp"
#include "desktop/shell/face/file_dialogs.hpp"
#include "desktop/shell/face/window_fit.hpp"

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

// A monitor as the window system reports it: its work area in physical pixels and its scale
// factor (physical pixels per logical pixel).
struct MonitorArea {
  Rect work_area;
  double scale = 1.0;
};

// A small window showing the page over the others: no frame, a fixed size, kept above, in neither
// the taskbar nor the pager, never taking the input focus. `frame` is in physical pixels on a
// monitor of scale factor `scale`.
struct PopupWindowSpec {
  std::string label;
  std::string title;
  Rect frame;
  double scale = 1.0;
};

// A new message from someone else, for a desktop notification. The texts are someone's own: the
// front end shows them as plain text, without markup or bidirectional controls, and shortens
// the message's text to its start.
struct MessageNotice {
  std::string conversation;  // the conversation's id, which a click on the notification opens
  std::string title;         // the conversation's name
  std::string sender;        // who wrote it
  std::string text;          // what it says; empty where the text is not to be shown
};

// Where a front end hands the answer to one question of the back end.
template <class T>
using ShellAnswer = std::move_only_function<void(T)>;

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
  virtual void emit_while_main(std::string event, std::string payload_json,
                               bool bring_main_forward) {
    (void)bring_main_forward;
    emit_all(std::move(event), std::move(payload_json));
  }

  // Opens a window showing the embedded page unless one with that label is open already; the
  // label "main" is the shell's own. Closing destroys the window; nothing happens when there is
  // none.
  virtual void open_window(PageWindowSpec window) = 0;
  virtual void close_window(std::string label) = 0;
  // The questions below are answered through `answer`, exactly once, on whatever thread the
  // front end answers on (the asker takes the answer back to its own thread); a front end may
  // answer before the call returns. A front end that cannot answer any more, because it is
  // closing, destroys `answer` uncalled, and the asker takes the question as unanswered. An
  // answer still outstanding must be given or dropped before the back end goes.

  // The window labelled `label` as the window system sees it now. A front end without windows
  // has none.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the shells keep it
  virtual void window_state(std::string label, ShellAnswer<WindowState> answer) {
    (void)label;
    answer({});
  }

  // The monitor the window labelled `label` is on, else the primary monitor; none when there is
  // no such window or neither monitor is known.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the shells keep it
  virtual void window_monitor(std::string label, ShellAnswer<std::optional<MonitorArea>> answer) {
    (void)label;
    answer(std::nullopt);
  }
  // Builds a pop-up window hidden, already placed and sized; it fails when a window of that label
  // is open. `show_without_focus` then maps it without activating it, so that the focus stays
  // with whatever window the user is working in; it fails when there is no such window.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the shells keep it
  virtual void open_popup_window(PopupWindowSpec window, ShellAnswer<Result<>> answer) {
    answer(fail("Could not open the window " + window.label + ": there are no windows here."));
  }
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the shells keep it
  virtual void show_without_focus(std::string label, ShellAnswer<Result<>> answer) {
    answer(fail("Could not show the window " + label + ": there are no windows here."));
  }

  // Shows a native file dialog owned by the window labelled `dialog.owner` (without owner when
  // there is no such window) and blocks the calling thread (a blocking-pool thread, never the
  // main thread) until the user answers; none when the user cancels. A front end without
  // dialogs answers none. Overwrite confirmation is left to the caller, which refuses an
  // existing save target itself.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the shells keep it
  virtual std::optional<DialogChoice> run_file_dialog(FileDialog dialog) {
    (void)dialog;
    return std::nullopt;
  }

  // A single-file open dialog titled `title`: the chosen local path, or the URI of a choice that
  // is no local file; none when cancelled.
  std::optional<std::string> choose_file(std::string title, std::string owner) {
    auto choice =
        run_file_dialog({FileDialogKind::OpenFile, std::move(title), std::move(owner), {}});
    if (!choice) return std::nullopt;
    return std::move(choice->location);
  }

  // Whether a tray icon can be shown, so that hiding the main window to the tray leaves a way
  // back; unknown (nullopt) for a front end without a tray of its own. Asked by a command that
  // runs on the main thread, so it is answered in place and never waits for anything.
  virtual std::optional<bool> tray_available() const { return std::nullopt; }

  // Does what the main window's close button does, by the close action as it stands now (the
  // page has just stored the person's answer to its question). A front end without a main
  // window of its own does nothing.
  virtual void close_main_window() {}

  // The account signed in now ("" for none), named where the desktop shows this instance beside
  // others (the tray's item). A front end without such a place does nothing.
  virtual void show_account(std::string_view /*handle*/) {}

  // Shows a desktop notification of a new message; a click on it brings the main window back
  // and sends "open-conversation" (the conversation's id) to its page. A newer notice of the
  // same conversation takes the place of the one before. Whether a notice is wanted at all
  // (the settings, quiet mode, the screen saver, the conversation being read) is the caller's
  // decision. A front end without notifications does nothing.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the shells keep it
  virtual void show_message_notice(MessageNotice /*notice*/) {}

  // How many messages wait unread (0 for none), shown where the desktop shows this instance:
  // the main window's title and the tray's item. A front end without them does nothing.
  virtual void show_unread(std::int64_t /*count*/) {}

  // Opens `url`, which is_external_link (page_origin.hpp) admits, in the desktop's default
  // application for it (a browser, a mail program), never in a page window; a URL it does not
  // admit is refused. Answered as the questions above.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the shells keep it
  virtual void open_link(std::string url, ShellAnswer<Result<>> answer) {
    (void)url;
    answer(fail("Links cannot be opened here."));
  }

  // Opens the local file `file` (an absolute path) in the desktop's default application for
  // it, or shows it selected in the file manager (`in_folder`), else opens its folder.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the shells keep it
  virtual void open_file(std::filesystem::path file, bool in_folder, ShellAnswer<Result<>> answer) {
    (void)file;
    (void)in_folder;
    answer(fail("Files cannot be opened here."));
  }
};

}  // namespace pelnix::shell
