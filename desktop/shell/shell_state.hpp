#pragma once

// The shell's own state, shared by its GTK-side files. Not for use outside desktop/shell: it
// brings in GTK and WebKit.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/shell/instance_guard.hpp"
#include "desktop/shell/main_thread.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/shell/window_fit.hpp"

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
};

struct OpenFileDialog;

class Shell final : public PageWindows, public std::enable_shared_from_this<Shell> {
 public:
  Shell(AppContext context, BackendFactory make_backend, bool automation)
      : context(std::move(context)), make_backend(std::move(make_backend)), automation(automation) {}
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
  void emit_while_main(std::string event, std::string payload_json, bool bring_main_forward) override;
  void open_window(PageWindowSpec window) override;
  void close_window(std::string label) override;
  WindowState window_state(const std::string& label) const override;
  std::optional<MonitorArea> window_monitor(const std::string& label) const override;
  Result<> open_popup_window(PopupWindowSpec window) override;
  Result<> show_without_focus(const std::string& label) override;
  std::optional<DialogChoice> run_file_dialog(FileDialog dialog) override;
  std::optional<bool> tray_available() const override { return tray_shown.load(); }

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
  // The tray icon has a session bus to be announced on (set once the tray is built).
  std::atomic<bool> tray_shown{false};
  std::atomic<bool> exit_requested{false};  // set by the first exit request, never cleared
  bool loop_quit = false;
  int exit_code = 0;
  // Shell is built on the main thread.
  const std::thread::id main_thread = std::this_thread::get_id();
  // Cleared once the loop has ended: nobody answers questions for the main thread any more.
  std::atomic<bool> answering{true};
};

// Runs `work` on the main thread later, unless the shell is gone by then; callable from any
// thread. `work` itself is destroyed on the main thread either way.
void post_to_shell(std::weak_ptr<Shell> shell, std::move_only_function<void(Shell&)> work);

// How long a thread waits for the main thread's answer before it takes the question as unanswered.
inline constexpr auto kMainAnswerLimit = std::chrono::seconds(2);

// Asks `question` on the main thread and waits for its answer; on the main thread it is asked in
// place. `unanswered` when the shell goes, the loop has ended or no answer came in time. The
// main thread never waits for the caller, so the wait cannot deadlock.
template <class T>
T ask_main(Shell& shell, std::move_only_function<T(Shell&)> question, T unanswered) {
  if (std::this_thread::get_id() == shell.main_thread) return question(shell);
  if (!shell.answering) return unanswered;
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  auto answer = std::make_shared<Answer>();
  post_to_shell(shell.weak_from_this(), [answer, question = std::move(question)](Shell& s) mutable {
    T value = question(s);
    std::lock_guard lock(answer->mutex);
    answer->value = std::move(value);
    answer->ready.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + kMainAnswerLimit;
  std::unique_lock lock(answer->mutex);
  // Woken now and then to see whether the loop has ended, which drops queued work unrun.
  while (!answer->value) {
    if (!shell.answering || std::chrono::steady_clock::now() >= deadline) return unanswered;
    answer->ready.wait_for(lock, std::chrono::milliseconds(20));
  }
  return std::move(*answer->value);
}

// web_context.cpp: the web context of every page window, with the schemes and automation.
Result<> create_web_context(Shell& shell);

// page_window.cpp: a window showing the page under its own label; `window_class` names the
// X11 class (null: the default). The window is realised, not shown.
Result<PageWindow*> create_page_window(Shell& shell, const WindowConfig& config,
                                       const std::string* window_class);

// page_scheme.cpp: the page origin: embedded assets, and raw-body calls under kRawCallPath.
void handle_page_request(Shell& shell, WebKitURISchemeRequest* request);

// media_requests.cpp: the media scheme, answered for the main window's web view only.
void handle_media_scheme_request(Shell& shell, WebKitURISchemeRequest* request);

// command_channel.cpp: the JSON channel of one page window, and the raw-body channel.
void install_command_channel(Shell& shell, PageWindow& window);
void handle_raw_call(Shell& shell, WebKitURISchemeRequest* request);

// page_events.cpp: one event to one window's page.
void emit_to_window(PageWindow& window, std::string_view event, std::string_view payload_json);

// popup_window.cpp: the look of a pop-up window, set before it is realised.
void apply_popup_look(GtkWindow* window);

// main_window.cpp: set-up steps 5, 6 and 8, and bringing the window forward.
Result<PageWindow*> create_main_window(Shell& shell);
Result<> fit_main_window(PageWindow& window, const WindowConfig& config);
void show_main_window(Shell& shell, std::uint32_t timestamp);

// window_events.cpp: what the main window's drop and close do.
void on_main_window_drop(Shell& shell, const std::vector<std::filesystem::path>& paths);
void handle_main_close(Shell& shell);
void start_exit_task(Shell& shell);

// file_dialog.cpp: answers every open dialog as cancelled, so that no command waits on one
// while the back end shuts down.
void cancel_file_dialogs(Shell& shell);

// drop_target.cpp: takes file drops on the main window before the web view sees them.
void install_drop_target(Shell& shell, PageWindow& window);

// tray.cpp: the tray icon and its menu (set-up step 7).
Result<> build_tray(Shell& shell);
void on_tray_menu_event(Shell& shell, std::string_view id);

// scheme_response.cpp: finishing a custom-scheme request with a complete response.
void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           std::string_view content_type, const HeaderList& headers,
                           std::vector<std::uint8_t> body);
HeaderList request_headers(WebKitURISchemeRequest* request);

}  // namespace pelnix::shell
