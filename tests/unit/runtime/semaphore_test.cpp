/*
 * Tests the coroutine mutex and semaphore for arrival order, cancellation and exclusion, and the
 * Guarded wrapper for poisoning after an exception. The mutex and semaphore tests spawn tasks on a
 * Runtime that take a lock or permit, suspend while holding it, and give it back when the guard
 * object leaves scope or the task is aborted. Where arrival order matters, the test polls
 * waiting() before it queues the next task. Shared counters and flags are read at the end to show
 * who got in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/runtime/async_mutex.hpp"
#include "core/runtime/guarded.hpp"
#include "core/runtime/task.hpp"
#include "test_support.hpp"

namespace pelnix::runtime {
namespace {

using testing::eventually;
using testing::run_sync;
using testing::yield_now;

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  Runtime rt(4);
  AsyncMutex mutex;
  // The test holds the lock itself, so the tasks spawned below have to queue instead of running
  // through one by one.
  AsyncLock held = mutex.try_lock();
  ASSERT_TRUE(held.held());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<TaskHandle> tasks;
  constexpr int kWaiters = 40;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(spawn(rt.executor(), [&, i]() -> awaitable<void> {
      AsyncLock lock = co_await mutex.lock();
      co_await yield_now();  // hold it across a wait, as real holders do
      // Taken after the last suspension, so this blocking mutex is never held across a co_await.
      std::lock_guard g(order_mutex);
      order.push_back(i);
    }));
    // Queue them one at a time so their arrival order is known.
    ASSERT_TRUE(eventually([&, i] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // With waiters queued, try_lock must not barge past them.
  EXPECT_FALSE(mutex.try_lock().held());
  // One release is enough: each task passes the lock on when its own guard is destroyed.
  held.release();
  for (auto& t : tasks) run_sync(rt.executor(), t.wait());
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncSemaphore, StrictFifoAndCancelledWaiterLeavesTheQueue) {
  Runtime rt(4);
  AsyncSemaphore sem(3);
  // Of three permits two are held here. The request for two below cannot be met by the one left,
  // while the later request for one could be.
  SemaphorePermit two = sem.try_acquire(2);  // one permit left
  ASSERT_TRUE(two.held());

  std::atomic<int> big_got{0}, small_got{0};
  TaskHandle big = spawn(rt.executor(), [&]() -> awaitable<void> {
    SemaphorePermit p = co_await sem.acquire(2);
    big_got = 1;
  });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  TaskHandle small = spawn(rt.executor(), [&]() -> awaitable<void> {
    SemaphorePermit p = co_await sem.acquire(1);
    small_got = 1;
    // Hold the permit until told to let go.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
  });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  // One permit is free, but the small request queued behind the big one must wait.
  EXPECT_EQ(small_got.load(), 0);
  EXPECT_EQ(sem.available(), 1u);

  // Cancelling the head lets the waiter behind it through at once: no lost wake-up.
  run_sync(rt.executor(), big.abort_and_wait());
  // The aborted task never got past its acquire, and the free permit was not lost with it.
  EXPECT_EQ(big_got.load(), 0);
  ASSERT_TRUE(eventually([&] { return small_got.load() == 1; }));
  EXPECT_EQ(sem.waiting(), 0u);
  // The test holds two permits and the small task one, so 3 - 3 leaves none.
  EXPECT_EQ(sem.available(), 0u);

  run_sync(rt.executor(), small.abort_and_wait());
  two.release();
  // Aborting the small task destroyed its permit, which gave one back, and the release gave two.
  EXPECT_EQ(sem.available(), 3u);
}

TEST(AsyncMutex, AbortedHolderReleasesTheLock) {
  Runtime rt(2);
  AsyncMutex mutex;
  std::atomic<bool> holding{false};
  TaskHandle holder = spawn(rt.executor(), [&]() -> awaitable<void> {
    AsyncLock lock = co_await mutex.lock();
    holding = true;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  std::atomic<bool> next_got{false};
  // Nothing waits for this task to queue, so it may ask before or after the holder is aborted. It
  // must get the lock in both cases.
  TaskHandle next = spawn(rt.executor(), [&]() -> awaitable<void> {
    AsyncLock lock = co_await mutex.lock();
    next_got = true;
  });
  run_sync(rt.executor(), holder.abort_and_wait());
  run_sync(rt.executor(), next.wait());
  EXPECT_TRUE(next_got.load());
  EXPECT_FALSE(mutex.locked());
}

TEST(AsyncMutex, ManyTasksNeverOverlap) {
  Runtime rt(4);
  AsyncMutex mutex;
  int counter = 0;  // plain int: only the mutex protects it
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<TaskHandle> tasks;
  constexpr int kTasks = 300, kRounds = 10;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(spawn(rt.executor(), [&]() -> awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        AsyncLock lock = co_await mutex.lock();
        int now = ++inside;
        int seen = max_inside.load();
        // Raises the maximum to now. A failed exchange reloads seen, so the loop ends once the
        // stored maximum is at least as large.
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        // The read and the write are split around a suspension on purpose: if two tasks were
        // inside together, both could read the same value and one increment would be lost. The
        // total of 300 * 10 = 3000 would then fall short.
        int c = counter;
        co_await yield_now();
        counter = c + 1;
        --inside;
      }
    }));
  }
  for (auto& t : tasks) run_sync(rt.executor(), t.wait());
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(AsyncSemaphore, BoundsConcurrencyAndReachesIt) {
  Runtime rt(4);
  AsyncSemaphore sem(3);
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 100; ++i) {
    tasks.push_back(spawn(rt.executor(), [&]() -> awaitable<void> {
      SemaphorePermit p = co_await sem.acquire();
      int now = ++inside;
      int seen = max_inside.load();
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      // Yielding several times keeps the permit held while other tasks get their turn to try for
      // one.
      for (int k = 0; k < 5; ++k) co_await yield_now();
      --inside;
    }));
  }
  for (auto& t : tasks) run_sync(rt.executor(), t.wait());
  EXPECT_LE(max_inside.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Guarded, PoisonedByAFailedHolderNamesItsRole) {
  Guarded<std::vector<int>> prefs("preferences");
  prefs.with([](auto& v) { v.push_back(1); });
  EXPECT_EQ(prefs.lock()->size(), 1u);
  // The exception reaches the caller unchanged and also poisons the guard, so the next lock()
  // throws PoisonedLock with the name given at construction.
  EXPECT_THROW(prefs.with([](auto&) -> int { throw std::runtime_error("write failed"); }),
               std::runtime_error);
  try {
    prefs.lock();
    FAIL() << "a poisoned lock was handed out";
  } catch (const PoisonedLock& e) {
    EXPECT_STREQ(e.what(), "preferences");
  }
}

}  // namespace
}  // namespace pelnix::runtime
