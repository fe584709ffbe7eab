#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/runtime/asio.hpp"

namespace pelnix::runtime {

// The asynchronous run time: one worker thread per processor, each serving an io_context of its
// own, and a separate pool for blocking work (file dialogs, image decoding, staging, zipping,
// publishing) so that such work never holds up a worker.
//
// A worker waits on the sockets and timers of its own context and runs what they complete
// itself: a task whose request it sent gets its answer on the same thread, with no other thread
// woken. (Where all workers share one context, whichever worker sees a readiness hands the
// reactor to another before it runs the handler, which costs a wake-up per completion.) New work
// is spread: each call of executor() names the next worker's context.
class Runtime {
 public:
  // 0 workers means one per processor.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);
  ~Runtime();  // stops, then destroys the work left pending
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // One worker's executor, the next worker's on each call.
  Executor executor();
  // A fresh strand on one worker: work posted to it runs in order, one piece at a time.
  Executor make_strand() { return asio::make_strand(executor()); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // True on the thread of one of this run time's workers.
  bool on_worker() const;

  // Stops and joins every thread; the work left pending stays until drop_pending or until the run
  // time goes. Called by the destructor.
  void stop();
  // Once stopped: destroys the work left pending, the frames of the tasks that never finished
  // among it, whose locals then let go of what they held (a lock, a permit). The owner of what
  // those tasks use calls it before that goes; the contexts stay, for the objects of theirs that
  // go later (timers, strands), until the run time goes. Called by the destructor.
  void drop_pending();

 private:
  struct Worker;
  // The blocking pool, whose pending work can be dropped while the workers' contexts stand.
  struct BlockingPool : asio::thread_pool {
    using asio::execution_context::shutdown;
    using asio::thread_pool::thread_pool;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
  BlockingPool blocking_;
};

namespace detail {

template <class F>
using BlockingValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                         std::invoke_result_t<F&>>;

// The asynchronous operation behind run_blocking; a plain function, not a coroutine.
template <class F>
awaitable<std::optional<BlockingValue<F>>> start_blocking(asio::thread_pool& pool, F f) {
  using Value = BlockingValue<F>;
  return asio::async_initiate<decltype(asio::use_awaitable),
                              void(std::exception_ptr, std::optional<Value>)>(
      [&pool](auto handler, F f) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [ex, f = std::move(f), handler = std::move(handler)]() mutable {
          std::exception_ptr error;
          std::optional<Value> value;
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
              f();
              value.emplace();
            } else {
              value.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          asio::dispatch(ex,
                         [handler = std::move(handler), error, value = std::move(value)]() mutable {
                           std::move(handler)(error, std::move(value));
                         });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace detail

// Runs `f` on the blocking pool and resumes the calling coroutine on its own executor with the
// result. The work is not cancellable once started; an exception from `f` is rethrown here.
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> awaitable<std::invoke_result_t<F&>> {
  auto value = co_await detail::start_blocking(pool, std::move(f));
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>)
    co_return;
  else
    co_return std::move(*value);
}

}  // namespace pelnix::runtime
