#pragma once

#include "core/runtime/async_semaphore.hpp"

namespace pelnix::runtime {

using AsyncLock = SemaphorePermit;

// A mutex that may be held across waits. Lockers are served in arrival order; the unlocking side
// hands the lock straight to the next waiter, so no late-comer can barge in.
class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}
  awaitable<AsyncLock> lock() { return sem_.acquire(1); }
  AsyncLock try_lock() { return sem_.try_acquire(1); }
  bool locked() const { return sem_.available() == 0; }
  std::size_t waiting() const { return sem_.waiting(); }

 private:
  AsyncSemaphore sem_;
};

}  // namespace pelnix::runtime
