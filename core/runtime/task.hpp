#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "core/runtime/asio.hpp"

namespace pelnix::runtime {

// A handle on a spawned task that can abort it and wait for it to end. Ordinary command tasks
// are spawned without one; the session's background task keeps one so sign-out can abort it and
// wait until it has released everything it held.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop: its current or next asynchronous wait fails with operation_aborted.
  // Safe from any thread; does nothing once the task has finished.
  void abort() const;
  // Completes once the task has finished, whether it ran to its end or was aborted. The handle
  // must be valid.
  awaitable<void> wait() const;
  awaitable<void> abort_and_wait() const {
    abort();
    co_await wait();
  }
  bool finished() const;
  bool valid() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn(const Executor&, awaitable<void>);
  struct State;
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Starts `body` on its own strand of `executor`. An exception other than the one an abort
// causes is a programming fault and is rethrown from the run time's worker.
TaskHandle spawn(const Executor& executor, awaitable<void> body);

// Lets the work already queued on the calling task's executor run before the task goes on. A
// loop whose waits find their data ready completes them without suspending, and would otherwise
// keep its thread to itself until it runs dry.
awaitable<void> yield_turn();

// Calls `f` and awaits the coroutine it returns, keeping `f` (and so a lambda's captures) alive
// for as long as that coroutine runs. A lambda coroutine called in place would leave its frame
// pointing at a closure that died at the end of the full-expression.
template <class F>
auto call_keeping(F f) -> decltype(f()) {
  co_return co_await f();
}

// spawn() for a callable that returns awaitable<void>, such as a capturing lambda coroutine.
template <class F>
  requires std::is_invocable_r_v<awaitable<void>, F&>
TaskHandle spawn(const Executor& executor, F f) {
  return spawn(executor, call_keeping(std::move(f)));
}

}  // namespace pelnix::runtime
