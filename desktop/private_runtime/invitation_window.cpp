/*
 * Places the invitation popup in the bottom right of a monitor's work area, opens it and shows it
 * without taking focus. Opening runs in a fixed order: find the main window's monitor, compute the
 * frame, create the window, then show it. Showing is a separate step that asks the private runtime
 * again which window is wanted, because that can change while the earlier steps are awaited.
 */
#include "desktop/private_runtime/invitation_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "desktop/private_runtime/private_runtime.hpp"
#include "desktop/private_runtime/window_questions.hpp"

namespace pelnix::desktop {

namespace {

// Rounded to the nearest whole number, halves away from zero, then clamped into [low, high]; a
// value that is not a number is 0.
std::int64_t rounded_within(double value, std::int64_t low, std::int64_t high) {
  // Handled first because NaN fails both comparisons below and would reach the cast. The limits
  // are compared as doubles for the same reason: converting a double outside the integer's range
  // is undefined.
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r <= static_cast<double>(low)) return low;
  if (r >= static_cast<double>(high)) return high;
  return static_cast<std::int64_t>(r);
}

// Positions are summed in 64 bits, since a work area's origin plus an offset can exceed int; this
// brings the result back into range.
int clamp_to_int(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

shell::Rect invitation_window_place(shell::Rect work_area, double scale, bool tall) {
  constexpr std::int64_t kMaxSize = std::numeric_limits<std::uint32_t>::max();
  const std::int64_t work_width = std::max(0, work_area.width);
  const std::int64_t work_height = std::max(0, work_area.height);
  // Never wider than the work area, so a large scale or a small screen shrinks the window instead
  // of pushing it off the edge.
  const std::int64_t width =
      std::min(rounded_within(kInvitationWidth * scale, 0, kMaxSize), work_width);
  const std::int64_t height = std::min(
      rounded_within((tall ? kInvitationTallHeight : kInvitationHeight) * scale, 0, kMaxSize),
      work_height);
  const std::int64_t margin =
      rounded_within(kInvitationMargin * scale, std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max());
  // With a work area 1920 wide starting at 0, a scaled width of 400 and a margin of 20, x is 1500.
  // When width and margin do not both fit, the offset stops at 0 and the window starts at the left
  // edge, giving up margin first.
  const std::int64_t x = work_area.x + std::max<std::int64_t>(0, work_width - (width + margin));
  const std::int64_t y = work_area.y + std::max<std::int64_t>(0, work_height - (height + margin));
  return {clamp_to_int(x), clamp_to_int(y), clamp_to_int(width), clamp_to_int(height)};
}

runtime::awaitable<Result<>> open_invitation_window(shell::PageWindows& app, Desktop& desktop,
                                                    bool tall) {
  // Also none when there is no main window.
  const std::optional<shell::MonitorArea> monitor =
      co_await ask_window_monitor(app, std::string(kMainWindow));
  // Without a monitor no window is opened, yet the caller gets success.
  if (!monitor) co_return Result<>{};
  const shell::Rect frame = invitation_window_place(monitor->work_area, monitor->scale, tall);
  shell::PopupWindowSpec popup{std::string(kInvitationWindow), "Pelnix", frame, monitor->scale};
  Result<> built = co_await ask_open_popup_window(app, std::move(popup));
  if (!built) co_return built;
  Result<> shown = co_await show_invitation_window(app, desktop);
  // The window that was made goes again; the failure to show it is what the caller hears of.
  if (!shown) app.close_window(std::string(kInvitationWindow));
  // Success does not prove that the window is on screen: the show step also succeeds after closing
  // a window that is no longer wanted.
  co_return shown;
}

runtime::awaitable<Result<>> show_invitation_window(shell::PageWindows& app, Desktop& desktop) {
  const auto setup = desktop.private_lan;
  const std::optional<std::string> label = co_await setup->invitation_window_label(app, desktop);
  // Any other label, or none, means this window is not the one wanted now, so it is closed rather
  // than shown.
  if (label == std::optional<std::string>(kInvitationWindow))
    co_return co_await ask_show_without_focus(app, std::string(kInvitationWindow));
  app.close_window(std::string(kInvitationWindow));
  co_return Result<>{};
}

}  // namespace pelnix::desktop
