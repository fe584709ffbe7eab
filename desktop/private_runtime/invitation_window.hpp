#pragma once

// The small window in which a pending private invitation pops up while the main window is
// minimized: where it goes, and how it is opened and shown without taking the focus.

#include "core/runtime/asio.hpp"
#include "core/util/error.hpp"
#include "desktop/shell/face/page_windows.hpp"

namespace pelnix::desktop {

class Desktop;

// Logical pixels.
inline constexpr int kInvitationWidth = 336;
inline constexpr int kInvitationHeight = 208;
inline constexpr int kInvitationTallHeight = 276;  // two or more invited accounts
inline constexpr int kInvitationMargin = 16;

// The window's frame in physical pixels on a work area given in physical pixels at `scale`
// physical pixels per logical pixel: its bottom-right corner the margin in from the work area's,
// never larger than the work area, and on a work area too small for it, its left or top edge on
// the work area's edge.
shell::Rect invitation_window_place(shell::Rect work_area, double scale, bool tall);

// Builds the window hidden on the main window's monitor (else the primary one), places it, sizes
// it and shows it. Nothing is made, and that is success, when there is no main window or no
// monitor; a failure leaves no window behind.
runtime::awaitable<Result<>> open_invitation_window(shell::PageWindows& app, Desktop& desktop,
                                                    bool tall);

// Decides again (time has passed since the caller did): shows the new window without
// activating it while invitations still pop up, and closes it otherwise.
runtime::awaitable<Result<>> show_invitation_window(shell::PageWindows& app, Desktop& desktop);

}  // namespace pelnix::desktop
