#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/runtime/asio.hpp"

namespace pelnix::runtime {

// The asynchronous run time: an io_context served by one worker thread per processor, and a
// separate pool for blocking work (file dialogs, image decoding, staging, zipping, publishing)
// so that such work never holds up a worker.
class Runtime {
 public:
  // 0 workers means one per processor.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);
  ~Runtime();  // stops and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return context_.get_executor(); }
  // A fresh strand: work posted to it never runs on two threads at once.
  Executor make_strand() { return asio::make_strand(context_); }
  asio::io_context& context() { return context_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops the workers; pending work is dropped. Called by the destructor.
  void stop();

 private:
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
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
          asio::dispatch(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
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
