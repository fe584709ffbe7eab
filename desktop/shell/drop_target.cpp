// File drops on the main window. The web view would otherwise take them itself (and try to
// open the file), so a drag that offers a URI list is answered here, before WebKit's own
// handlers run; every other drag (text, page content) goes on to WebKit. Since the page never
// sees such a drag, it is told with "attachment-drag" when one comes over the window and when it
// leaves, so that it can show where the item will go.

#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {
namespace {

constexpr const char* kUriList = "text/uri-list";

struct DropState {
  Shell* shell = nullptr;
  PageWindow* window = nullptr;
  bool awaiting_data = false;  // a drop asked for the URI list
  bool over = false;           // the page was told that files are dragged over it
};

void tell_page(DropState& state, bool over) {
  if (state.over == over) return;
  state.over = over;
  emit_to_window(*state.window, "attachment-drag", over ? "true" : "false");
}

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
    if (GDK_POINTER_TO_ATOM(item->data) == uri_list) return true;
  }
  return false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                        gpointer data) {
  if (!offers_uri_list(context)) return FALSE;
  tell_page(*static_cast<DropState*>(data), true);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  g_signal_stop_emission_by_name(widget, "drag-motion");
  return TRUE;
}

// GTK also sends a leave just before the drop itself.
void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  if (!offers_uri_list(context)) return;
  tell_page(*static_cast<DropState*>(data), false);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
  if (!offers_uri_list(context)) return FALSE;
  static_cast<DropState*>(data)->awaiting_data = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (!state->awaiting_data) return;  // WebKit's own request while a drag passes over
  state->awaiting_data = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");

  std::vector<std::filesystem::path> paths;
  gchar** uris = gtk_selection_data_get_uris(selection);
  for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    // Only local files and folders are items; a link dragged along with them is not.
    if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  gtk_drag_finish(context, TRUE, FALSE, time);
  on_main_window_drop(*state->shell, paths);
}

}  // namespace

void install_drop_target(Shell& shell, PageWindow& window) {
  auto* state = new DropState{&shell, &window};
  GtkWidget* view = GTK_WIDGET(window.web_view);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), state);
  g_signal_connect_data(
      view, "drag-data-received", G_CALLBACK(on_drag_data_received), state,
      [](gpointer data, GClosure*) { delete static_cast<DropState*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace pelnix::shell
