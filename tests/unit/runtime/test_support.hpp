#pragma once

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/runtime/runtime.hpp"
#include "core/runtime/task.hpp"

namespace pelnix::runtime::testing {

// Runs a coroutine on `ex` and blocks the test thread for its result.
template <class T>
T run_sync(Executor ex, awaitable<T> a) {
  return asio::co_spawn(ex, std::move(a), asio::use_future).get();
}

template <class F>
  requires std::is_invocable_v<F&>
auto run_sync(Executor ex, F f) {
  return asio::co_spawn(ex, call_keeping(std::move(f)), asio::use_future).get();
}

// Spins until `done` holds; fails the test after a generous bound instead of hanging.
inline bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Hands control back to the executor once, so other tasks interleave.
inline awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace pelnix::runtime::testing
