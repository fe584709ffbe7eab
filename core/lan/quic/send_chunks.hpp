#pragma once

// Bytes a stream has queued for sending, kept until the peer acknowledges them, since the
// transport points into them to send and to send again. A chunk never moves what it holds: it
// grows only within the room it was made with. Each chunk is filled to that room before the next
// one starts, and none is made with less than kMinSendChunk bytes of room, so any kMinSendChunk
// bytes of the stream lie in at most two chunks, however small the writes were.
//
// The transport builds each STREAM frame from the pieces of memory its bytes lie in, and merges
// lost frames into one for sending again; pieces that meet in memory become one. So every frame
// has one or two pieces. That matters to ngtcp2 0.12 (the system's; fixed in 1.6): it takes a
// frame of up to three pieces from a pool of its connection and allocates a larger one apart,
// and tells which it was by the count when it lets the frame go. A frame of four or more that it
// trimmed to three or fewer, because the peer had acknowledged part of it, goes to the pool,
// which never frees it. With a chunk per write, the texts lost together on a stalled link made
// frames of dozens of pieces, and some leaked so.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace pelnix::lan::detail {

inline constexpr std::size_t kMinSendChunk = 16 << 10;

struct SendChunk {
  std::uint64_t offset;  // stream offset of the first byte
  std::vector<std::uint8_t> bytes;
};

// Appends `data` to `chunks`, whose bytes end at stream offset `end`, and moves `end` on.
inline void append_send_bytes(std::deque<SendChunk>& chunks, std::uint64_t& end,
                              std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (chunks.empty() || chunks.back().bytes.size() == chunks.back().bytes.capacity()) {
      std::vector<std::uint8_t> bytes;
      bytes.reserve(std::max(kMinSendChunk, data.size()));
      chunks.push_back({end, std::move(bytes)});
    }
    auto& last = chunks.back().bytes;
    const std::size_t n = std::min(data.size(), last.capacity() - last.size());
    last.insert(last.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    end += n;
    data = data.subspan(n);
  }
}

}  // namespace pelnix::lan::detail
