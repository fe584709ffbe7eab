#include "desktop/shell/instance_guard.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "core/util/sha256.hpp"

namespace pelnix::shell {

std::string main_window_class(std::string_view canonical_path) {
  return "Pelnix.Main." + sha256_hex(canonical_path);
}

InstanceGuardSeams platform_instance_guard_seams() {
  return {
      .find_window = [](std::string_view cls) { return platform::find_window_by_class(cls); },
      // Whether the holder reacts is its business; the hand-off happens either way.
      .bring_forward = [](platform::WindowHandle w) { platform::request_window_forward(w); },
      .pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); },
  };
}

Result<InstanceGuardOutcome> acquire_instance_lock(const std::filesystem::path& data_dir,
                                                   const InstanceGuardSeams& seams) {
  // Every spelling of one directory (relative, through links) must give one class name.
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(data_dir, ec);
  if (ec) {
    return fail("Could not resolve the data directory " + data_dir.string() + ": " + ec.message() +
                ".");
  }
  std::string window_class = main_window_class(canonical.string());
  std::filesystem::path lock_path = canonical / "instance.lock";

  for (int attempt = 1; attempt <= kInstanceLockAttempts; ++attempt) {
    auto lock = platform::FileLock::try_lock(lock_path);
    if (lock) return InstanceLock{std::move(*lock), std::move(window_class)};
    if (lock.error() != std::errc::resource_unavailable_try_again) {
      return fail("Could not lock " + lock_path.string() + ": " + lock.error().message() + ".");
    }
    // The holder may still be setting up and have no window yet; the next attempt looks again.
    if (auto window = seams.find_window(window_class)) {
      seams.bring_forward(*window);
      return HandOff{};
    }
    if (attempt < kInstanceLockAttempts) seams.pause();
  }
  return fail(std::string(kInstanceInUse));
}

}  // namespace pelnix::shell
