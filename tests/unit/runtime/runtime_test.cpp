#include "core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "core/runtime/stack_wipe.hpp"
#include "core/runtime/task.hpp"
#include "core/util/hex.hpp"
#include "core/util/own_memory.hpp"
#include "core/util/random.hpp"
#include "core/util/secure_zero.hpp"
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

// Copies the secret into a buffer of its own frame, as a library formatting a header line might,
// and returns: the copy stays in the dead frame. It lies at the frame's deep end, beneath what
// the worker's own calls reach once the handler is over.
__attribute__((noinline)) void leave_on_stack(const std::string& secret) {
  char frame[16 * 1024];
  std::memcpy(frame, secret.data(), secret.size());
  asm volatile("" : : "r"(frame) : "memory");  // the copy is made and kept
}

// What a handler's calls left in their dead frames goes once it asks, and only then: the wipe
// comes after the handlers already queued, from the level the worker runs them from.
TEST(Runtime, WhatAHandlersCallsLeftOnTheStackIsWipedOnceAsked) {
  std::vector<std::uint8_t> bytes(32);
  random_bytes(bytes);
  std::string secret = to_hex(bytes);
  const std::string search =
      to_hex({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
  secure_zero(bytes.data(), bytes.size());
  Runtime rt(1);
  const Executor ex = rt.executor();
  asio::post(ex, asio::use_future([&] { leave_on_stack(secret); })).get();
  secure_clear(secret);
  auto left = find_in_own_memory(search).value();
  ASSERT_FALSE(left.empty()) << "the dead frames hold the copy";
  for (const MemoryCopy& copy : left)
    EXPECT_NE(copy.thread.find("pelnix-worker"), std::string::npos) << describe(copy);

  asio::post(ex, asio::use_future([] { wipe_stack_soon(); })).get();
  asio::post(ex, asio::use_future([] {})).get();  // the wipe came before this
  left = find_in_own_memory(search).value();
  EXPECT_TRUE(left.empty()) << describe(left.front());
}

}  // namespace
}  // namespace pelnix::runtime
