/*
 * Tests spawned tasks through their handles, covering abort, waiting, normal completion and a
 * handle that outlives its Runtime, and then the passing of blocking work to a thread pool and
 * back. Most tests share a coroutine that records its progress in an atomic and sleeps for an
 * hour. They poll that value to know the task has started, then abort it and check that it never
 * reached its end.
 */
#include "core/runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "test_support.hpp"

namespace pelnix::runtime {
namespace {

using testing::eventually;
using testing::run_sync;

// Sets stage to 1 on starting and to 2 only after the full hour, so a value below 2 proves that
// the wait was cut short. The counter is held by reference and must outlive the task.
awaitable<void> sleep_long(std::atomic<int>& stage) {
  stage = 1;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
  stage = 2;  // never reached when aborted
}

TEST(Task, AbortEndsAWaitAndWaitReturns) {
  Runtime rt(2);
  std::atomic<int> stage{0};
  TaskHandle h = spawn(rt.executor(), sleep_long(stage));
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  EXPECT_FALSE(h.finished());
  run_sync(rt.executor(), h.abort_and_wait());
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(stage.load(), 1);
  // Waiting again, or aborting a finished task, is harmless.
  h.abort();
  run_sync(rt.executor(), h.wait());
}

TEST(Task, AbortBeforeTheTaskFirstRuns) {
  Runtime rt(1);
  // Hold the only worker so the task cannot start before the abort.
  std::promise<void> gate;
  asio::post(rt.executor(), [f = gate.get_future().share()] { f.wait(); });
  std::atomic<int> stage{0};
  TaskHandle h = spawn(rt.executor(), sleep_long(stage));
  h.abort();
  gate.set_value();
  run_sync(rt.executor(), h.wait());
  // Both 0 and 1 are accepted: the abort may take effect before the body runs or at its first
  // wait.
  EXPECT_LT(stage.load(), 2);
}

TEST(Task, ManyWaitersAllWake) {
  Runtime rt(4);
  std::atomic<int> stage{0};
  TaskHandle h = spawn(rt.executor(), sleep_long(stage));
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  std::atomic<int> woke{0};
  std::vector<TaskHandle> waiters;
  for (int i = 0; i < 20; ++i)
    waiters.push_back(spawn(rt.executor(), [&]() -> awaitable<void> {
      co_await h.wait();
      ++woke;
    }));
  // Some waiters may not have reached their wait yet. They must still be counted, because waiting
  // on a finished task returns as well.
  h.abort();
  for (auto& w : waiters) run_sync(rt.executor(), w.wait());
  EXPECT_EQ(woke.load(), 20);
}

TEST(Task, RunsToItsEnd) {
  Runtime rt(2);
  std::atomic<bool> ran{false};
  TaskHandle h = spawn(rt.executor(), [&]() -> awaitable<void> {
    ran = true;
    co_return;
  });
  run_sync(rt.executor(), h.wait());
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(h.finished());
}

// The state may keep the handle of a task after the run time has gone: the handle then does
// nothing, and neither do the waits left on it.
TEST(Task, AHandleMayOutliveTheRunTime) {
  // The counters and the handle are declared outside the block, so they are still alive while the
  // Runtime is destroyed with both tasks suspended.
  std::atomic<int> stage{0}, waiting{0};
  TaskHandle h;
  {
    Runtime rt(2);
    h = spawn(rt.executor(), sleep_long(stage));
    ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
    asio::co_spawn(
        rt.executor(),
        [](TaskHandle h, std::atomic<int>& waiting) -> awaitable<void> {
          // The handle is a parameter, so its copy lives in the coroutine frame. A captured one
          // would go with the temporary lambda at the end of the statement.
          ++waiting;
          co_await h.wait();
        }(h, waiting),
        asio::detached);
    ASSERT_TRUE(eventually([&] { return waiting.load() == 1; }));
  }
  EXPECT_TRUE(h.finished());
  h.abort();
  h = TaskHandle();
  EXPECT_EQ(stage.load(), 1);
}

TEST(Runtime, BlockingWorkResumesOnTheCallersExecutor) {
  Runtime rt(2);
  auto strand = rt.make_strand();
  auto result = run_sync(strand, [&]() -> awaitable<std::pair<int, bool>> {
    int v = co_await run_blocking(rt.blocking_pool(), [] { return 41 + 1; });
    auto ex = co_await asio::this_coro::executor;
    co_return std::pair{v, ex == strand};
  });
  EXPECT_EQ(result.first, 42);
  EXPECT_TRUE(result.second);
  // The exception is thrown on a pool thread, carried back through the awaiting coroutine, and
  // rethrown by the future inside run_sync.
  EXPECT_THROW(run_sync(rt.executor(),
                        run_blocking(rt.blocking_pool(),
                                     []() -> int { throw std::runtime_error("decode failed"); })),
               std::runtime_error);
}

}  // namespace
}  // namespace pelnix::runtime
