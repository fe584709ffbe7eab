#pragma once

#include <optional>
#include <utility>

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

namespace pelnix::runtime {

// A value behind an AsyncMutex, for slots held across waits (the signed-in client, the session's
// background task, the private runtime).
template <class T>
class AsyncGuarded {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncGuarded;
    Guard(AsyncLock lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncLock lock_;
    T* value_;
  };

  template <class... Args>
  explicit AsyncGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  awaitable<Guard> lock() {
    AsyncLock lock = co_await mutex_.lock();
    co_return Guard(std::move(lock), &value_);
  }
  // The value at once when nobody holds it or waits for it; none otherwise.
  std::optional<Guard> try_lock() {
    AsyncLock lock = mutex_.try_lock();
    if (!lock.held()) return std::nullopt;
    return Guard(std::move(lock), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace pelnix::runtime
