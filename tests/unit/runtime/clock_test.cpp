/*
 * Moves a manual clock by hand to test sleeps of up to an hour without waiting for them, and
 * compares the system clock with the machine's own. The tests with a spawned sleeper wait until
 * sleepers() counts it before they advance or abort, since a sleep begun after the advance would
 * get a later deadline.
 */
#include "core/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/runtime/task.hpp"
#include "test_support.hpp"

namespace pelnix::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_sync;

TEST(ManualClock, SleepersWakeOnlyWhenTimeReachesTheirDeadline) {
  Runtime rt(2);
  ManualClock clock(1'000);
  std::atomic<int> woke_short{0}, woke_long{0};
  TaskHandle a = spawn(rt.executor(), [&]() -> awaitable<void> {
    co_await clock.sleep_for(100ms);
    woke_short = 1;
  });
  TaskHandle b = spawn(rt.executor(), [&]() -> awaitable<void> {
    co_await clock.sleep_for(300ms);
    woke_long = 1;
  });
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  // The clock started at 1000 ms, so the deadlines are 1100 and 1300. At 1099 both still sleep;
  // one more millisecond wakes the first alone.
  clock.advance(99ms);
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(1ms);
  run_sync(rt.executor(), a.wait());
  EXPECT_EQ(woke_short.load(), 1);
  EXPECT_EQ(woke_long.load(), 0);
  EXPECT_EQ(clock.unix_millis(), 1'100);
  clock.advance(1s);
  run_sync(rt.executor(), b.wait());
  EXPECT_EQ(woke_long.load(), 1);
}

TEST(ManualClock, AbortEndsASleep) {
  Runtime rt(2);
  ManualClock clock;
  std::atomic<bool> woke{false};
  TaskHandle a = spawn(rt.executor(), [&]() -> awaitable<void> {
    co_await clock.sleep_for(1h);
    woke = true;
  });
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  run_sync(rt.executor(), a.abort_and_wait());
  EXPECT_FALSE(woke.load());
}

TEST(ManualClock, PastDeadlineReturnsAtOnce) {
  Runtime rt(1);
  ManualClock clock;
  // Nothing advances this clock, so a sleep that waited here would block run_sync for good.
  run_sync(rt.executor(), clock.sleep_until(clock.now() - 1ms));
  run_sync(rt.executor(), clock.sleep_for(0ms));
}

TEST(SystemClock, ReadsTheMachineClock) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto ms = system_clock().unix_millis();
  EXPECT_GE(ms, before);
  EXPECT_LT(ms - before, 5'000);
}

}  // namespace
}  // namespace pelnix::runtime
