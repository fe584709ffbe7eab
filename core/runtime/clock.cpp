#include "core/runtime/clock.hpp"

#include <boost/system/system_error.hpp>

namespace pelnix::runtime {

std::int64_t SystemClock::unix_millis() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

awaitable<void> SystemClock::sleep_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

struct ManualClock::Sleeper {
  TimePoint deadline;
  asio::steady_timer timer;
};

ManualClock::ManualClock(std::int64_t unix_millis)
    : unix_ms_(unix_millis), now_(TimePoint{} + std::chrono::hours(1)) {}

std::int64_t ManualClock::unix_millis() const {
  std::lock_guard lock(mutex_);
  return unix_ms_;
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

awaitable<void> ManualClock::sleep_until(TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto sleeper =
        std::make_shared<Sleeper>(Sleeper{deadline, asio::steady_timer(ex, TimePoint::max())});
    {
      std::lock_guard lock(mutex_);
      if (now_ >= deadline) co_return;
      sleepers_.push_back(sleeper);
    }
    // advance() wakes the timer on its own executor; an abort of this task cancels it too, and
    // the coroutine's cancellation state tells the two apart.
    boost::system::error_code ec;
    co_await sleeper->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mutex_);
    now_ += d;
    unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    std::erase_if(sleepers_, [&](const std::weak_ptr<Sleeper>& w) {
      auto s = w.lock();
      if (!s) return true;
      if (s->deadline > now_) return false;
      due.push_back(std::move(s));
      return true;
    });
  }
  // Setting the expiry (rather than cancelling) also wakes a sleeper that has registered but not
  // yet started its wait: that wait then completes at once.
  for (auto& s : due)
    asio::dispatch(s->timer.get_executor(), [s] { s->timer.expires_at(TimePoint::min()); });
}

void ManualClock::set_unix_millis(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  unix_ms_ = ms;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& w : sleepers_) n += !w.expired();
  return n;
}

}  // namespace pelnix::runtime
