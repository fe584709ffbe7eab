#pragma once

// What the shell needs of the application state (Desktop) for window events and the exit task.
// Free of GTK so that the state's side includes it cheaply. The shell calls every member on the
// GTK main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/util/uuid.hpp"

namespace pelnix::records {
enum class CloseAction : std::uint8_t;  // core/records/desktop_settings.hpp
}

namespace pelnix::shell {

using records::CloseAction;

// A single item dropped on the main window, kept for a later share.
struct DroppedItem {
  Uuid ticket;
  std::filesystem::path path;  // as the drop gave it
};

class ShellHost {
 public:
  virtual ~ShellHost() = default;

  // The stored close action; none while the user has not chosen. Answers exit when the
  // preferences failed to load.
  virtual std::optional<CloseAction> close_action() = 0;

  // Replaces the held dropped item (under the "drop state" lock).
  virtual void store_dropped_item(DroppedItem item) = 0;

  // The body of the exit task: stop the private-chat runtime (waiting at most about 500 ms for
  // it), then call `done` exactly once, from any thread. The shell ends the process after that.
  virtual void stop_private_runtime(std::move_only_function<void()> done) = 0;
};

}  // namespace pelnix::shell
