#pragma once

// The application behind its front ends (the GTK shell, and the headless driver of the tests):
// the run time, the state (Desktop) and the dispatcher with every command, and what the main
// window's events do to them. Both front ends build it the same way.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/runtime/runtime.hpp"
#include "desktop/commands/command_env.hpp"
#include "desktop/media/media_server.hpp"
#include "desktop/shell/face/page_windows.hpp"
#include "desktop/shell/face/shell_host.hpp"
#include "desktop/state/desktop.hpp"

namespace pelnix::desktop {

class DesktopBackend final : public CommandSink,
                             public shell::ShellHost,
                             public shell::MediaHandler {
 public:
  // Reads the preferences from `data_dir`; `official_server` is the built-in service address.
  DesktopBackend(const std::filesystem::path& data_dir, shell::PageWindows& windows,
                 std::string official_server);
#ifdef PELNIX_TEST_SEAMS
  // Test builds only: what the in-process tests set differently from the application.
  struct TestSeams {
    unsigned workers = 0;  // the run time's workers; 0 means one per processor
    // The private chat's setup; null means the application's own.
    std::shared_ptr<const PrivateLanSetup> private_lan;
  };
  DesktopBackend(const std::filesystem::path& data_dir, shell::PageWindows& windows,
                 std::string official_server, TestSeams seams);
#endif
  // The end, in one order whether or not the exit task ran before: no more calls; no history job
  // runs; the run time stops (its workers and blocking threads joined); every history's thread
  // ends; the tasks that never finished are dropped, so none is left whose frame would let go of
  // what it holds of the state (a lock, a permit) after the state; the state goes; the run time,
  // some of whose strands the state holds, goes last.
  ~DesktopBackend() override;
  DesktopBackend(const DesktopBackend&) = delete;
  DesktopBackend& operator=(const DesktopBackend&) = delete;

  Desktop& desktop() { return desktop_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  runtime::Runtime& rt() { return rt_; }

  bool invoke(CommandCall& call, CommandReply& reply) override;
  void main_window_drop(std::span<const std::filesystem::path> paths) override;
  void main_window_close(const std::function<void()>& hide_main_window,
                         const std::function<void()>& start_exit_task) override;
  // The exit task (ShellHost): calls are refused from now on, then end_application
  // (desktop/state/session.hpp) runs on the run time and `done` is called.
  void exit_task(std::move_only_function<void()> done) override;
  // The "pelnix-media" scheme, for the signed-in account.
  void handle_media_request(shell::MediaRequest request, shell::MediaResponder responder) override;

 private:
  DesktopBackend(const std::filesystem::path& data_dir, shell::PageWindows& windows,
                 std::string official_server, unsigned workers,
                 std::shared_ptr<const PrivateLanSetup> private_lan);

  // Declared first, so that it goes last; the destructor has stopped it before anything goes.
  runtime::Runtime rt_;
  Desktop desktop_;
  shell::PageWindows& windows_;
  Dispatcher dispatcher_;
  MediaServer media_;
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> ending_{false};  // set by the exit task or the destructor: calls are refused
};

}  // namespace pelnix::desktop
