// The native open-file dialog: shown modally on the GTK main thread while the asking thread (a
// blocking-pool thread) waits for the answer.

#include <future>

#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {

std::optional<std::string> Shell::choose_file(std::string title, std::string owner) {
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  post_to_shell(weak_from_this(), [answer, title = std::move(title), owner = std::move(owner)](Shell& shell) {
    GtkWindow* parent = nullptr;
    if (PageWindow* window = shell.find_window(owner)) parent = GTK_WINDOW(window->window);
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);
    std::optional<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        chosen = path;
        g_free(path);
      } else if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
        chosen = uri;  // no local file: the caller refuses it
        g_free(uri);
      }
    }
    g_object_unref(dialog);
    answer->set_value(std::move(chosen));
  });
  // A shell that is gone drops the work and with it the promise: that reads as a cancel.
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace pelnix::shell
