#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/async_signal.hpp"
#include "core/util/error.hpp"

namespace pelnix::runtime {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  AsyncSignal signal;             // told whenever a value arrives or the last sender goes
  AsyncSignal taken;              // told whenever a value is taken or the receiver goes
  std::uint64_t taken_total = 0;  // values taken so far
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

// The sending half of a bounded channel. Copies share the channel; when the last sending half is
// gone the channel is closed, and the receiver gets what was queued and then the end.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // One attempt that never waits: "no available capacity" when the channel is full, "channel
  // closed" when the receiver is gone. A refused value is dropped.
  Result<void> try_send(T value) const {
    if (!state_) return fail("channel closed");
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return fail("channel closed");
    if (state_->queue.size() >= state_->capacity) return fail("no available capacity");
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->signal.notify();
    return {};
  }

  // Gives up this sending half at once.
  void reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->signal.notify();
    state_.reset();
  }

  bool valid() const { return state_ != nullptr; }

  // Whether a receiver is still there to take what is sent.
  bool receiving() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  // How many values wait for the receiver.
  std::size_t queued() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive ? state_->queue.size() : 0;
  }

  // Values taken by the receiver so far, and that count with the values queued: the place in
  // the channel's order that the next value sent will have.
  std::uint64_t taken_total() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->taken_total;
  }
  std::uint64_t sent_total() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->taken_total + state_->queue.size();
  }

  // Told whenever the receiver takes a value or goes; holding it keeps the channel open no
  // longer than the sending halves do. Read its generation before queued() to wait for a
  // change of what queued() said.
  std::shared_ptr<AsyncSignal> taken_signal() const {
    if (!state_) return nullptr;
    return std::shared_ptr<AsyncSignal>(state_, &state_->taken);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving half. Dropping it closes the channel for the senders.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value in sending order, or none once the channel is closed and drained.
  awaitable<std::optional<T>> receive() {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
          std::optional<T> value(std::move(state_->queue.front()));
          state_->queue.pop_front();
          ++state_->taken_total;
          state_->taken.notify();
          co_return value;
        }
        if (state_->senders == 0) co_return std::nullopt;
        seen = state_->signal.generation();
      }
      co_await state_->signal.wait_change(seen);
    }
  }

  // The next value if one is queued now.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    ++state_->taken_total;
    state_->taken.notify();
    return value;
  }

  // True once every sending half is gone (queued values may remain).
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->taken.notify();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that holds at most `capacity` values.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace pelnix::runtime
