#include "core/runtime/async_signal.hpp"

#include <boost/asio/error.hpp>

namespace pelnix::runtime {

struct AsyncSignal::CancelHandler {
  AsyncSignal* signal;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none)
      signal->cancel_waiter(id);
  }
};

std::uint64_t AsyncSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

awaitable<void> AsyncSignal::wait_change(std::uint64_t seen) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [this, seen](auto handler) {
        std::unique_lock lock(mutex_);
        Executor ex = asio::get_associated_executor(handler);
        if (generation_ != seen) {
          lock.unlock();
          complete(Waiter{0, std::move(ex), std::move(handler)}, {});
          return;
        }
        const std::uint64_t id = next_id_++;
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Emplacing under the lock is safe: the cancel handler takes the lock only when it runs,
        // on the waiting task's own executor, never from inside emplace.
        if (slot.is_connected()) slot.template emplace<CancelHandler>(this, id);
        // The slot is cleared before the waiter resumes, so a later abort of the task can no
        // longer reach this signal, which may be gone by then.
        auto resume = [handler = std::move(handler)](boost::system::error_code ec) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.clear();
          std::move(handler)(ec);
        };
        waiters_.push_back(Waiter{id, std::move(ex), std::move(resume)});
      },
      asio::use_awaitable);
}

void AsyncSignal::notify() {
  std::list<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    woken.swap(waiters_);
  }
  for (auto& w : woken) complete(std::move(w), {});
}

void AsyncSignal::cancel_waiter(std::uint64_t id) {
  std::list<Waiter> cancelled;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        cancelled.splice(cancelled.end(), waiters_, it);
        break;
      }
    }
  }
  for (auto& w : cancelled) complete(std::move(w), asio::error::operation_aborted);
}

void AsyncSignal::complete(Waiter w, boost::system::error_code ec) {
  asio::post(w.executor, [h = std::move(w.handler), ec]() mutable { h(ec); });
}

}  // namespace pelnix::runtime
