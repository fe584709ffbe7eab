#pragma once

// The shell's window questions as the run time's tasks ask them: the question goes to the
// shell, and the task waits without holding its worker, then goes on on its own executor (its
// strand) with the answer. A question the shell has not answered within kShellAnswerLimit, or
// that it dropped while closing, gets the unanswered value named with each function. An abort
// of the asking task ends the wait with operation_aborted.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/runtime/asio.hpp"
#include "core/util/error.hpp"
#include "desktop/shell/face/page_windows.hpp"

namespace pelnix::desktop {

// The shell answers from its main thread, which may be busy with other work meanwhile.
inline constexpr auto kShellAnswerLimit = std::chrono::seconds(2);

// Unanswered: none.
runtime::awaitable<shell::WindowState> ask_window_state(shell::PageWindows& app, std::string label);
runtime::awaitable<std::optional<shell::MonitorArea>> ask_window_monitor(shell::PageWindows& app,
                                                                         std::string label);
// Unanswered: a failure saying that the application is closing.
runtime::awaitable<Result<>> ask_open_popup_window(shell::PageWindows& app,
                                                   shell::PopupWindowSpec window);
runtime::awaitable<Result<>> ask_show_without_focus(shell::PageWindows& app, std::string label);
// Opening outside the page (PageWindows::open_link, open_file). Unanswered: a failure saying that
// the application is closing.
runtime::awaitable<Result<>> ask_open_link(shell::PageWindows& app, std::string url);
runtime::awaitable<Result<>> ask_open_file(shell::PageWindows& app, std::filesystem::path file,
                                           bool in_folder);

}  // namespace pelnix::desktop
