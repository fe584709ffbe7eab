#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelnix::platform {

// Finding the top-level window of another process of the same desktop session by its window
// class, and asking that process to bring it forward. On X11 the class is the WM_CLASS instance
// name (the first of its two strings; the second, the class name proper, names the application
// to the desktop and is the same for every instance); the request is a change of the property
// named by kWindowForwardRequest on that window, which its owner watches (a hidden window cannot
// be shown correctly from outside its process).
using WindowHandle = std::uint64_t;

inline constexpr std::string_view kWindowForwardRequest = "_PELNIX_FORWARD_REQUEST";

// The first window whose class (on X11 the WM_CLASS instance name) is exactly `class_name`, or
// none (also when there is no display).
std::optional<WindowHandle> find_window_by_class(std::string_view class_name);

// Touches the forward-request property of `window`. False when the request could not be made.
bool request_window_forward(WindowHandle window);

}  // namespace pelnix::platform
