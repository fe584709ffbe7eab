#pragma once

// The signed-in session as Desktop holds it: installing a new client, handing it out, and
// ending it.

#include <memory>
#include <optional>
#include <vector>

#include "core/runtime/asio.hpp"
#include "core/session/chat_client.hpp"
#include "desktop/state/desktop.hpp"

namespace pelnix::runtime {
class Runtime;
}
namespace pelnix::shell {
class PageWindows;
}

namespace pelnix::desktop {

// A new reference to the installed client, or "Sign in to continue".
runtime::awaitable<Result<session::ChatClientRef>> require_client(Desktop& desktop);

// The installed client with the generation of `ai_session` it belongs to, read together: AI work
// begun with it waits only while `ai_session` still has that generation.
struct ClientInSession {
  session::ChatClientRef client;
  std::uint64_t session = 0;
};
runtime::awaitable<Result<ClientInSession>> require_client_in_session(Desktop& desktop);

// The installed client, when the AI view `view` is open in its session for `conversation`:
// "Sign in to continue", or "Open a normal chat to ask an AI assistant" for a view of an earlier
// session, of another conversation (or none).
runtime::awaitable<Result<session::ChatClientRef>> require_client_for_ai_view(
    Desktop& desktop, const Uuid& view, const Uuid& conversation);

// The signed-in session changes (the caller holds the session slot): no AI view stays open, and
// AI work still waiting for an earlier session's answer ends.
void end_ai_session(Desktop& desktop);

// Whether `slot` still holds the client that `held` refers to. A command that has to take the
// session slot after working with its client holds the client only weakly while it waits: a
// sign-in waiting in the slot for the profile that a strong reference kept open would wait on
// the command while the command waits on it.
bool holds_client(const session::ChatClientRef& slot,
                  const std::weak_ptr<session::ChatClient>& held);

// Puts `client` into the session slot (whose content the caller holds locked), starts
// `background` as the session's background task (the private-chat runtime) and keeps its handle.
// Returns the sign-in's result.
runtime::awaitable<records::SignInResult> install_session(runtime::Runtime& rt, Desktop& desktop,
                                                          session::ChatClientRef& slot,
                                                          session::ChatClientRef client,
                                                          std::optional<std::string> notice,
                                                          runtime::awaitable<void> background);

// Saves the sign-in for the next start, with a copy of the token that is wiped afterwards.
Result<> remember_sign_in(Desktop& desktop, const session::ChatClient& client,
                          std::optional<std::vector<std::uint8_t>> avatar);

// Ends the session in `slot` (locked by the caller): saved sign-in, AI draft, private runtime,
// dropped item, the client and its transfers, then (when `revoke`) the service's session.
// Ends the private-chat runtime: the session's background task, the invitation window and the
// service, within its 500 ms budget.
runtime::awaitable<void> stop_private_runtime(Desktop& desktop, shell::PageWindows& app);

runtime::awaitable<Result<>> sign_out(Desktop& desktop, shell::PageWindows& app,
                                      session::ChatClientRef& slot, bool revoke);

// The application's end, the exit task's body once the front end takes no more calls: from its
// start no history job runs (those queued are answered with a failure, unrun; the one running
// finishes); then the private-chat runtime stops, the signed-in session's transfers stop (when the
// session slot is free within a moment: a sign-in under way is left to the run time's stop), and
// every history's thread ends. The run time and the state go after it, in that order
// (DesktopBackend).
runtime::awaitable<void> end_application(runtime::Runtime& rt, Desktop& desktop,
                                         shell::PageWindows& app);

}  // namespace pelnix::desktop
