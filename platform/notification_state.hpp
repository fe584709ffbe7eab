#pragma once

namespace pelnix::platform {

// Whether the desktop session would show the user a notification now: false while the session's
// screen saver is active (the screen is blanked or locked). A session that cannot tell (no
// session bus, no screen saver service on it, no answer within a quarter of a second) counts as
// accepting, because most desktops without that service still show their windows.
// Callable from any thread; it may wait up to that quarter of a second.
bool session_accepts_notifications();

}  // namespace pelnix::platform
