#include <string>

#include "desktop/shell/shell_state.hpp"
#include "platform/window_lookup.hpp"

namespace pelnix::shell {
namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The close button never closes the main window by itself.
  handle_main_close(*static_cast<Shell*>(data));
  return TRUE;
}

// A second start on the same data directory touches this property to hand over.
gboolean on_property_notify(GtkWidget*, GdkEventProperty* event, gpointer data) {
  static const std::string name(platform::kWindowForwardRequest);
  if (event->state == GDK_PROPERTY_NEW_VALUE &&
      event->atom == gdk_atom_intern(name.c_str(), FALSE)) {
    show_main_window(*static_cast<Shell*>(data), event->time);
  }
  return FALSE;
}

// A window that asked for attention (a new message came) stops asking once it has the focus.
void on_active_changed(GObject* window, GParamSpec*, gpointer) {
  if (gtk_window_is_active(GTK_WINDOW(window)) != FALSE)
    gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
}

}  // namespace

Result<PageWindow*> create_main_window(Shell& shell) {
  if (shell.context.windows.empty()) return fail("The configuration has no main window.");
  const WindowConfig& config = shell.context.windows.front();
  PageWindow* main =
      PELNIX_TRY(create_page_window(shell, config, &shell.instance_lock->window_class));
  gtk_widget_add_events(main->window, GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(main->window, "delete-event", G_CALLBACK(on_delete), &shell);
  g_signal_connect(main->window, "property-notify-event", G_CALLBACK(on_property_notify), &shell);
  g_signal_connect(main->window, "notify::is-active", G_CALLBACK(on_active_changed), nullptr);
  install_drop_target(shell, *main);
  return main;
}

Result<> fit_main_window(PageWindow& page, const WindowConfig& config) {
  GtkWindow* window = GTK_WINDOW(page.window);
  GdkWindow* gdk_window = gtk_widget_get_window(page.window);
  GdkDisplay* display = gtk_widget_get_display(page.window);
  if (gdk_window == nullptr || display == nullptr)
    return fail("The main window has no native window.");
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  Rect work{area.x, area.y, area.width, area.height};

  // GTK 3 measures in logical pixels throughout, so the scale factor of the computation is 1.
  // The frame is what the window manager adds around the inner size (nothing until it has
  // framed the window).
  Size inner;
  gtk_window_get_size(window, &inner.width, &inner.height);
  GdkRectangle extents{};
  gdk_window_get_frame_extents(gdk_window, &extents);
  Size frame{std::max(0, extents.width - gdk_window_get_width(gdk_window)),
             std::max(0, extents.height - gdk_window_get_height(gdk_window))};
  Size outer{inner.width + frame.width, inner.height + frame.height};

  if (auto resize = fit_resize(work, inner, outer, config.minimum, 1.0)) {
    gtk_widget_set_size_request(GTK_WIDGET(page.web_view), resize->minimum.width,
                                resize->minimum.height);
    gtk_window_resize(window, resize->inner.width, resize->inner.height);
    inner = resize->inner;
    outer = {inner.width + frame.width, inner.height + frame.height};
  }
  Point position = centred_position(work, outer);
  gtk_window_move(window, position.x, position.y);
  return {};
}

void show_main_window(Shell& shell, std::uint32_t timestamp) {
  PageWindow* main = shell.find_window(kMainLabel);
  if (main == nullptr) return;
  GdkWindow* gdk_window = gtk_widget_get_window(main->window);
  if (gdk_window != nullptr && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED)) {
    gtk_window_deiconify(GTK_WINDOW(main->window));
  } else {
    gtk_widget_show(main->window);
  }
  gtk_window_present_with_time(GTK_WINDOW(main->window), timestamp);
}

}  // namespace pelnix::shell
