/*
 * Joins two connection objects through one shared MemoryLinkState, which holds the unread bytes of
 * both directions, the close code and a signal. A writer appends to its own direction, from[side],
 * and the peer's reader takes from the front of the same queue, which it reaches as from[1 -
 * side]. Waiting coroutines check their condition and note the signal's generation under the
 * mutex, release it, wait for a newer generation and check again. Changes they may be waiting for
 * are therefore followed by a notify, made after unlocking.
 */
#include "tests/support/memory_transport.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "core/runtime/async_signal.hpp"

namespace pelnix::testing {

using private_chat::StreamFailure;
using runtime::awaitable;
namespace asio = runtime::asio;

namespace {

// One direction of the stream, written by one side and read by the other.
struct Direction {
  // Only what is still unread; reading removes bytes from the front.
  std::deque<std::uint8_t> bytes;
  std::uint64_t written = 0;  // every byte ever put in `bytes`
  bool finished = false;
  std::optional<std::uint64_t> reset;
  // Sizes as passed to write_all, not the pieces they were delivered in.
  std::vector<std::size_t> writes;
  std::size_t chunk = 0;
  bool send_taken = false;
  bool recv_taken = false;
  bool stopped = false;  // the reading side no longer reads
};

}  // namespace

struct MemoryLinkState {
  mutable std::mutex mutex;
  runtime::AsyncSignal signal;    // told on every change
  std::array<Direction, 2> from;  // from[side]: the bytes that side writes
  std::array<std::vector<std::vector<std::uint8_t>>, 2> presents;
  std::optional<std::uint64_t> closed;
  // The side whose close was recorded, -1 while the link is open.
  int closed_by = -1;
};

namespace {

class MemorySend final : public private_chat::SendStream {
 public:
  MemorySend(std::shared_ptr<MemoryLinkState> link, int side)
      : link_(std::move(link)), side_(side) {}

  awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
    std::size_t chunk;
    {
      std::lock_guard lock(link_->mutex);
      Direction& d = link_->from[side_];
      if (link_->closed) co_return std::unexpected(closed_error());
      if (d.finished || d.reset) co_return fail("The stream was already ended on this side.");
      // Recorded before delivery, so a write that a close cuts short is listed at its full size.
      d.writes.push_back(bytes.size());
      // Read once per write: a chunk size set while this write is under way applies from the next
      // one. An empty write gets 0 here, skips the loop and succeeds.
      chunk = d.chunk == 0 ? bytes.size() : d.chunk;
    }
    std::size_t done = 0;
    // With a chunk of 4, a write of 10 bytes goes out as 4, 4 and 2, with a hand-over after the
    // first two pieces.
    while (done < bytes.size()) {
      const std::size_t n = std::min(chunk, bytes.size() - done);
      {
        std::lock_guard lock(link_->mutex);
        // Checked again for each piece, because the peer can close the link while this coroutine
        // is handed over. Pieces already queued stay counted as written.
        if (link_->closed) co_return std::unexpected(closed_error());
        auto& out = link_->from[side_].bytes;
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                   bytes.begin() + static_cast<std::ptrdiff_t>(done + n));
        link_->from[side_].written += n;
      }
      link_->signal.notify();
      done += n;
      // Hand over, so the reader sees this piece before the next one arrives.
      if (done < bytes.size())
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return Result<void>{};
  }

  Result<void> finish() override {
    {
      std::lock_guard lock(link_->mutex);
      if (link_->closed) return std::unexpected(closed_error());
      // Bytes queued earlier can still be read; the reader meets the end only once they run out.
      // Finishing twice does no harm.
      link_->from[side_].finished = true;
    }
    link_->signal.notify();
    return {};
  }

  std::uint64_t written() const override {
    std::lock_guard lock(link_->mutex);
    return link_->from[side_].written;
  }

  // What the reading side has read counts as acknowledged.
  std::uint64_t acknowledged() const override {
    std::lock_guard lock(link_->mutex);
    const Direction& d = link_->from[side_];
    // With 10 bytes written and 4 still queued, 6 are acknowledged.
    return d.written - d.bytes.size();
  }

  awaitable<bool> wait_acknowledged(std::uint64_t end) override {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(link_->mutex);
        const Direction& d = link_->from[side_];
        // Tested before the close, so bytes that were all read before the link closed still give
        // true.
        if (d.written - d.bytes.size() >= end) co_return true;
        if (link_->closed || d.stopped) co_return false;
        // Noted under the same lock as the checks: a change made after unlocking brings a newer
        // generation, so the wait below cannot miss it.
        seen = link_->signal.generation();
      }
      co_await link_->signal.wait_change(seen);
    }
  }

  awaitable<void> wait_taken() override {
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(link_->mutex);
        // Returns for a close or a stopped reader as well as for an emptied queue, and does not
        // tell the caller which it was.
        if (link_->closed || link_->from[side_].bytes.empty() || link_->from[side_].stopped)
          co_return;
        seen = link_->signal.generation();
      }
      co_await link_->signal.wait_change(seen);
    }
  }

 private:
  // Reads `closed` without locking: the caller holds the mutex, which is not recursive, and has
  // seen that a code is set.
  Error closed_error() const {
    return private_chat::stream_error({StreamFailure::Kind::ConnectionClosed, 0, *link_->closed});
  }
  std::shared_ptr<MemoryLinkState> link_;
  int side_;
};

class MemoryRecv final : public private_chat::RecvStream {
 public:
  MemoryRecv(std::shared_ptr<MemoryLinkState> link, int side)
      : link_(std::move(link)), side_(side) {}

  // Collects bytes over as many rounds as it takes to fill `out`. A close or reset wins over
  // queued bytes, which are then not delivered, while a finish counts only when the queue cannot
  // fill the rest: with 5 bytes queued and 8 wanted, the read fails as Finished with 5 filled.
  // Each error carries the number of bytes already copied.
  awaitable<Result<void>> read_exact(std::span<std::uint8_t> out) override {
    std::size_t filled = 0;
    for (;;) {
      std::uint64_t seen;
      bool taken = false;
      {
        std::unique_lock lock(link_->mutex);
        Direction& in = link_->from[1 - side_];
        if (link_->closed)
          co_return std::unexpected(private_chat::stream_error(
              {StreamFailure::Kind::ConnectionClosed, filled, *link_->closed}));
        if (in.reset)
          co_return std::unexpected(
              private_chat::stream_error({StreamFailure::Kind::Reset, filled, *in.reset}));
        const std::size_t n = std::min(in.bytes.size(), out.size() - filled);
        std::copy_n(in.bytes.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(filled));
        in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        filled += n;
        taken = n > 0;
        // Comes before the test for `finished`, so a read that uses up exactly the last bytes
        // succeeds. An empty `out` succeeds at once on an open, unreset stream.
        if (filled == out.size()) {
          lock.unlock();
          // The writer may be waiting for its bytes to be taken.
          if (taken) link_->signal.notify();
          co_return Result<void>{};
        }
        if (in.finished)
          co_return std::unexpected(
              private_chat::stream_error({StreamFailure::Kind::Finished, filled, 0}));
        seen = link_->signal.generation();
      }
      // A partial read also tells the writer, and that notify makes `seen` out of date, so the
      // state is examined afresh instead of waiting on it.
      if (taken) {
        link_->signal.notify();
        continue;
      }
      co_await link_->signal.wait_change(seen);
    }
  }

 private:
  std::shared_ptr<MemoryLinkState> link_;
  int side_;
};

}  // namespace

MemoryConnection::MemoryConnection(std::shared_ptr<MemoryLinkState> link, int side)
    : link_(std::move(link)), side_(side) {}

std::vector<std::vector<std::uint8_t>> MemoryConnection::peer_certificates() const {
  std::lock_guard lock(link_->mutex);
  return link_->presents[1 - side_];
}

void MemoryConnection::close(std::uint64_t code) {
  {
    std::lock_guard lock(link_->mutex);
    // The first close wins: a later one, from either side, changes neither the code nor who
    // closed.
    if (!link_->closed) {
      link_->closed = code;
      link_->closed_by = side_;
    }
  }
  link_->signal.notify();
}

std::uint64_t MemoryConnection::token() const {
  // The object's address, so the two ends of a link have different tokens; it is unique only among
  // connections alive at the same time.
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
}

awaitable<void> MemoryConnection::wait_closed() {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(link_->mutex);
      if (link_->closed) co_return;
      seen = link_->signal.generation();
    }
    co_await link_->signal.wait_change(seen);
  }
}

bool MemoryConnection::is_closed() const {
  std::lock_guard lock(link_->mutex);
  return link_->closed.has_value();
}

bool MemoryConnection::peer_shut_down() const {
  std::lock_guard lock(link_->mutex);
  // False when this side closed first, even with the same code, and while the link is open.
  return link_->closed == private_chat::kCloseShutDown && link_->closed_by == 1 - side_;
}

void MemoryConnection::stop_reading() {
  {
    std::lock_guard lock(link_->mutex);
    // Releases the peer's wait_acknowledged and wait_taken. Queued bytes stay, and the peer's
    // writes are still accepted.
    link_->from[1 - side_].stopped = true;
  }
  link_->signal.notify();
}

std::unique_ptr<private_chat::SendStream> MemoryConnection::take_send() {
  std::lock_guard lock(link_->mutex);
  // The flag lives in the shared state and is set by the same step that tests it, so a second take
  // throws.
  if (std::exchange(link_->from[side_].send_taken, true))
    throw std::logic_error("the send half was taken already");
  return std::make_unique<MemorySend>(link_, side_);
}

std::unique_ptr<private_chat::RecvStream> MemoryConnection::take_recv() {
  std::lock_guard lock(link_->mutex);
  if (std::exchange(link_->from[1 - side_].recv_taken, true))
    throw std::logic_error("the receive half was taken already");
  return std::make_unique<MemoryRecv>(link_, side_);
}

std::optional<std::uint64_t> MemoryConnection::close_code() const {
  std::lock_guard lock(link_->mutex);
  return link_->closed;
}

void MemoryConnection::reset_send(std::uint64_t code) {
  {
    std::lock_guard lock(link_->mutex);
    // Also makes this side's later writes fail; a second reset replaces the code.
    link_->from[side_].reset = code;
  }
  link_->signal.notify();
}

void MemoryConnection::set_write_chunk(std::size_t bytes) {
  std::lock_guard lock(link_->mutex);
  link_->from[side_].chunk = bytes;
}

std::size_t MemoryConnection::unread() const {
  std::lock_guard lock(link_->mutex);
  return link_->from[1 - side_].bytes.size();
}

std::vector<std::size_t> MemoryConnection::writes() const {
  std::lock_guard lock(link_->mutex);
  return link_->from[side_].writes;
}

bool MemoryConnection::send_finished() const {
  std::lock_guard lock(link_->mutex);
  return link_->from[side_].finished;
}

MemoryLink make_memory_link(std::vector<std::vector<std::uint8_t>> dialer_certificates,
                            std::vector<std::vector<std::uint8_t>> acceptor_certificates) {
  // The dialer is side 0 and the acceptor side 1. Connections and their streams share ownership of
  // the state, so a stream remains usable after its connection object is gone.
  auto link = std::make_shared<MemoryLinkState>();
  link->presents[0] = std::move(dialer_certificates);
  link->presents[1] = std::move(acceptor_certificates);
  return {std::make_shared<MemoryConnection>(link, 0), std::make_shared<MemoryConnection>(link, 1)};
}

}  // namespace pelnix::testing
