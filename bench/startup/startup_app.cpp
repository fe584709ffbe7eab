// The shell as the application runs it, showing the benchmark page, with a back end that
// prints "first-script" on stdout when the page's first call arrives and answers every call
// with null.

#include <cstdio>
#include <memory>

#include "desktop/shell/shell.hpp"

namespace pelnix::embedded {
const shell::AssetBundle& bench_page();
}

namespace {

using namespace pelnix;

class BenchBackend final : public desktop::CommandSink, public shell::ShellHost {
 public:
  bool invoke(desktop::CommandCall&, desktop::CommandReply& reply) override {
    if (!seen_) {
      seen_ = true;
      std::puts("first-script");
      std::fflush(stdout);
    }
    reply.resolve("null");
    return true;
  }
  void main_window_drop(std::span<const std::filesystem::path>) override {}
  void main_window_close(const std::function<void()>&, const std::function<void()>& exit) override { exit(); }
  void stop_private_runtime(std::move_only_function<void()> done) override { done(); }

 private:
  bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  shell::ShellOptions options{
      .page = &embedded::bench_page(),
      .resources = &embedded::shell_resources(),
      .make_backend =
          [](const std::filesystem::path&, shell::PageWindows&) {
            auto backend = std::make_shared<BenchBackend>();
            return shell::ShellBackend{.commands = backend, .host = backend, .media = nullptr};
          },
  };
  return shell::run_desktop(std::move(options), argc, argv);
}
