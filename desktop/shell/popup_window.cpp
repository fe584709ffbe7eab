// What the back end learns of the windows (state, monitor) and the pop-up window it may show
// over them. Every call comes from another thread and is answered from the main thread.

#include <algorithm>
#include <cmath>

#include "desktop/shell/face/page_origin.hpp"
#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

// From physical pixels to GTK's logical ones; never past the physical edge.
int to_logical(int physical, double scale) {
  return scale > 0 ? static_cast<int>(std::floor(physical / scale)) : physical;
}

}  // namespace

void apply_popup_look(GtkWindow* window) {
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  // Mapped without being activated: the user goes on typing where they were. Once it is on
  // screen it takes the focus like any window when the user clicks into it, so its buttons work
  // from the keyboard too.
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_accept_focus(window, FALSE);
  g_signal_connect(window, "map-event",
                   G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_accept_focus(GTK_WINDOW(widget), TRUE);
                     return FALSE;
                   }),
                   nullptr);
  // Nothing keeps other X clients from reading its contents: X11 offers no such protection.
}

void Shell::window_state(std::string label, ShellAnswer<WindowState> answer) {
  ask_main<WindowState>(
      *this,
      [label = std::move(label)](Shell& shell) {
        PageWindow* page = shell.find_window(label);
        if (page == nullptr) return WindowState{};
        WindowState state{.exists = true,
                          .visible = gtk_widget_get_visible(page->window) != FALSE,
                          .minimized = {}};
        // Hidden to the tray, the window is withdrawn, not iconified; its GDK state says which.
        if (GdkWindow* native = gtk_widget_get_window(page->window)) {
          state.minimized = (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        }
        return state;
      },
      std::move(answer));
}

void Shell::window_monitor(std::string label, ShellAnswer<std::optional<MonitorArea>> answer) {
  ask_main<std::optional<MonitorArea>>(
      *this,
      [label = std::move(label)](Shell& shell) -> std::optional<MonitorArea> {
        PageWindow* page = shell.find_window(label);
        if (page == nullptr) return std::nullopt;
        GdkDisplay* display = gtk_widget_get_display(page->window);
        GdkWindow* native = gtk_widget_get_window(page->window);
        GdkMonitor* monitor =
            native != nullptr ? gdk_display_get_monitor_at_window(display, native) : nullptr;
        if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
        if (monitor == nullptr) return std::nullopt;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        // GTK 3 measures in logical pixels and knows whole scale factors only.
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        return MonitorArea{
            {area.x * scale, area.y * scale, area.width * scale, area.height * scale},
            static_cast<double>(scale)};
      },
      std::move(answer));
}

void Shell::open_popup_window(PopupWindowSpec wanted, ShellAnswer<Result<>> answer) {
  ask_main<Result<>>(
      *this,
      [wanted = std::move(wanted)](Shell& shell) -> Result<> {
        if (wanted.label == kMainLabel || shell.find_window(wanted.label) != nullptr) {
          return fail("The window " + wanted.label + " is open already.");
        }
        if (shell.web_context == nullptr)
          return fail("Could not open the window " + wanted.label + ".");
        const Size inner{std::max(1, to_logical(wanted.frame.width, wanted.scale)),
                         std::max(1, to_logical(wanted.frame.height, wanted.scale))};
        WindowConfig config{wanted.label, wanted.title, std::string(kPageEntry), inner, {}, true};
        PageWindow* page = PELNIX_TRY(create_page_window(shell, config, nullptr));
        GtkWindow* window = GTK_WINDOW(page->window);
        gtk_window_move(window, to_logical(wanted.frame.x, wanted.scale),
                        to_logical(wanted.frame.y, wanted.scale));
        gtk_window_resize(window, inner.width, inner.height);
        return {};
      },
      std::move(answer));
}

void Shell::show_without_focus(std::string label, ShellAnswer<Result<>> answer) {
  ask_main<Result<>>(
      *this,
      [label = std::move(label)](Shell& shell) -> Result<> {
        PageWindow* page = shell.find_window(label);
        if (page == nullptr)
          return fail("Could not show the window " + label + ": it is not open.");
        gtk_widget_show_all(page->window);
        return {};
      },
      std::move(answer));
}

}  // namespace pelnix::shell
