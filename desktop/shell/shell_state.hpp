#pragma once

// The shell's own state, shared by its GTK-side files. Not for use outside desktop/shell: it
// brings in GTK and WebKit.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/shell/face/secret_text.hpp"
#include "desktop/shell/face/window_fit.hpp"
#include "desktop/shell/instance_guard.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/shell.hpp"

namespace pelnix::shell {

inline constexpr std::string_view kMainLabel = "main";

// Owning references to GLib objects, released when the holder goes. Closures that travel to the
// main thread carry them, so the release happens there.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
template <class T>
GObjectPtr<T> retain(T* object) {
  g_object_ref(object);
  return GObjectPtr<T>(object);
}

struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // path under the page origin
  Size inner;        // logical pixels
  Size minimum;      // logical pixels; 0 for an axis without one
  // A pop-up: no frame, not resizable (its size is `inner`), kept above, in neither the taskbar
  // nor the pager, and never given the focus.
  bool popup = false;
};

// What run_desktop builds before the event loop: the embedded page, the icon and the window
// configuration.
struct AppContext {
  const AssetBundle* page = nullptr;
  std::vector<std::uint8_t> icon_png;
  std::vector<WindowConfig> windows;  // window 0 is the main window
};

// One window showing the page.
struct PageWindow {
  std::string label;
  GtkWidget* window = nullptr;  // a GtkWindow
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Moves on whenever the page that calls from this window goes: a load starts (a reload) or the
  // web process ends. An answer to a call made under an earlier value has no page to reach.
  std::uint64_t page_generation = 0;
  // Pastes the person made here that the page may still read the clipboard's picture for, once
  // each: when each stops counting (g_get_monotonic_time), oldest first.
  std::vector<std::int64_t> paste_grants;
  // The page's secret fields, by the page's name for each, whose text is typed here and never
  // reaches the engine (secret_fields.cpp); and the one that takes the keys now ("" for none).
  std::map<std::string, std::unique_ptr<SecretText>, std::less<>> secret_fields;
  std::string secret_typing;
};

struct OpenFileDialog;

class Shell final : public PageWindows, public std::enable_shared_from_this<Shell> {
 public:
  Shell(AppContext context, BackendFactory make_backend, bool automation)
      : context(std::move(context)),
        make_backend(std::move(make_backend)),
        automation(automation) {}
  ~Shell() override;

  PageWindow* find_window(std::string_view label);
  PageWindow* window_of(WebKitWebView* web_view);
  PageWindow* window_of(WebKitUserContentManager* content);
  void forget_window(GtkWidget* window);

  // Ends the event loop; run_desktop then returns `code`.
  void request_exit(int code);

  // Destroys the back end, then the windows, on the main thread after the loop has ended.
  void tear_down();

  void emit_all(std::string event, std::string payload_json) override;
  void emit_to(std::string label, std::string event, std::string payload_json) override;
  void emit_while_main(std::string event, std::string payload_json,
                       bool bring_main_forward) override;
  void open_window(PageWindowSpec window) override;
  void close_window(std::string label) override;
  void window_state(std::string label, ShellAnswer<WindowState> answer) override;
  void window_monitor(std::string label, ShellAnswer<std::optional<MonitorArea>> answer) override;
  void open_popup_window(PopupWindowSpec window, ShellAnswer<Result<>> answer) override;
  void show_without_focus(std::string label, ShellAnswer<Result<>> answer) override;
  std::optional<DialogChoice> run_file_dialog(FileDialog dialog) override;
  std::optional<bool> tray_available() const override { return tray_shown.load(); }
  void close_main_window() override;
  void show_account(std::string_view handle) override;
  void show_message_notice(MessageNotice notice) override;
  void show_unread(std::int64_t count) override;
  void open_link(std::string url, ShellAnswer<Result<>> answer) override;
  void open_file(std::filesystem::path file, bool in_folder, ShellAnswer<Result<>> answer) override;

  AppContext context;
  BackendFactory make_backend;
  const bool automation;

  std::filesystem::path data_dir;
  std::optional<InstanceLock> instance_lock;
  ShellBackend backend;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<PageWindow>> windows;
  std::vector<std::shared_ptr<OpenFileDialog>> open_dialogs;  // shown and not yet answered
  GObject* tray = nullptr;
  // A status-notifier host can show the tray icon: the session bus has an owner of the watcher
  // name through which hosts learn of icons. Followed from the moment the tray is built, as hosts
  // come and go (a panel restarting, a desktop without one).
  std::atomic<bool> tray_shown{false};
  guint tray_host_watch = 0;
  std::filesystem::path icon_path;  // the icon as a file, for the tray and the notifications
  // What the tray's item and the main window's title name: the account ("" for none) and how
  // many messages wait unread.
  std::string account_handle;
  std::int64_t unread = 0;
  // The session bus of the notifications and the file manager, connected on first use (failed:
  // there is none), with the notifications' signals followed; the notifications shown and not
  // yet closed, by the server's id, with the conversation each opens.
  GDBusConnection* notice_bus = nullptr;
  bool notice_bus_failed = false;
  guint notice_signals[2] = {0, 0};
  std::map<std::uint32_t, std::string> notices_shown;
  std::atomic<bool> exit_requested{false};  // set by the first exit request, never cleared
  bool loop_quit = false;
  int exit_code = 0;
  // Shell is built on the main thread.
  const std::thread::id main_thread = std::this_thread::get_id();

  // The answers other threads wait for (type-erased ShellAnswer<T>), kept here so that the end of
  // the loop can drop them: queued work never runs then. False once the loop has ended; then
  // questions are refused.
  bool keep_answer(std::shared_ptr<void> answer);
  // The kept answer `key` names, taken out; null once it was dropped.
  std::shared_ptr<void> take_answer(const void* key);
  // Drops every kept answer, which tells each asker that no answer comes.
  void drop_answers();

 private:
  std::mutex answers_mutex_;
  bool answering_ = true;
  std::vector<std::shared_ptr<void>> answers_;
};

// Runs `work` on the main thread later, unless the shell is gone by then; callable from any
// thread. `work` itself is destroyed on the main thread either way.
void post_to_shell(std::weak_ptr<Shell> shell, std::move_only_function<void(Shell&)> work);

// Asks `question` on the main thread and hands its answer to `answer` there; on the main thread
// it is asked in place. Once the loop has ended `answer` is dropped unanswered, also when the
// question was queued before and never ran. The main thread never waits for the asker.
template <class T>
void ask_main(Shell& shell, std::move_only_function<T(Shell&)> question, ShellAnswer<T> answer) {
  if (std::this_thread::get_id() == shell.main_thread) {
    answer(question(shell));
    return;
  }
  auto kept = std::make_shared<ShellAnswer<T>>(std::move(answer));
  const void* key = kept.get();
  if (!shell.keep_answer(std::move(kept))) return;
  post_to_shell(shell.weak_from_this(), [key, question = std::move(question)](Shell& s) mutable {
    std::shared_ptr<void> taken = s.take_answer(key);
    if (taken == nullptr) return;
    (*std::static_pointer_cast<ShellAnswer<T>>(taken))(question(s));
  });
}

// web_context.cpp: the web context of every page window, with the schemes and automation.
Result<> create_web_context(Shell& shell);

// page_window.cpp: a window showing the page under its own label; `window_class` names the
// X11 class (null: the default). The window is realised, not shown. Its web view offers only
// editing items in its context menu and loads the page again when its web process dies.
Result<PageWindow*> create_page_window(Shell& shell, const WindowConfig& config,
                                       const std::string* window_class);

// page_scheme.cpp: the page origin: embedded assets, and raw-body calls under kRawCallPath.
void handle_page_request(Shell& shell, WebKitURISchemeRequest* request);

// media_requests.cpp: the media scheme, answered for the main window's web view only.
void handle_media_scheme_request(Shell& shell, WebKitURISchemeRequest* request);

// command_channel.cpp: the JSON channel of one page window, and the raw-body channel. Both
// serve only a page window that shows the page origin (shows_page_origin).
void install_command_channel(Shell& shell, PageWindow& window);
void handle_raw_call(Shell& shell, WebKitURISchemeRequest* request);
bool shows_page_origin(const PageWindow* window);

// clipboard_image.cpp: answers a POST to kClipboardImagePath with the picture on the system
// clipboard, for a paste that the engine hands no picture, while a paste the person made (a key
// or the menu's Paste below) is being handled; otherwise a plain-text 403.
void handle_clipboard_image(Shell& shell, WebKitURISchemeRequest* request);
// clipboard_image.cpp: the keys that paste, on a page window's web view, and the menu's Paste
// that takes the place of the engine's `engine_item`; both paste the same way.
gboolean on_paste_key(GtkWidget* widget, GdkEventKey* event, gpointer shell);
// Control+V and Shift+Insert (either Insert), the keys that paste.
bool is_paste_key(const GdkEventKey* event);
void paste_for_person(Shell& shell, WebKitWebView* web_view);
WebKitContextMenuItem* paste_menu_item(Shell& shell, WebKitWebView* web_view,
                                       WebKitContextMenuItem* engine_item);

// secret_fields.cpp: the page's secret fields in one window: the channel the page tells which
// one has the focus through, and the keys and clicks on its web view that type into it or end it.
void install_secret_fields(Shell& shell, PageWindow& window);
// The text of the secret field `name` of `window` (empty when none was typed).
std::string_view secret_field_text(const PageWindow& window, std::string_view name);
// A paste the person made while a secret field took the keys: into that field.
void paste_into_secret_field(PageWindow& window, std::string_view field, std::string_view utf8);
// Every secret field of `window` emptied: its page went.
void forget_secret_fields(PageWindow& window);

// page_events.cpp: one event to one window's page.
void emit_to_window(PageWindow& window, std::string_view event, std::string_view payload_json);

// popup_window.cpp: the look of a pop-up window, set before it is realised.
void apply_popup_look(GtkWindow* window);

// main_window.cpp: set-up steps 5, 6 and 8, and bringing the window forward.
Result<PageWindow*> create_main_window(Shell& shell);
Result<> fit_main_window(PageWindow& window, const WindowConfig& config);
void show_main_window(Shell& shell, std::uint32_t timestamp);
// tray.cpp: the status-notifier host came or went.
void tray_host_changed(Shell& shell, bool shown);

// window_events.cpp: what the main window's drop and close do.
void on_main_window_drop(Shell& shell, const std::vector<std::filesystem::path>& paths);
void handle_main_close(Shell& shell);
void start_exit_task(Shell& shell);

// file_dialog.cpp: answers every open dialog as cancelled, so that no command waits on one
// while the back end shuts down.
void cancel_file_dialogs(Shell& shell);

// drop_target.cpp: takes file drops on the main window before the web view sees them.
void install_drop_target(Shell& shell, PageWindow& window);

// desktop_notices.cpp: `text` without the bidirectional controls, which would make someone's
// own text read as another; and the end of the notifications' bus, before the shell goes.
std::string without_bidi_controls(std::string_view text);
void close_notice_bus(Shell& shell);

// tray.cpp: the tray icon and its menu (set-up step 7).
Result<> build_tray(Shell& shell);
void on_tray_menu_event(Shell& shell, std::string_view id);

// scheme_response.cpp: finishing a custom-scheme request with a complete response.
void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           std::string_view content_type, const HeaderList& headers,
                           std::vector<std::uint8_t> body);
HeaderList request_headers(WebKitURISchemeRequest* request);
std::vector<std::uint8_t> text_body(std::string_view text);

}  // namespace pelnix::shell
