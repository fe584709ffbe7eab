/*
 * Ties the run time, the application state, the command dispatcher and the media server together
 * and forwards the front end's calls and window events to them. Commands pass through invoke,
 * which turns them away once ending_ is set; media requests go straight to the media server. The
 * end can begin in exit_task, which runs the orderly shutdown as a coroutine, or in the
 * destructor, which also stops the run time.
 */
#include "desktop/backend/desktop_backend.hpp"

#include "core/assistant/provider_wire.hpp"
#include "core/json/json.hpp"
#include "core/runtime/task.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/private_runtime/private_runtime.hpp"
#include "desktop/state/session.hpp"
#include "desktop/state/window_events.hpp"

namespace pelnix::desktop {

DesktopBackend::DesktopBackend(const std::filesystem::path& data_dir, shell::PageWindows& windows,
                               std::string official_server)
    : DesktopBackend(data_dir, windows, std::move(official_server), 0,
                     default_private_lan_setup()) {}

#ifdef PELNIX_TEST_SEAMS
DesktopBackend::DesktopBackend(const std::filesystem::path& data_dir, shell::PageWindows& windows,
                               std::string official_server, TestSeams seams)
    : DesktopBackend(
          data_dir, windows, std::move(official_server), seams.workers,
          seams.private_lan ? std::move(seams.private_lan) : default_private_lan_setup()) {}
#endif

// The other constructors delegate here. Members are built in the order the header declares them,
// so rt_ and desktop_ must stay ahead of dispatcher_ and media_, which are given references to
// them or use them. The media callback looks up the client when it is called, not at construction.
DesktopBackend::DesktopBackend(const std::filesystem::path& data_dir, shell::PageWindows& windows,
                               std::string official_server, unsigned workers,
                               std::shared_ptr<const PrivateLanSetup> private_lan)
    : rt_(workers),
      desktop_(data_dir, std::move(official_server), std::move(private_lan)),
      windows_(windows),
      dispatcher_(rt_, {desktop_, windows_}),
      media_(rt_, [this] { return require_client(desktop_); }) {
#ifdef PELNIX_TEST_SEAMS
  // Test builds only: the stand-in AI provider's test authority.
  assistant::use_provider_test_authority_from_environment();
#endif
  add_all_commands(dispatcher_);
}

DesktopBackend::~DesktopBackend() {
  // Needed for an end without exit_task; after one, the flag is already set.
  ending_ = true;
  desktop_.histories.close_all();
  rt_.stop();
  // A job that was running when the run time stopped has posted its answer by now, to a stopped
  // worker: dropped with the rest below, while the workers' contexts stand.
  desktop_.histories.shutdown_all();
  rt_.drop_pending();
}

bool DesktopBackend::invoke(CommandCall& call, CommandReply& reply) {
  if (ending_) {
    // Refused before any command runs, whatever its name: nothing new starts during the end.
    reply.reject(json::write_json_value(json::Value("Pelnix is closing.")));
    return true;
  }
  return dispatcher_.invoke(call, reply);
}

void DesktopBackend::main_window_drop(std::span<const std::filesystem::path> paths) {
  handle_drop(desktop_, windows_, paths);
}

void DesktopBackend::main_window_close(const std::function<void()>& hide_main_window,
                                       const std::function<void()>& start_exit_task) {
  // exit_requested_ is separate from ending_: a request to close does not by itself make invoke
  // refuse calls, which begins with exit_task.
  handle_main_close(desktop_, windows_, exit_requested_, {hide_main_window, start_exit_task});
}

void DesktopBackend::handle_media_request(shell::MediaRequest request,
                                          shell::MediaResponder responder) {
  media_.handle_media_request(std::move(request), std::move(responder));
}

void DesktopBackend::exit_task(std::move_only_function<void()> done) {
  // Set before the coroutine is spawned, so that calls are refused even while it waits for its
  // first turn.
  ending_ = true;
  // `done` can only be moved, and calling it needs a non-const object, hence the mutable lambda.
  runtime::spawn(rt_.executor(),
                 [this, done = std::move(done)]() mutable -> runtime::awaitable<void> {
                   co_await end_application(rt_, desktop_, windows_);
                   done();
                 });
}

}  // namespace pelnix::desktop
