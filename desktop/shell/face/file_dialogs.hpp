#pragma once

// The native file dialogs as the back end asks for them: what to show, and what the user
// answered. The GTK shell shows them on its main thread; the headless driver and the tests answer
// them from a script. Plain types only, so command code can use them without GTK.

#include <optional>
#include <string>

namespace pelnix::shell {

enum class FileDialogKind { OpenFile, OpenFolder, Save };

struct FileDialog {
  FileDialogKind kind = FileDialogKind::OpenFile;
  std::string title;
  std::string owner;          // label of the window the dialog belongs to
  std::string proposed_name;  // Save: the file name filled in; empty for none
};

// The answer of a dialog that was not cancelled. A choice that is no local file (a network
// location of the file chooser) keeps the location as the dialog gave it, so the caller can
// refuse it with its own words.
struct DialogChoice {
  std::string location;  // a local path (bytes, as the file system names it), or a URI
  bool local = true;
};

// "open-file", "open-folder" or "save": how the headless driver and the tests name a kind.
inline const char* file_dialog_kind_name(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::OpenFile:
      return "open-file";
    case FileDialogKind::OpenFolder:
      return "open-folder";
    case FileDialogKind::Save:
      return "save";
  }
  return "open-file";
}

}  // namespace pelnix::shell
