#include "core/runtime/async_semaphore.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>

namespace pelnix::runtime {

// Boost.Asio throws here only for an empty executor; every waiter hands in its own.
// NOLINTNEXTLINE(bugprone-exception-escape)
SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = o.sem_;
    count_ = o.count_;
    o.sem_ = nullptr;
  }
  return *this;
}

void SemaphorePermit::release() {
  if (sem_ != nullptr) {
    AsyncSemaphore* s = sem_;
    sem_ = nullptr;
    s->release(count_);
  }
}

// Runs on the waiting task's executor when that task is cancelled.
struct AsyncSemaphore::CancelHandler {
  AsyncSemaphore* sem;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none)
      sem->cancel_waiter(id);
  }
};

AsyncSemaphore::~AsyncSemaphore() {
  assert(queue_.empty() && "semaphore destroyed with waiters");
}

awaitable<SemaphorePermit> AsyncSemaphore::acquire(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && available_ >= count) {
      available_ -= count;
      co_return SemaphorePermit(this, count);
    }
  }
  co_await wait_for(count);
  co_return SemaphorePermit(this, count);
}

awaitable<void> AsyncSemaphore::wait_for(std::size_t count) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [this, count](auto handler) {
        // The slot is set up before the waiter is visible to other threads, which may serve it
        // (and clear the slot) as soon as it is queued.
        std::uint64_t id;
        {
          std::lock_guard lock(mutex_);
          id = next_id_++;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelHandler>(this, id);
        std::list<Waiter> ready;
        {
          std::lock_guard lock(mutex_);
          Executor ex = asio::get_associated_executor(handler);
          queue_.push_back(Waiter{id, count, std::move(ex), std::move(handler)});
          // Permits may have come free between the fast path and here.
          ready = take_ready_locked();
        }
        for (auto& w : ready) complete(std::move(w), {});
      },
      asio::use_awaitable);
}

SemaphorePermit AsyncSemaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(mutex_);
  if (queue_.empty() && available_ >= count) {
    available_ -= count;
    return SemaphorePermit(this, count);
  }
  return {};
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::list<AsyncSemaphore::Waiter> AsyncSemaphore::take_ready_locked() {
  std::list<Waiter> ready;
  while (!queue_.empty() && queue_.front().count <= available_) {
    available_ -= queue_.front().count;
    ready.splice(ready.end(), queue_, queue_.begin());
  }
  return ready;
}

void AsyncSemaphore::release(std::size_t count) {
  std::list<Waiter> ready;
  {
    std::lock_guard lock(mutex_);
    available_ += count;
    ready = take_ready_locked();
  }
  for (auto& w : ready) complete(std::move(w), {});
}

void AsyncSemaphore::cancel_waiter(std::uint64_t id) {
  std::list<Waiter> cancelled;
  std::list<Waiter> ready;
  {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id == id) {
        cancelled.splice(cancelled.end(), queue_, it);
        break;
      }
    }
    // A large request leaving the head may let smaller ones behind it through.
    if (!cancelled.empty()) ready = take_ready_locked();
  }
  for (auto& w : cancelled) complete(std::move(w), asio::error::operation_aborted);
  for (auto& w : ready) complete(std::move(w), {});
}

void AsyncSemaphore::complete(Waiter w, boost::system::error_code ec) {
  // The handler runs on its own executor, where its cancellation slot also lives.
  asio::post(w.executor, [h = std::move(w.handler), ec]() mutable { h(ec); });
}

}  // namespace pelnix::runtime
