#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "core/runtime/asio.hpp"

namespace pelnix::runtime {

class AsyncSemaphore;

// Permits held from an AsyncSemaphore, given back when this is destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(o.sem_), count_(o.count_) {
    o.sem_ = nullptr;
  }
  // Boost.Asio throws here only for an empty executor; every waiter hands in its own.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~SemaphorePermit() { release(); }

  void release();
  bool held() const { return sem_ != nullptr; }

 private:
  friend class AsyncSemaphore;
  SemaphorePermit(AsyncSemaphore* sem, std::size_t count) : sem_(sem), count_(count) {}
  AsyncSemaphore* sem_ = nullptr;
  std::size_t count_ = 0;
};

// A counting semaphore whose waiters are served strictly first come, first served: a waiter that
// needs more permits than are free holds back everyone behind it, so nobody starves. A waiter
// whose task is cancelled leaves the queue without taking anything.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore();

  awaitable<SemaphorePermit> acquire(std::size_t count = 1);
  // Takes permits only when they are free and nobody is queued.
  SemaphorePermit try_acquire(std::size_t count = 1);

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  friend class SemaphorePermit;
  struct Waiter {
    std::uint64_t id;
    std::size_t count;
    Executor executor;  // the waiting coroutine's, where its handler must run
    std::move_only_function<void(boost::system::error_code)> handler;
  };
  struct CancelHandler;

  // Queues for `count` permits; completes once they are this waiter's. Not a coroutine (see
  // asio.hpp on async_initiate).
  awaitable<void> wait_for(std::size_t count);
  void release(std::size_t count);
  void cancel_waiter(std::uint64_t id);
  // Pops every waiter that can now be served; the caller completes them outside the lock.
  std::list<Waiter> take_ready_locked();
  static void complete(Waiter w, boost::system::error_code ec);

  mutable std::mutex mutex_;
  std::size_t available_;
  std::uint64_t next_id_ = 0;
  std::list<Waiter> queue_;
};

}  // namespace pelnix::runtime
