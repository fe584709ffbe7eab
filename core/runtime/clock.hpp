#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/runtime/asio.hpp"

namespace pelnix::runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Where every time reading and every sleep comes from, so tests can move time instead of
// waiting for it.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in milliseconds since the Unix epoch.
  virtual std::int64_t unix_millis() const = 0;
  // Monotonic time for intervals and deadlines.
  virtual TimePoint now() const = 0;
  // Completes once now() has reached `deadline`; an abort of the task ends it with
  // operation_aborted like any other wait.
  virtual awaitable<void> sleep_until(TimePoint deadline) = 0;

  awaitable<void> sleep_for(Duration d) { return sleep_until(now() + d); }
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  std::int64_t unix_millis() const override;
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  awaitable<void> sleep_until(TimePoint deadline) override;
};

// The process-wide system clock.
Clock& system_clock();

// A clock that stands still until a test advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_millis = 1'700'000'000'000);

  std::int64_t unix_millis() const override;
  TimePoint now() const override;
  awaitable<void> sleep_until(TimePoint deadline) override;

  // Moves both clocks forward and wakes every sleeper whose deadline has come.
  void advance(Duration d);
  // Sets the wall clock alone, as when the user changes the system time.
  void set_unix_millis(std::int64_t ms);
  // How many tasks are sleeping on this clock right now.
  std::size_t sleepers() const;

 private:
  struct Sleeper;
  mutable std::mutex mutex_;
  std::int64_t unix_ms_;
  TimePoint now_;
  std::vector<std::weak_ptr<Sleeper>> sleepers_;
};

}  // namespace pelnix::runtime
