#include <memory>

#include "core/records/desktop_settings.hpp"
#include "desktop/shell/shell.hpp"

namespace {

using namespace pelnix;

// Stands in for the application state and the dispatcher until they are built: it knows no
// command (each call is refused as unknown), keeps no dropped item and closes on the close
// button, as the state does when its preferences cannot be read.
class InterimBackend final : public desktop::CommandSink, public shell::ShellHost {
 public:
  bool invoke(desktop::CommandCall&, desktop::CommandReply&) override { return false; }
  std::optional<shell::CloseAction> close_action() override { return shell::CloseAction::Exit; }
  void store_dropped_item(shell::DroppedItem) override {}
  void stop_private_runtime(std::move_only_function<void()> done) override { done(); }
};

}  // namespace

int main(int argc, char** argv) {
  shell::ShellOptions options{
      .page = &embedded::ui_page(),
      .resources = &embedded::shell_resources(),
      .make_backend =
          [](const std::filesystem::path&, shell::PageWindows&) {
            auto backend = std::make_shared<InterimBackend>();
            return shell::ShellBackend{.commands = backend, .host = backend, .media = nullptr};
          },
  };
  return shell::run_desktop(std::move(options), argc, argv);
}
