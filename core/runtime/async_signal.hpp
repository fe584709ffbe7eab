#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "core/runtime/asio.hpp"

namespace pelnix::runtime {

// A wake-up for coroutines that wait on state kept elsewhere, like a condition variable. The
// waiter reads generation() while it still holds the state's lock, releases it, and waits for a
// change of generation; a notify() that came in between is therefore never lost.
class AsyncSignal {
 public:
  AsyncSignal() = default;
  AsyncSignal(const AsyncSignal&) = delete;
  AsyncSignal& operator=(const AsyncSignal&) = delete;

  std::uint64_t generation() const;
  // Completes once the generation is no longer `seen`, at once when it already differs. An
  // abort of the waiting task ends it with operation_aborted.
  awaitable<void> wait_change(std::uint64_t seen);
  // Moves the generation on and wakes every waiter.
  void notify();

 private:
  struct Waiter {
    std::uint64_t id;
    Executor executor;
    std::move_only_function<void(boost::system::error_code)> handler;
  };
  struct CancelHandler;
  void cancel_waiter(std::uint64_t id);
  static void complete(Waiter w, boost::system::error_code ec);

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_id_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace pelnix::runtime
