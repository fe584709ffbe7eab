#pragma once

// The desktop's private-chat runtime: the background task of a signed-in session. It makes the
// device key, fetches the device credential and renews it before it expires, starts the
// private-chat service while the allowed LAN is usable, closes it when the LAN changes or the
// credential runs out, keeps the discovery status, and decides twice a second whether a
// pending invitation pops up in a window of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/private_chat/service.hpp"
#include "core/records/directory.hpp"
#include "core/session/chat_client.hpp"
#include "desktop/shell/face/page_windows.hpp"
#include "desktop/state/desktop.hpp"

namespace pelnix::desktop {

inline constexpr auto kServicePassPeriod = std::chrono::seconds(5);
inline constexpr auto kInvitationPassPeriod = std::chrono::milliseconds(500);
// A credential is renewed once it expires within this many seconds.
inline constexpr std::int64_t kCredentialRenewal = 120;

// What decides where a pending invitation may show.
struct InvitationInputs {
  bool quiet = false;                  // private quiet mode
  bool accepts_notifications = false;  // the user is present and not in a screen saver
  shell::WindowState main;             // the main window
};
// "main" while the main window is shown, "private-invitation" while it is minimized, and none
// in quiet mode, without notifications, or while the main window is hidden or unknown.
std::optional<std::string> decide_invitation_window(const InvitationInputs& inputs);

// Where the runtime meets the machine: the LAN settings, how a service's LAN side starts, the
// credential request, the clock, and the window state behind the invitation pop-up. Tests
// replace them; nothing else does.
struct PrivateLanSetup {
  const lan::LanEnvironment* environment = &lan::system_lan_environment();
  std::function<private_chat::ServiceDeps(runtime::Executor)> service_deps =
      private_chat::lan_service_deps;
  std::function<runtime::awaitable<Result<records::LanCredential>>(const client::ApiClient&,
                                                                   std::vector<std::uint8_t>)>
      request_credential;
  runtime::Clock* clock = &runtime::system_clock();
  // Whether the desktop session would show a notification now (no screen saver active).
  std::function<bool()> accepts_notifications;
  // The window a pending invitation is to show in ("main", "private-invitation") or none; by
  // default decide_invitation_window over the shell's window state.
  std::function<runtime::awaitable<std::optional<std::string>>(shell::PageWindows&, Desktop&)>
      invitation_window_label;
  // Whether the invitation window is open now; by default the shell's window state.
  std::function<runtime::awaitable<bool>(shell::PageWindows&)> invitation_window_open;
};
std::shared_ptr<const PrivateLanSetup> default_private_lan_setup();

// What the service loop keeps between passes. The certificate clock is the chat service's clock
// as the signed-in client estimates it (what `now` of a pass reads), which the services started
// judge certificates by; the system clock when none is given.
struct ServiceLoopState {
  lan::SharedDeviceKey key;
  std::optional<records::LanCredential> credential;
  lan::CertificateClock certificate_clock;
  // The stored directory a running service started with, set until a pass finds it gone (the
  // first sync handed the service its own head, or the service closed).
  std::optional<std::weak_ptr<const records::Directory>> stored_membership;
};

// The chat service's clock as `client` estimates it, in Unix seconds read from `clock`; the
// local reading alone once the client is gone.
lan::CertificateClock service_certificate_clock(const session::ChatClientRef& client,
                                                runtime::Clock& clock);

// The task body: both loops in one task; ends only when aborted.
runtime::awaitable<void> private_runtime_task(shell::PageWindows& app, Desktop& desktop,
                                              session::ChatClientRef client,
                                              runtime::Executor executor);

// One pass of the 5-second loop at Unix second `now` of the chat service's clock. A start that
// fails because the credential is not valid at the time it was judged sets ClockWrong.
runtime::awaitable<void> run_service_pass(Desktop& desktop, session::ChatClient& client,
                                          ServiceLoopState& state, std::int64_t now,
                                          const runtime::Executor& executor);
// One pass of the 500-millisecond loop; `shown` is the room whose invitation it popped up last.
// True when it found no service running and no invitation window open: then nothing a pass
// looks at can change before a service starts (the window opens only from a pass).
runtime::awaitable<bool> run_invitation_pass(shell::PageWindows& app, Desktop& desktop,
                                             std::optional<Uuid>& shown);
// The 500-millisecond loop of those passes, which waits without ticking from a pass that found
// nothing to watch until a service starts; never ends by itself.
runtime::awaitable<void> run_invitation_loop(shell::PageWindows& app, Desktop& desktop);

// The first room of a listing that waits for this device's answer; none when no room does.
const records::PrivateRoomSummary* first_invitation(
    const std::vector<records::PrivateRoomSummary>& rooms);

// The conversation membership each sync hands over, and a service starts with when a sync came
// before it: a view of the directory `head` holds, which keeps the head rather than copying it.
private_chat::Conversations head_membership(std::shared_ptr<const history::SyncHead> head);

}  // namespace pelnix::desktop
