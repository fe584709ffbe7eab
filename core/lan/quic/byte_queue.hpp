#pragma once

// Bytes received on a stream and not yet read: blocks of a fixed size, filled at the back and
// read from the front, so that a packet's data is one copy in and one copy out, and one
// allocation serves many packets. A block is freed once read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>

namespace pelnix::lan::detail {

class ByteQueue {
 public:
  static constexpr std::size_t kBlockSize = 16 << 10;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (blocks_.empty() || tail_ == kBlockSize) {
        blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize));
        tail_ = 0;
      }
      const std::size_t n = std::min(bytes.size(), kBlockSize - tail_);
      std::memcpy(blocks_.back().get() + tail_, bytes.data(), n);
      tail_ += n;
      size_ += n;
      bytes = bytes.subspan(n);
    }
  }

  // Moves up to out.size() bytes from the front into `out`; the count moved.
  std::size_t take(std::span<std::uint8_t> out) {
    std::size_t moved = 0;
    while (moved < out.size() && size_ > 0) {
      const std::size_t end = blocks_.size() == 1 ? tail_ : kBlockSize;
      const std::size_t n = std::min(out.size() - moved, end - head_);
      std::memcpy(out.data() + moved, blocks_.front().get() + head_, n);
      head_ += n;
      moved += n;
      size_ -= n;
      if (head_ == end) {
        blocks_.pop_front();
        head_ = 0;
        if (blocks_.empty()) tail_ = 0;
      }
    }
    return moved;
  }

 private:
  std::deque<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::size_t head_ = 0;  // read position in the front block
  std::size_t tail_ = 0;  // write position in the back block
  std::size_t size_ = 0;
};

}  // namespace pelnix::lan::detail
