// The native file dialogs: shown on the GTK main thread without blocking it (the answer comes
// with the dialog's "response" signal) while the asking thread, a blocking-pool thread, waits for
// the answer.

#include <algorithm>
#include <future>
#include <string>

#include "desktop/shell/shell_state.hpp"

namespace pelnix::shell {

struct OpenFileDialog {
  GtkFileChooserNative* dialog = nullptr;
  std::promise<std::optional<DialogChoice>> answer;
  bool answered = false;

  void finish(std::optional<DialogChoice> choice) {
    if (answered) return;
    answered = true;
    answer.set_value(std::move(choice));
  }
};

namespace {

GtkFileChooserAction action_of(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::OpenFolder:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileDialogKind::Save:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    case FileDialogKind::OpenFile:
      break;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

std::optional<DialogChoice> chosen_item(GtkFileChooser* chooser) {
  // A local file, a file URL of this machine included, comes back as its path; anything else
  // keeps its URI so that the caller can refuse it.
  if (gchar* path = gtk_file_chooser_get_filename(chooser)) {
    DialogChoice choice{path, true};
    g_free(path);
    return choice;
  }
  if (gchar* uri = gtk_file_chooser_get_uri(chooser)) {
    DialogChoice choice{uri, false};
    g_free(uri);
    return choice;
  }
  return DialogChoice{{}, false};
}

// Where a save dialog opens: the user's download folder, else the home folder. Left to GTK, it
// would open in the process's working directory.
std::string save_folder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads != nullptr && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
  return g_get_home_dir();
}

struct ResponseContext {
  std::weak_ptr<Shell> shell;
  std::shared_ptr<OpenFileDialog> open;
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* context = static_cast<ResponseContext*>(data);
  std::shared_ptr<OpenFileDialog> open = context->open;
  std::optional<DialogChoice> choice;
  if (response == GTK_RESPONSE_ACCEPT) choice = chosen_item(GTK_FILE_CHOOSER(native));
  open->finish(std::move(choice));
  if (auto shell = context->shell.lock()) std::erase(shell->open_dialogs, open);
  open->dialog = nullptr;
  g_object_unref(native);  // frees the context with the signal handler
}

void show_dialog(Shell& shell, const FileDialog& wanted, std::shared_ptr<OpenFileDialog> open) {
  GtkWindow* parent = nullptr;
  if (PageWindow* window = shell.find_window(wanted.owner)) parent = GTK_WINDOW(window->window);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      wanted.title.c_str(), parent, action_of(wanted.kind), nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, FALSE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (wanted.kind == FileDialogKind::Save) {
    // The back end refuses an existing target itself, without replacing it.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    gtk_file_chooser_set_current_folder(chooser, save_folder().c_str());
    if (!wanted.proposed_name.empty())
      gtk_file_chooser_set_current_name(chooser, wanted.proposed_name.c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  open->dialog = dialog;
  shell.open_dialogs.push_back(open);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_response),
      new ResponseContext{shell.weak_from_this(), std::move(open)},
      [](gpointer data, GClosure*) { delete static_cast<ResponseContext*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

std::optional<DialogChoice> Shell::run_file_dialog(FileDialog dialog) {
  auto open = std::make_shared<OpenFileDialog>();
  auto future = open->answer.get_future();
  post_to_shell(weak_from_this(), [open, dialog = std::move(dialog)](Shell& shell) mutable {
    show_dialog(shell, dialog, std::move(open));
  });
  // A shell that is gone drops the work and with it the promise: that reads as a cancel.
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

void cancel_file_dialogs(Shell& shell) {
  for (auto& open : std::exchange(shell.open_dialogs, {})) {
    open->finish(std::nullopt);
    if (open->dialog != nullptr) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(open->dialog));
  }
}

}  // namespace pelnix::shell
