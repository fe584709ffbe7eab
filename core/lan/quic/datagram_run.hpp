#pragma once

// Packets written back to back, to leave together in one send: the socket segments a run of
// datagrams of one size, of which only the last may be shorter.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace pelnix::lan::detail {

class DatagramRun {
 public:
  DatagramRun(std::size_t datagram_size, std::size_t max_datagrams)
      : datagram_size_(datagram_size),
        max_datagrams_(max_datagrams),
        bytes_(datagram_size * max_datagrams) {}

  // Where the next packet is written, one datagram's worth. It stays put until add() or flush().
  std::span<std::uint8_t> room() { return std::span(bytes_).subspan(used_, datagram_size_); }

  // Takes the `size` bytes just written into room(); `out(bytes, segment)` gets each run that
  // can grow no more.
  template <class Out>
  void add(std::size_t size, Out&& out) {
    if (waiting_ > 0 && size > segment_) {
      // A longer packet may not follow shorter ones: it starts the next run.
      const std::size_t at = used_;
      flush(out);
      std::memmove(bytes_.data(), bytes_.data() + at, size);
    }
    if (waiting_ == 0) segment_ = size;
    used_ += size;
    ++waiting_;
    if (size < segment_ || waiting_ == max_datagrams_) flush(out);
  }

  // Hands over what waits, if anything.
  template <class Out>
  void flush(Out&& out) {
    if (waiting_ > 0) out(std::span<const std::uint8_t>(bytes_.data(), used_), segment_);
    used_ = segment_ = waiting_ = 0;
  }

 private:
  std::size_t datagram_size_, max_datagrams_;
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0, segment_ = 0, waiting_ = 0;
};

}  // namespace pelnix::lan::detail
