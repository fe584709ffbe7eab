#include "core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/runtime/task.hpp"
#include "test_support.hpp"

namespace pelnix::runtime {
namespace {

using testing::run_sync;

std::thread::id thread_of(Executor ex) {
  return run_sync(ex, []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
}

TEST(Runtime, WorkIsSpreadOverTheWorkersAndEachKeepsToItsOwnThread) {
  Runtime rt(3);
  std::vector<Executor> executors;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    executors.push_back(rt.executor());
    threads.insert(thread_of(executors.back()));
  }
  EXPECT_EQ(threads.size(), 3u);
  // What one worker's executor runs, it runs on that worker, strands included.
  for (const Executor& ex : executors) {
    const std::thread::id home = thread_of(ex);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(thread_of(ex), home);
    EXPECT_EQ(thread_of(asio::make_strand(ex)), home);
  }
  EXPECT_FALSE(rt.on_worker());
  EXPECT_TRUE(run_sync(executors[0], [&]() -> awaitable<bool> { co_return rt.on_worker(); }));
}

// A task still waiting when the run time goes may hold a timer of another worker: that worker's
// services must still stand when the waiting task is dropped, whichever worker goes first.
TEST(Runtime, ATaskLeftWaitingMayHoldAnotherWorkersTimer) {
  for (int order = 0; order < 2; ++order) {
    std::atomic<int> waiting{0};
    {
      Runtime rt(2);
      Executor first = rt.executor(), second = rt.executor();
      if (order == 1) std::swap(first, second);
      asio::co_spawn(
          first,
          [](Executor other, std::atomic<int>& waiting) -> awaitable<void> {
            asio::steady_timer theirs(other, std::chrono::hours(1));
            asio::steady_timer own(co_await asio::this_coro::executor, std::chrono::hours(1));
            ++waiting;
            co_await own.async_wait(asio::use_awaitable);
          }(second, waiting),
          asio::detached);
      ASSERT_TRUE(testing::eventually([&] { return waiting.load() == 1; }));
    }
  }
}

// Whatever is still pending when the run time goes is dropped while every context it may touch
// stands: a task waiting for blocking work queued behind other work, and chains of tasks each
// waiting for the next, whose frames go only as the one they wait for goes.
TEST(Runtime, WorkLeftPendingIsDroppedSafely) {
  for (int chain : {0, 1, 4}) {
    SCOPED_TRACE(chain);
    std::atomic<int> waiting{0};
    {
      Runtime rt(2, 1);
      // The one blocking thread is busy while the run time stops, so the second piece never starts.
      auto busy = [](asio::thread_pool& pool, std::atomic<int>& waiting) -> awaitable<void> {
        ++waiting;
        co_await run_blocking(pool,
                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
      };
      auto queued = [](asio::thread_pool& pool, std::atomic<int>& waiting) -> awaitable<void> {
        ++waiting;
        co_await run_blocking(pool, [] {});
      };
      asio::co_spawn(rt.executor(), busy(rt.blocking_pool(), waiting), asio::detached);
      ASSERT_TRUE(testing::eventually([&] { return waiting.load() == 1; }));
      asio::co_spawn(rt.executor(), queued(rt.blocking_pool(), waiting), asio::detached);
      ASSERT_TRUE(testing::eventually([&] { return waiting.load() == 2; }));
      TaskHandle last = spawn(rt.executor(), [](Executor other) -> awaitable<void> {
        asio::steady_timer t(other, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
      }(rt.executor()));
      for (int i = 0; i < chain; ++i) {
        last = spawn(rt.executor(), [](TaskHandle next, Executor other) -> awaitable<void> {
          asio::steady_timer theirs(other, std::chrono::hours(1));
          co_await next.wait();
        }(last, rt.executor()));
      }
    }
  }
}

}  // namespace
}  // namespace pelnix::runtime
