// run_desktop and desktop_setup: the process entry of the desktop application and the set-up
// step it runs once the event loop is ready.

#include "desktop/shell/shell.hpp"

#include <glib-unix.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "desktop/shell/automation.hpp"
#include "desktop/shell/data_dir.hpp"
#include "desktop/shell/face/page_origin.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

constexpr std::size_t kContextStackSize = std::size_t{8} * 1024 * 1024;
constexpr std::string_view kIconAsset = "pelnix.png";

Result<AppContext> build_app_context(const ShellOptions& options) {
  if (options.page == nullptr || find_asset(*options.page, kPageEntry) == nullptr) {
    return fail("The embedded page has no " + std::string(kPageEntry) + ".");
  }
  const EmbeddedAsset* icon =
      options.resources ? find_asset(*options.resources, kIconAsset) : nullptr;
  if (icon == nullptr) return fail("Pelnix icon");
  AppContext context;
  context.page = options.page;
  context.icon_png = PELNIX_TRY(with_context(asset_bytes(*icon), "Pelnix icon"));
  context.windows.push_back(WindowConfig{
      .label = std::string(kMainLabel),
      .title = "Pelnix",
      .page = std::string(kPageEntry),
      .inner = {1190, 790},
      .minimum = {480, 550},
  });
  return context;
}

// Runs `work` on a thread of its own with a stack of `stack_size` bytes and waits for it.
bool run_with_stack(std::size_t stack_size, std::move_only_function<void()> work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread;
  auto entry = [](void* data) -> void* {
    (*static_cast<std::move_only_function<void()>*>(data))();
    return nullptr;
  };
  int started = pthread_create(&thread, &attributes, entry, &work);
  pthread_attr_destroy(&attributes);
  if (started != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

Result<> set_application_icon(const std::vector<std::uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool loaded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* icon = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (icon != nullptr) gtk_window_set_default_icon(icon);
  g_object_unref(loader);
  if (icon == nullptr) return fail("Pelnix icon");
  return {};
}

Result<> desktop_setup(Shell& shell) {
  shell.data_dir = PELNIX_TRY(resolve_data_dir(std::getenv("PELNIX_DATA_DIR")));
  if (auto created = create_data_dir(shell.data_dir); !created) return created;
  InstanceGuardOutcome outcome =
      PELNIX_TRY(acquire_instance_lock(shell.data_dir, platform_instance_guard_seams()));
  if (std::holds_alternative<HandOff>(outcome)) {
    shell.request_exit(0);
    return {};
  }
  shell.instance_lock = std::move(std::get<InstanceLock>(outcome));
  shell.backend = shell.make_backend(shell.data_dir, shell);
  if (!shell.backend.commands || !shell.backend.host)
    return fail("The application state was not built.");
  if (auto icon = set_application_icon(shell.context.icon_png); !icon) return icon;
  if (auto context = create_web_context(shell); !context) return context;
  PageWindow* main = PELNIX_TRY(create_main_window(shell));
  if (auto fitted = fit_main_window(*main, shell.context.windows.front()); !fitted) return fitted;
  if (auto tray = build_tray(shell); !tray) return tray;
  gtk_widget_show_all(main->window);
  return {};
}

}  // namespace

void post_to_shell(std::weak_ptr<Shell> shell, std::move_only_function<void(Shell&)> work) {
  post_to_main([shell = std::move(shell), work = std::move(work)]() mutable {
    if (auto alive = shell.lock()) work(*alive);
  });
}

Shell::~Shell() = default;

PageWindow* Shell::find_window(std::string_view label) {
  for (auto& window : windows) {
    if (window->label == label) return window.get();
  }
  return nullptr;
}

PageWindow* Shell::window_of(WebKitWebView* web_view) {
  if (web_view == nullptr) return nullptr;
  for (auto& window : windows) {
    if (window->web_view == web_view) return window.get();
  }
  return nullptr;
}

PageWindow* Shell::window_of(WebKitUserContentManager* content) {
  for (auto& window : windows) {
    if (window->content == content) return window.get();
  }
  return nullptr;
}

void Shell::forget_window(GtkWidget* window) {
  std::erase_if(windows, [window](const auto& w) { return w->window == window; });
}

bool Shell::keep_answer(std::shared_ptr<void> answer) {
  std::lock_guard lock(answers_mutex_);
  if (!answering_) return false;
  answers_.push_back(std::move(answer));
  return true;
}

std::shared_ptr<void> Shell::take_answer(const void* key) {
  std::lock_guard lock(answers_mutex_);
  const auto kept = std::ranges::find_if(
      answers_, [key](const std::shared_ptr<void>& kept) { return kept.get() == key; });
  if (kept == answers_.end()) return nullptr;
  std::shared_ptr<void> taken = std::move(*kept);
  answers_.erase(kept);
  return taken;
}

void Shell::drop_answers() {
  std::vector<std::shared_ptr<void>> dropped;
  {
    std::lock_guard lock(answers_mutex_);
    answering_ = false;
    dropped.swap(answers_);
  }
  // Released here, outside the lock: each one tells its asker at once.
}

void Shell::request_exit(int code) {
  if (loop_quit) return;
  loop_quit = true;
  exit_code = code;
  gtk_main_quit();
}

void Shell::tear_down() {
  // The loop has ended, so a task still waiting for its answer hears that none comes while the
  // back end's threads still run.
  drop_answers();
  // The back end may still be answering calls; its threads end before the windows go, and a
  // command waiting on a dialog must not keep them.
  cancel_file_dialogs(*this);
  backend = {};
  while (!windows.empty()) {
    GtkWidget* window = windows.back()->window;
    gtk_widget_destroy(window);  // its destroy handler forgets it
    if (!windows.empty() && windows.back()->window == window) windows.pop_back();
  }
  close_notice_bus(*this);
  if (tray_host_watch != 0) g_bus_unwatch_name(std::exchange(tray_host_watch, 0));
  if (tray != nullptr) g_clear_object(&tray);
  if (web_context != nullptr) g_clear_object(&web_context);
}

void Shell::open_window(PageWindowSpec wanted) {
  post_to_shell(weak_from_this(), [wanted = std::move(wanted)](Shell& shell) {
    if (wanted.label == kMainLabel || shell.find_window(wanted.label) || !shell.web_context) return;
    WindowConfig config{
        wanted.label, wanted.title, std::string(kPageEntry), {wanted.width, wanted.height}, {}};
    auto window = create_page_window(shell, config, nullptr);
    if (!window) {
      std::fprintf(stderr, "%s\n", window.error().message().c_str());
      return;
    }
    gtk_widget_show_all((*window)->window);
  });
}

void Shell::close_window(std::string label) {
  post_to_shell(weak_from_this(), [label = std::move(label)](Shell& shell) {
    if (label == kMainLabel) return;
    if (PageWindow* window = shell.find_window(label)) gtk_widget_destroy(window->window);
  });
}

int run_desktop(ShellOptions options, int argc, char** argv) {
  Result<AppContext> context = fail("The application context was not built.");
  if (!run_with_stack(kContextStackSize, [&] { context = build_app_context(options); }) ||
      !context) {
    std::fprintf(stderr, "%s\n", context.error().message().c_str());
    return 1;
  }
  bool automation =
      automation_requested(std::span<char* const>(argv, static_cast<std::size_t>(argc)),
                           std::getenv("WEBKIT_INSPECTOR_SERVER"));
  // The single-instance hand-off finds windows by their X11 class, so the shell is an X11
  // client (under Wayland through Xwayland).
  gdk_set_allowed_backends("x11");
  // The WM_CLASS class of every window, the display's group leader among them: the desktop shows
  // them under the desktop entry whose StartupWMClass it is (packaging/), with its name and icon.
  // Reading GTK's arguments sets a default class, so they are read first; gtk_init_check then
  // opens the display, which names the leader.
  if (gtk_parse_args(&argc, &argv)) gdk_set_program_class(std::string(kApplicationId).c_str());
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("Could not start Pelnix: no X display could be opened.\n", stderr);
    return 1;
  }
  auto shell =
      std::make_shared<Shell>(std::move(*context), std::move(options.make_backend), automation);
  post_to_shell(shell, [](Shell& s) {
    if (auto setup = desktop_setup(s); !setup) {
      std::fprintf(stderr, "%s\n", setup.error().message().c_str());
      s.request_exit(1);
    }
  });
  // A desktop session's logout (and systemd's stop) sends SIGTERM: the same exit task as the
  // tray's exit item, instead of the process's end in the middle of its work.
  const guint on_sigterm = g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        start_exit_task(*static_cast<Shell*>(data));
        return G_SOURCE_CONTINUE;
      },
      shell.get());
  gtk_main();
  g_source_remove(on_sigterm);
  // A start that showed no window (the hand-off to a running instance, a failed set-up) ends
  // the launcher's startup notification here; GTK ends it at the first window shown otherwise.
  gdk_notify_startup_complete();
  int code = shell->exit_code;
  shell->tear_down();
  return code;
}

}  // namespace pelnix::shell
