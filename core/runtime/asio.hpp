#pragma once

// The one place the run time's Asio headers come from. Include it only where coroutines or
// executors are needed; it costs seconds of compile time per file.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

// Four pitfalls of this tool chain shape the run time's code:
// - g++ 12 destroys the initiation object of an asio::async_initiate call made directly inside a
//   coroutine body twice. Call async_initiate only from a plain function that returns its
//   awaitable, and co_await that.
// - Boost 1.81's any_completion_handler loses the handler's cancellation slot, so a waiter stored
//   in one can never be cancelled. Waiters are stored in std::move_only_function instead.
// - A lambda coroutine invoked in place outlives its closure; use call_keeping() (task.hpp).
// - g++ 12 can destroy temporaries built in the arguments of a co_awaited call twice (an aggregate
//   built in braces inside a nested call, say). Build such arguments in named locals first.

namespace pelnix::runtime {

namespace asio = boost::asio;
using asio::awaitable;
using Executor = asio::any_io_executor;

}  // namespace pelnix::runtime
