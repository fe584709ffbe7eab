#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/util/error.hpp"
#include "platform/file_lock.hpp"
#include "platform/window_lookup.hpp"

namespace pelnix::shell {

inline constexpr int kInstanceLockAttempts = 40;
inline constexpr std::string_view kInstanceInUse =
    "Another Pelnix instance is already using this data directory.";

// "Pelnix.Main." and the lower-case hexadecimal SHA-256 of the canonical path's text: the class
// of the main window, by which a second start finds the first.
std::string main_window_class(std::string_view canonical_path);

// The held "instance.lock"; it lasts as long as this object, which the shell keeps until exit.
struct InstanceLock {
  platform::FileLock file;
  std::string window_class;  // the class the main window is created under
};

// Another process holds the directory and its main window was asked to come forward.
struct HandOff {};

using InstanceGuardOutcome = std::variant<InstanceLock, HandOff>;

// The guard's contact with the world, replaceable in tests.
struct InstanceGuardSeams {
  std::function<std::optional<platform::WindowHandle>(std::string_view window_class)> find_window;
  std::function<void(platform::WindowHandle)> bring_forward;
  std::function<void()> pause;  // between attempts
};

// The platform's window lookup and 50 ms pauses.
InstanceGuardSeams platform_instance_guard_seams();

// Takes the exclusive lock on "instance.lock" in the canonical data directory, or hands off to
// the holder once its main window shows up; fails after kInstanceLockAttempts attempts with
// neither. Blocks the calling thread for up to about two seconds.
Result<InstanceGuardOutcome> acquire_instance_lock(const std::filesystem::path& data_dir,
                                                   const InstanceGuardSeams& seams);

}  // namespace pelnix::shell
