// pelnix: the desktop application, the GTK shell around the application state and the
// dispatcher.

#include <memory>

#include "desktop/backend/desktop_backend.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/crash_dumps.hpp"
#include "platform/heap.hpp"

#ifndef PELNIX_DEFAULT_SERVER
#define PELNIX_DEFAULT_SERVER "https://chat.pelnix.app/"
#endif

int main(int argc, char** argv) {
  using namespace pelnix;
  // Before anything that could hold a secret; a refusal leaves the process as it was.
  (void)platform::keep_memory_out_of_crash_dumps();
  platform::return_large_blocks_to_the_system();
  shell::ShellOptions options{
      .page = &embedded::ui_page(),
      .resources = &embedded::shell_resources(),
      .make_backend =
          [](const std::filesystem::path& data_dir, shell::PageWindows& windows) {
            auto backend =
                std::make_shared<desktop::DesktopBackend>(data_dir, windows, PELNIX_DEFAULT_SERVER);
            return shell::ShellBackend{.commands = backend, .host = backend, .media = backend};
          },
  };
  return shell::run_desktop(std::move(options), argc, argv);
}
