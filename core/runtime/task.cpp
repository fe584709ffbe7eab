#include "core/runtime/task.hpp"

#include <boost/system/system_error.hpp>
#include <functional>

namespace pelnix::runtime {

struct TaskHandle::State {
  Executor strand;
  asio::cancellation_signal signal;  // touched only on `strand`
  std::mutex mutex;
  bool done = false;
  bool abort_requested = false;
  struct Waiter {
    Executor executor;
    std::move_only_function<void()> handler;
  };
  std::vector<Waiter> waiters;

  void finish() {
    std::vector<Waiter> ready;
    {
      std::lock_guard lock(mutex);
      done = true;
      ready.swap(waiters);
    }
    for (auto& w : ready) asio::post(w.executor, [h = std::move(w.handler)]() mutable { h(); });
  }
};

TaskHandle spawn(Executor executor, awaitable<void> body) {
  auto state = std::make_shared<TaskHandle::State>();
  state->strand = asio::make_strand(executor);
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   state->finish();
                   if (!e) return;
                   bool aborted;
                   {
                     std::lock_guard lock(state->mutex);
                     aborted = state->abort_requested;
                   }
                   if (aborted) return;  // the abort's operation_aborted, or whatever unwinding raised
                   std::rethrow_exception(e);
                 }));
  return TaskHandle(std::move(state));
}

void TaskHandle::abort() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
    state_->abort_requested = true;
  }
  // The signal may only be emitted on the task's own strand.
  asio::dispatch(state_->strand, [s = state_] {
    bool done;
    {
      std::lock_guard lock(s->mutex);
      done = s->done;
    }
    if (!done) s->signal.emit(asio::cancellation_type::terminal);
  });
}

awaitable<void> TaskHandle::wait() const {
  // Not a coroutine: the initiation owns a reference to the state for as long as it is pending.
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [s = state_](auto handler) {
        Executor ex = asio::get_associated_executor(handler);
        std::unique_lock lock(s->mutex);
        if (s->done) {
          lock.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        s->waiters.push_back({std::move(ex), std::move(handler)});
      },
      asio::use_awaitable);
}

awaitable<void> yield_turn() {
  // A plain function: g++ 12 mishandles async_initiate inside a coroutine body (asio.hpp).
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [](auto handler) {
        Executor ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
      },
      asio::use_awaitable);
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

}  // namespace pelnix::runtime
