// The application as pelnix runs it (the shell around DesktopBackend, serving the embedded page
// from ui/dist). It prints "first-script" on stdout when the page's first call arrives and hands
// every call on to the application's dispatcher.

#include <cstdio>
#include <memory>

#include "desktop/backend/desktop_backend.hpp"
#include "desktop/shell/shell.hpp"

namespace {

using namespace pelnix;

class FirstCallSignal final : public desktop::CommandSink {
 public:
  explicit FirstCallSignal(std::shared_ptr<desktop::DesktopBackend> app) : app_(std::move(app)) {}
  bool invoke(desktop::CommandCall& call, desktop::CommandReply& reply) override {
    if (!seen_) {
      seen_ = true;
      std::puts("first-script");
      std::fflush(stdout);
    }
    return app_->invoke(call, reply);
  }

 private:
  std::shared_ptr<desktop::DesktopBackend> app_;
  bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  shell::ShellOptions options{
      .page = &embedded::ui_page(),
      .resources = &embedded::shell_resources(),
      .make_backend =
          [](const std::filesystem::path& data_dir, shell::PageWindows& windows) {
            auto app = std::make_shared<desktop::DesktopBackend>(data_dir, windows,
                                                                 "https://chat.pelnix.app/");
            return shell::ShellBackend{
                .commands = std::make_shared<FirstCallSignal>(app), .host = app, .media = app};
          },
  };
  return shell::run_desktop(std::move(options), argc, argv);
}
